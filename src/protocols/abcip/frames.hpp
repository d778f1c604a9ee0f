// CIP requests and replies of the Logix client: Read Tag and Write Tag, alone or several in a
// Multiple Service Packet, wrapped in the Connection Manager's Unconnected Send routed over the
// backplane to the controller's slot, and the reply parsers with the general status texts. Pure
// functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/abcip/values.hpp"

namespace tarveloquin::protocols::abcip {

inline constexpr std::uint8_t kReadTagService = 0x4C;
inline constexpr std::uint8_t kWriteTagService = 0x4D;
inline constexpr std::uint8_t kUnconnectedSendService = 0x52;
inline constexpr std::uint8_t kMultipleServiceService = 0x0A;
inline constexpr std::uint8_t kPartialTransferStatus = 0x06;
inline constexpr std::uint8_t kServiceNotSupportedStatus = 0x08;
inline constexpr std::uint8_t kReplyTooLargeStatus = 0x11;
inline constexpr std::uint8_t kEmbeddedServiceErrorStatus = 0x1E;
// The most an unconnected request or reply holds, service and path included.
inline constexpr std::size_t kMaxUnconnectedMessage = 504;

// A reply's general status 0x06: more data is available than this reply holds.
inline constexpr base::ErrorKind kPartialTransfer{"controllogix: partial transfer"};

// service, path size in words, the path, then `data`.
Bytes BuildRequest(std::uint8_t service, ByteView path, ByteView data);
Bytes BuildReadTag(ByteView path, std::uint16_t count);
Bytes BuildWriteTag(ByteView path, std::uint16_t type, std::uint16_t count, ByteView value);
// The Unconnected Send to the Connection Manager carrying `embedded` to the controller in `slot`
// (its low byte is the link address).
Bytes UnconnectedSend(ByteView embedded, int slot);

// The Multiple Service Packet to the Message Router carrying `requests`: their count, each one's
// offset from the count, then the requests.
Bytes BuildMultipleService(std::span<const Bytes> requests);
// The size of that packet for `count` requests of `requestBytes` bytes in all.
std::size_t MultipleServiceSize(std::size_t count, std::size_t requestBytes);

// The text of a CIP general status, empty when it has none.
std::string_view CipStatusText(std::uint8_t status);
// "controllogix: CIP status 0x04: path segment error (tag may not exist)".
base::Error CipError(std::uint8_t status);

struct CipReply {
  ByteView data;         // into the reply
  bool partial = false;  // general status 0x06: the data is what the controller had room for
};
// The reply data of a CIP reply, unwrapping a successful Unconnected Send reply around it.
base::Result<CipReply> ParseCIPReply(ByteView reply);

// A Multiple Service Packet's reply: who answered and with which general status and, when the
// packet's status is success or an embedded service error, each embedded reply in the order of
// the requests.
struct MultipleReply {
  std::uint8_t service = kMultipleServiceService;  // kUnconnectedSendService: the route failed
  std::uint8_t status = 0;
  std::vector<ByteView> replies;  // into the reply
};
// The reply to a Multiple Service Packet of `requests`, unwrapping a successful Unconnected Send
// reply around it. The wrong service, a count or an offset out of step, or an embedded reply that
// answers another service than its request's is an error.
base::Result<MultipleReply> ParseMultipleReply(ByteView reply, std::span<const Bytes> requests);

// Every reply parser run over one input (the fuzz target's body).
void FuzzReplies(ByteView input);

}  // namespace tarveloquin::protocols::abcip
