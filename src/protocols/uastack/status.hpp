// The standard status codes: name, number and a short description of our own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tarveloquin::protocols::uastack {

struct StatusCodeInfo {
  std::string_view name;
  std::uint32_t code;
  std::string_view description;
};

// Every known code, in table order.
std::span<const StatusCodeInfo> StatusCodes();

// The entry of `code`; the info bits (the low 16) are ignored when the exact code is not listed.
// Nothing for an unknown code.
const StatusCodeInfo* FindStatusCode(std::uint32_t code);

// The name of `code`, or "unknown status code".
std::string_view StatusCodeName(std::uint32_t code);

inline bool IsGood(std::uint32_t code) { return (code & 0xC0000000u) == 0; }
inline bool IsBad(std::uint32_t code) { return (code & 0x80000000u) != 0; }

namespace status {
inline constexpr std::uint32_t kGood = 0x00000000;
inline constexpr std::uint32_t kBadUnexpectedError = 0x80010000;
inline constexpr std::uint32_t kBadInternalError = 0x80020000;
inline constexpr std::uint32_t kBadEncodingLimitsExceeded = 0x80080000;
inline constexpr std::uint32_t kBadDecodingError = 0x80070000;
inline constexpr std::uint32_t kBadTimeout = 0x800A0000;
inline constexpr std::uint32_t kBadServiceUnsupported = 0x800B0000;
inline constexpr std::uint32_t kBadNothingToDo = 0x800F0000;
inline constexpr std::uint32_t kBadTooManyOperations = 0x80100000;
inline constexpr std::uint32_t kBadCertificateInvalid = 0x80120000;
inline constexpr std::uint32_t kBadSecurityChecksFailed = 0x80130000;
inline constexpr std::uint32_t kBadCertificateTimeInvalid = 0x80140000;
inline constexpr std::uint32_t kBadCertificateUntrusted = 0x801A0000;
inline constexpr std::uint32_t kBadIdentityTokenInvalid = 0x80200000;
inline constexpr std::uint32_t kBadIdentityTokenRejected = 0x80210000;
inline constexpr std::uint32_t kBadSecureChannelIdInvalid = 0x80220000;
inline constexpr std::uint32_t kBadNonceInvalid = 0x80240000;
inline constexpr std::uint32_t kBadSessionIdInvalid = 0x80250000;
inline constexpr std::uint32_t kBadSessionClosed = 0x80260000;
inline constexpr std::uint32_t kBadSessionNotActivated = 0x80270000;
inline constexpr std::uint32_t kBadRequestHeaderInvalid = 0x802A0000;
inline constexpr std::uint32_t kBadTimestampsToReturnInvalid = 0x802B0000;
inline constexpr std::uint32_t kBadWaitingForInitialData = 0x80320000;
inline constexpr std::uint32_t kBadNodeIdInvalid = 0x80330000;
inline constexpr std::uint32_t kBadNodeIdUnknown = 0x80340000;
inline constexpr std::uint32_t kBadAttributeIdInvalid = 0x80350000;
inline constexpr std::uint32_t kBadIndexRangeInvalid = 0x80360000;
inline constexpr std::uint32_t kBadNotReadable = 0x803A0000;
inline constexpr std::uint32_t kBadNotWritable = 0x803B0000;
inline constexpr std::uint32_t kBadOutOfRange = 0x803C0000;
inline constexpr std::uint32_t kBadContinuationPointInvalid = 0x804A0000;
inline constexpr std::uint32_t kBadNoContinuationPoints = 0x804B0000;
inline constexpr std::uint32_t kBadReferenceTypeIdInvalid = 0x804C0000;
inline constexpr std::uint32_t kBadBrowseDirectionInvalid = 0x804D0000;
inline constexpr std::uint32_t kBadRequestTypeInvalid = 0x80530000;
inline constexpr std::uint32_t kBadSecurityModeRejected = 0x80540000;
inline constexpr std::uint32_t kBadSecurityPolicyRejected = 0x80550000;
inline constexpr std::uint32_t kBadTooManySessions = 0x80560000;
inline constexpr std::uint32_t kBadUserSignatureInvalid = 0x80570000;
inline constexpr std::uint32_t kBadApplicationSignatureInvalid = 0x80580000;
inline constexpr std::uint32_t kBadWriteNotSupported = 0x80730000;
inline constexpr std::uint32_t kBadTypeMismatch = 0x80740000;
inline constexpr std::uint32_t kBadTcpMessageTypeInvalid = 0x807E0000;
inline constexpr std::uint32_t kBadTcpSecureChannelUnknown = 0x807F0000;
inline constexpr std::uint32_t kBadTcpMessageTooLarge = 0x80800000;
inline constexpr std::uint32_t kBadTcpInternalError = 0x80820000;
inline constexpr std::uint32_t kBadTcpEndpointUrlInvalid = 0x80830000;
inline constexpr std::uint32_t kBadSecureChannelClosed = 0x80860000;
inline constexpr std::uint32_t kBadSecureChannelTokenUnknown = 0x80870000;
inline constexpr std::uint32_t kBadSequenceNumberInvalid = 0x80880000;
inline constexpr std::uint32_t kBadProtocolVersionUnsupported = 0x80BE0000;
inline constexpr std::uint32_t kBadNotConnected = 0x808A0000;
inline constexpr std::uint32_t kBadDeviceFailure = 0x808B0000;
inline constexpr std::uint32_t kBadRequestTooLarge = 0x80B80000;
inline constexpr std::uint32_t kBadResponseTooLarge = 0x80B90000;
inline constexpr std::uint32_t kBadSecurityModeInsufficient = 0x80E60000;
inline constexpr std::uint32_t kBadSubscriptionIdInvalid = 0x80280000;
inline constexpr std::uint32_t kBadDataEncodingInvalid = 0x80380000;
inline constexpr std::uint32_t kBadMonitoringModeInvalid = 0x80410000;
inline constexpr std::uint32_t kBadMonitoredItemIdInvalid = 0x80420000;
inline constexpr std::uint32_t kBadMonitoredItemFilterInvalid = 0x80430000;
inline constexpr std::uint32_t kBadMonitoredItemFilterUnsupported = 0x80440000;
inline constexpr std::uint32_t kBadFilterNotAllowed = 0x80450000;
inline constexpr std::uint32_t kBadTooManySubscriptions = 0x80770000;
inline constexpr std::uint32_t kBadTooManyPublishRequests = 0x80780000;
inline constexpr std::uint32_t kBadNoSubscription = 0x80790000;
inline constexpr std::uint32_t kBadSequenceNumberUnknown = 0x807A0000;
inline constexpr std::uint32_t kBadMessageNotAvailable = 0x807B0000;
inline constexpr std::uint32_t kBadDeadbandFilterInvalid = 0x808E0000;
inline constexpr std::uint32_t kBadTooManyMonitoredItems = 0x80DB0000;
}  // namespace status

}  // namespace tarveloquin::protocols::uastack
