// The service structures both sides exchange, with their binary encoding ids.
//
// Each structure lists its fields once, in wire order (Fields()); `Writer::Record` and
// `Reader::Record<T>` encode and decode it, `WireSize` gives its size. A request or response
// travels as its encoding id (a node id) followed by its fields. Fields the wire carries and we
// neither send nor keep (diagnostics, software certificates) are `Ignored`: sent empty, read
// through and dropped.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "protocols/uastack/binary.hpp"

namespace tarveloquin::protocols::uastack {

// Binary encoding ids of the structures, in namespace 0.
namespace typeid_ {  // NOLINT: "typeid" is a keyword
inline constexpr std::uint32_t kServiceFault = 397;
inline constexpr std::uint32_t kFindServersRequest = 422;
inline constexpr std::uint32_t kFindServersResponse = 425;
inline constexpr std::uint32_t kGetEndpointsRequest = 428;
inline constexpr std::uint32_t kGetEndpointsResponse = 431;
inline constexpr std::uint32_t kOpenSecureChannelRequest = 446;
inline constexpr std::uint32_t kOpenSecureChannelResponse = 449;
inline constexpr std::uint32_t kCloseSecureChannelRequest = 452;
inline constexpr std::uint32_t kCloseSecureChannelResponse = 455;
inline constexpr std::uint32_t kCreateSessionRequest = 461;
inline constexpr std::uint32_t kCreateSessionResponse = 464;
inline constexpr std::uint32_t kActivateSessionRequest = 467;
inline constexpr std::uint32_t kActivateSessionResponse = 470;
inline constexpr std::uint32_t kCloseSessionRequest = 473;
inline constexpr std::uint32_t kCloseSessionResponse = 476;
inline constexpr std::uint32_t kBrowseRequest = 527;
inline constexpr std::uint32_t kBrowseResponse = 530;
inline constexpr std::uint32_t kBrowseNextRequest = 533;
inline constexpr std::uint32_t kBrowseNextResponse = 536;
inline constexpr std::uint32_t kReadRequest = 631;
inline constexpr std::uint32_t kReadResponse = 634;
inline constexpr std::uint32_t kWriteRequest = 673;
inline constexpr std::uint32_t kWriteResponse = 676;
inline constexpr std::uint32_t kAnonymousIdentityToken = 321;
inline constexpr std::uint32_t kUserNameIdentityToken = 324;
inline constexpr std::uint32_t kX509IdentityToken = 327;
inline constexpr std::uint32_t kIssuedIdentityToken = 940;
inline constexpr std::uint32_t kEUInformation = 888;
inline constexpr std::uint32_t kServerStatusDataType = 864;
inline constexpr std::uint32_t kBuildInfo = 340;
}  // namespace typeid_

enum class MessageSecurityMode : std::int32_t {
  kInvalid = 0,
  kNone = 1,
  kSign = 2,
  kSignAndEncrypt = 3
};
std::string_view SecurityModeName(MessageSecurityMode m);

enum class UserTokenType : std::int32_t {
  kAnonymous = 0,
  kUserName = 1,
  kCertificate = 2,
  kIssued = 3
};

enum class NodeClass : std::int32_t {
  kUnspecified = 0,
  kObject = 1,
  kVariable = 2,
  kMethod = 4,
  kObjectType = 8,
  kVariableType = 16,
  kReferenceType = 32,
  kDataType = 64,
  kView = 128,
};

enum class TimestampsToReturn : std::int32_t { kSource = 0, kServer = 1, kBoth = 2, kNeither = 3 };
enum class BrowseDirection : std::int32_t { kForward = 0, kInverse = 1, kBoth = 2 };

namespace attr {
inline constexpr std::uint32_t kNodeId = 1;
inline constexpr std::uint32_t kNodeClass = 2;
inline constexpr std::uint32_t kBrowseName = 3;
inline constexpr std::uint32_t kDisplayName = 4;
inline constexpr std::uint32_t kDescription = 5;
inline constexpr std::uint32_t kWriteMask = 6;
inline constexpr std::uint32_t kUserWriteMask = 7;
inline constexpr std::uint32_t kIsAbstract = 8;
inline constexpr std::uint32_t kSymmetric = 9;
inline constexpr std::uint32_t kInverseName = 10;
inline constexpr std::uint32_t kEventNotifier = 12;
inline constexpr std::uint32_t kValue = 13;
inline constexpr std::uint32_t kDataType = 14;
inline constexpr std::uint32_t kValueRank = 15;
inline constexpr std::uint32_t kArrayDimensions = 16;
inline constexpr std::uint32_t kAccessLevel = 17;
inline constexpr std::uint32_t kUserAccessLevel = 18;
inline constexpr std::uint32_t kMinimumSamplingInterval = 19;
inline constexpr std::uint32_t kHistorizing = 20;
}  // namespace attr

struct RequestHeader {
  NodeId authenticationToken;
  std::int64_t timestamp = 0;
  std::uint32_t requestHandle = 0;
  std::uint32_t returnDiagnostics = 0;
  std::string auditEntryId;
  std::uint32_t timeoutHint = 0;
  ExtensionObject additionalHeader;
  static constexpr auto Fields() {
    return std::tuple{&RequestHeader::authenticationToken, &RequestHeader::timestamp,
                      &RequestHeader::requestHandle,       &RequestHeader::returnDiagnostics,
                      &RequestHeader::auditEntryId,        &RequestHeader::timeoutHint,
                      &RequestHeader::additionalHeader};
  }
};

struct ResponseHeader {
  std::int64_t timestamp = 0;
  std::uint32_t requestHandle = 0;
  std::uint32_t serviceResult = 0;
  DiagnosticInfo serviceDiagnostics;
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
  static constexpr auto Fields() {
    return std::tuple{&ResponseHeader::timestamp,     &ResponseHeader::requestHandle,
                      &ResponseHeader::serviceResult, &ResponseHeader::serviceDiagnostics,
                      &ResponseHeader::stringTable,   &ResponseHeader::additionalHeader};
  }
};

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  std::int32_t applicationType = 0;  // 0 server, 1 client, 2 both, 3 discovery server
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
  static constexpr auto Fields() {
    return std::tuple{
        &ApplicationDescription::applicationUri,   &ApplicationDescription::productUri,
        &ApplicationDescription::applicationName,  &ApplicationDescription::applicationType,
        &ApplicationDescription::gatewayServerUri, &ApplicationDescription::discoveryProfileUri,
        &ApplicationDescription::discoveryUrls};
  }
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::kAnonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
  static constexpr auto Fields() {
    return std::tuple{&UserTokenPolicy::policyId, &UserTokenPolicy::tokenType,
                      &UserTokenPolicy::issuedTokenType, &UserTokenPolicy::issuerEndpointUrl,
                      &UserTokenPolicy::securityPolicyUri};
  }
};

struct EndpointDescription {
  std::string endpointUrl;
  ApplicationDescription server;
  std::string serverCertificate;
  MessageSecurityMode securityMode = MessageSecurityMode::kNone;
  std::string securityPolicyUri;
  std::vector<UserTokenPolicy> userIdentityTokens;
  std::string transportProfileUri;
  std::uint8_t securityLevel = 0;
  static constexpr auto Fields() {
    return std::tuple{
        &EndpointDescription::endpointUrl,         &EndpointDescription::server,
        &EndpointDescription::serverCertificate,   &EndpointDescription::securityMode,
        &EndpointDescription::securityPolicyUri,   &EndpointDescription::userIdentityTokens,
        &EndpointDescription::transportProfileUri, &EndpointDescription::securityLevel};
  }
};

// Certificates a peer may send with its session messages; read through, never sent.
struct SignedSoftwareCertificate {
  std::string certificateData;
  std::string signature;
  static constexpr auto Fields() {
    return std::tuple{&SignedSoftwareCertificate::certificateData,
                      &SignedSoftwareCertificate::signature};
  }
};

struct SignatureData {
  std::string algorithm;
  std::string signature;
  static constexpr auto Fields() {
    return std::tuple{&SignatureData::algorithm, &SignatureData::signature};
  }
};

struct ChannelSecurityToken {
  std::uint32_t channelId = 0;
  std::uint32_t tokenId = 0;
  std::int64_t createdAt = 0;
  std::uint32_t revisedLifetime = 0;
  static constexpr auto Fields() {
    return std::tuple{&ChannelSecurityToken::channelId, &ChannelSecurityToken::tokenId,
                      &ChannelSecurityToken::createdAt, &ChannelSecurityToken::revisedLifetime};
  }
};

struct OpenSecureChannelRequest {
  RequestHeader header;
  std::uint32_t clientProtocolVersion = 0;
  std::int32_t requestType = 0;  // 0 issue, 1 renew
  MessageSecurityMode securityMode = MessageSecurityMode::kNone;
  std::string clientNonce;
  std::uint32_t requestedLifetime = 0;
  static constexpr auto Fields() {
    return std::tuple{
        &OpenSecureChannelRequest::header,      &OpenSecureChannelRequest::clientProtocolVersion,
        &OpenSecureChannelRequest::requestType, &OpenSecureChannelRequest::securityMode,
        &OpenSecureChannelRequest::clientNonce, &OpenSecureChannelRequest::requestedLifetime};
  }
};

struct OpenSecureChannelResponse {
  ResponseHeader header;
  std::uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  std::string serverNonce;
  static constexpr auto Fields() {
    return std::tuple{
        &OpenSecureChannelResponse::header, &OpenSecureChannelResponse::serverProtocolVersion,
        &OpenSecureChannelResponse::securityToken, &OpenSecureChannelResponse::serverNonce};
  }
};

struct GetEndpointsRequest {
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
  static constexpr auto Fields() {
    return std::tuple{&GetEndpointsRequest::header, &GetEndpointsRequest::endpointUrl,
                      &GetEndpointsRequest::localeIds, &GetEndpointsRequest::profileUris};
  }
};

struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  static constexpr auto Fields() {
    return std::tuple{&GetEndpointsResponse::header, &GetEndpointsResponse::endpoints};
  }
};

struct FindServersRequest {
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> serverUris;
  static constexpr auto Fields() {
    return std::tuple{&FindServersRequest::header, &FindServersRequest::endpointUrl,
                      &FindServersRequest::localeIds, &FindServersRequest::serverUris};
  }
};

struct FindServersResponse {
  ResponseHeader header;
  std::vector<ApplicationDescription> servers;
  static constexpr auto Fields() {
    return std::tuple{&FindServersResponse::header, &FindServersResponse::servers};
  }
};

struct CreateSessionRequest {
  RequestHeader header;
  ApplicationDescription clientDescription;
  std::string serverUri;
  std::string endpointUrl;
  std::string sessionName;
  std::string clientNonce;
  std::string clientCertificate;
  double requestedSessionTimeout = 0;
  std::uint32_t maxResponseMessageSize = 0;
  static constexpr auto Fields() {
    return std::tuple{&CreateSessionRequest::header,
                      &CreateSessionRequest::clientDescription,
                      &CreateSessionRequest::serverUri,
                      &CreateSessionRequest::endpointUrl,
                      &CreateSessionRequest::sessionName,
                      &CreateSessionRequest::clientNonce,
                      &CreateSessionRequest::clientCertificate,
                      &CreateSessionRequest::requestedSessionTimeout,
                      &CreateSessionRequest::maxResponseMessageSize};
  }
};

struct CreateSessionResponse {
  ResponseHeader header;
  NodeId sessionId;
  NodeId authenticationToken;
  double revisedSessionTimeout = 0;
  std::string serverNonce;
  std::string serverCertificate;
  std::vector<EndpointDescription> serverEndpoints;
  SignatureData serverSignature;
  std::uint32_t maxRequestMessageSize = 0;
  static constexpr auto Fields() {
    return std::tuple{&CreateSessionResponse::header,
                      &CreateSessionResponse::sessionId,
                      &CreateSessionResponse::authenticationToken,
                      &CreateSessionResponse::revisedSessionTimeout,
                      &CreateSessionResponse::serverNonce,
                      &CreateSessionResponse::serverCertificate,
                      &CreateSessionResponse::serverEndpoints,
                      Ignored<std::vector<SignedSoftwareCertificate>>{},
                      &CreateSessionResponse::serverSignature,
                      &CreateSessionResponse::maxRequestMessageSize};
  }
};

struct ActivateSessionRequest {
  RequestHeader header;
  SignatureData clientSignature;
  std::vector<std::string> localeIds;
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
  static constexpr auto Fields() {
    return std::tuple{&ActivateSessionRequest::header,
                      &ActivateSessionRequest::clientSignature,
                      Ignored<std::vector<SignedSoftwareCertificate>>{},
                      &ActivateSessionRequest::localeIds,
                      &ActivateSessionRequest::userIdentityToken,
                      &ActivateSessionRequest::userTokenSignature};
  }
};

struct ActivateSessionResponse {
  ResponseHeader header;
  std::string serverNonce;
  std::vector<std::uint32_t> results;
  static constexpr auto Fields() {
    return std::tuple{&ActivateSessionResponse::header, &ActivateSessionResponse::serverNonce,
                      &ActivateSessionResponse::results, Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct AnonymousIdentityToken {
  std::string policyId;
  static constexpr auto Fields() { return std::tuple{&AnonymousIdentityToken::policyId}; }
};
struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  std::string password;
  std::string encryptionAlgorithm;
  static constexpr auto Fields() {
    return std::tuple{&UserNameIdentityToken::policyId, &UserNameIdentityToken::userName,
                      &UserNameIdentityToken::password,
                      &UserNameIdentityToken::encryptionAlgorithm};
  }
};

struct CloseSessionRequest {
  RequestHeader header;
  bool deleteSubscriptions = true;
  static constexpr auto Fields() {
    return std::tuple{&CloseSessionRequest::header, &CloseSessionRequest::deleteSubscriptions};
  }
};

struct BrowseDescription {
  NodeId nodeId;
  BrowseDirection browseDirection = BrowseDirection::kForward;
  NodeId referenceTypeId;
  bool includeSubtypes = true;
  std::uint32_t nodeClassMask = 0;
  std::uint32_t resultMask = 0x3f;
  static constexpr auto Fields() {
    return std::tuple{&BrowseDescription::nodeId,          &BrowseDescription::browseDirection,
                      &BrowseDescription::referenceTypeId, &BrowseDescription::includeSubtypes,
                      &BrowseDescription::nodeClassMask,   &BrowseDescription::resultMask};
  }
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::kUnspecified;
  ExpandedNodeId typeDefinition;
  static constexpr auto Fields() {
    return std::tuple{&ReferenceDescription::referenceTypeId, &ReferenceDescription::isForward,
                      &ReferenceDescription::nodeId,          &ReferenceDescription::browseName,
                      &ReferenceDescription::displayName,     &ReferenceDescription::nodeClass,
                      &ReferenceDescription::typeDefinition};
  }
};

struct BrowseResult {
  std::uint32_t statusCode = 0;
  std::string continuationPoint;
  std::vector<ReferenceDescription> references;
  static constexpr auto Fields() {
    return std::tuple{&BrowseResult::statusCode, &BrowseResult::continuationPoint,
                      &BrowseResult::references};
  }
};

struct BrowseRequest {
  RequestHeader header;
  NodeId viewId;
  std::int64_t viewTimestamp = 0;
  std::uint32_t viewVersion = 0;
  std::uint32_t requestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> nodesToBrowse;
  static constexpr auto Fields() {
    return std::tuple{&BrowseRequest::header,
                      &BrowseRequest::viewId,
                      &BrowseRequest::viewTimestamp,
                      &BrowseRequest::viewVersion,
                      &BrowseRequest::requestedMaxReferencesPerNode,
                      &BrowseRequest::nodesToBrowse};
  }
};

struct BrowseResponse {  // also the BrowseNext response
  ResponseHeader header;
  std::vector<BrowseResult> results;
  static constexpr auto Fields() {
    return std::tuple{&BrowseResponse::header, &BrowseResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct BrowseNextRequest {
  RequestHeader header;
  bool releaseContinuationPoints = false;
  std::vector<std::string> continuationPoints;
  static constexpr auto Fields() {
    return std::tuple{&BrowseNextRequest::header, &BrowseNextRequest::releaseContinuationPoints,
                      &BrowseNextRequest::continuationPoints};
  }
};

struct ReadValueId {
  NodeId nodeId;
  std::uint32_t attributeId = attr::kValue;
  std::string indexRange;
  QualifiedName dataEncoding;
  static constexpr auto Fields() {
    return std::tuple{&ReadValueId::nodeId, &ReadValueId::attributeId, &ReadValueId::indexRange,
                      &ReadValueId::dataEncoding};
  }
};

struct ReadRequest {
  RequestHeader header;
  double maxAge = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kSource;
  std::vector<ReadValueId> nodesToRead;
  static constexpr auto Fields() {
    return std::tuple{&ReadRequest::header, &ReadRequest::maxAge, &ReadRequest::timestampsToReturn,
                      &ReadRequest::nodesToRead};
  }
};

struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
  static constexpr auto Fields() {
    return std::tuple{&ReadResponse::header, &ReadResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

struct WriteValue {
  NodeId nodeId;
  std::uint32_t attributeId = attr::kValue;
  std::string indexRange;
  DataValue value;
  static constexpr auto Fields() {
    return std::tuple{&WriteValue::nodeId, &WriteValue::attributeId, &WriteValue::indexRange,
                      &WriteValue::value};
  }
};

struct WriteRequest {
  RequestHeader header;
  std::vector<WriteValue> nodesToWrite;
  static constexpr auto Fields() {
    return std::tuple{&WriteRequest::header, &WriteRequest::nodesToWrite};
  }
};

struct WriteResponse {
  ResponseHeader header;
  std::vector<std::uint32_t> results;
  static constexpr auto Fields() {
    return std::tuple{&WriteResponse::header, &WriteResponse::results,
                      Ignored<std::vector<DiagnosticInfo>>{}};
  }
};

// A response that carries only its header: CloseSession, CloseSecureChannel and ServiceFault.
struct HeaderOnlyResponse {
  ResponseHeader header;
  static constexpr auto Fields() { return std::tuple{&HeaderOnlyResponse::header}; }
};

// The encoding id and body of a service message.
template <typename T>
std::string EncodeMessage(std::uint32_t typeId, const T& msg) {
  Writer w;
  w.NodeId(NodeId::Numeric(0, typeId));
  w.Record(msg);
  return w.Take();
}

}  // namespace tarveloquin::protocols::uastack
