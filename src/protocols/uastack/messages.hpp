// The service structures both sides exchange, with their binary encoding ids.
//
// Each structure has Encode(Writer&) and a static Decode(Reader&); a request or response travels
// as its encoding id (a node id) followed by its fields.
#pragma once

#include <cstdint>
#include <string>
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
  void Encode(Writer& w) const;
  static RequestHeader Decode(Reader& r);
};

struct ResponseHeader {
  std::int64_t timestamp = 0;
  std::uint32_t requestHandle = 0;
  std::uint32_t serviceResult = 0;
  DiagnosticInfo serviceDiagnostics;
  std::vector<std::string> stringTable;
  ExtensionObject additionalHeader;
  void Encode(Writer& w) const;
  static ResponseHeader Decode(Reader& r);
};

struct ApplicationDescription {
  std::string applicationUri;
  std::string productUri;
  LocalizedText applicationName;
  std::int32_t applicationType = 0;  // 0 server, 1 client, 2 both, 3 discovery server
  std::string gatewayServerUri;
  std::string discoveryProfileUri;
  std::vector<std::string> discoveryUrls;
  void Encode(Writer& w) const;
  static ApplicationDescription Decode(Reader& r);
};

struct UserTokenPolicy {
  std::string policyId;
  UserTokenType tokenType = UserTokenType::kAnonymous;
  std::string issuedTokenType;
  std::string issuerEndpointUrl;
  std::string securityPolicyUri;
  void Encode(Writer& w) const;
  static UserTokenPolicy Decode(Reader& r);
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
  void Encode(Writer& w) const;
  static EndpointDescription Decode(Reader& r);
};

struct SignatureData {
  std::string algorithm;
  std::string signature;
  void Encode(Writer& w) const;
  static SignatureData Decode(Reader& r);
};

struct ChannelSecurityToken {
  std::uint32_t channelId = 0;
  std::uint32_t tokenId = 0;
  std::int64_t createdAt = 0;
  std::uint32_t revisedLifetime = 0;
};

struct OpenSecureChannelRequest {
  RequestHeader header;
  std::uint32_t clientProtocolVersion = 0;
  std::int32_t requestType = 0;  // 0 issue, 1 renew
  MessageSecurityMode securityMode = MessageSecurityMode::kNone;
  std::string clientNonce;
  std::uint32_t requestedLifetime = 0;
  void Encode(Writer& w) const;
  static OpenSecureChannelRequest Decode(Reader& r);
};

struct OpenSecureChannelResponse {
  ResponseHeader header;
  std::uint32_t serverProtocolVersion = 0;
  ChannelSecurityToken securityToken;
  std::string serverNonce;
  void Encode(Writer& w) const;
  static OpenSecureChannelResponse Decode(Reader& r);
};

struct GetEndpointsRequest {
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> profileUris;
  void Encode(Writer& w) const;
  static GetEndpointsRequest Decode(Reader& r);
};

struct GetEndpointsResponse {
  ResponseHeader header;
  std::vector<EndpointDescription> endpoints;
  void Encode(Writer& w) const;
  static GetEndpointsResponse Decode(Reader& r);
};

struct FindServersRequest {
  RequestHeader header;
  std::string endpointUrl;
  std::vector<std::string> localeIds;
  std::vector<std::string> serverUris;
  void Encode(Writer& w) const;
  static FindServersRequest Decode(Reader& r);
};

struct FindServersResponse {
  ResponseHeader header;
  std::vector<ApplicationDescription> servers;
  void Encode(Writer& w) const;
  static FindServersResponse Decode(Reader& r);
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
  void Encode(Writer& w) const;
  static CreateSessionRequest Decode(Reader& r);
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
  void Encode(Writer& w) const;
  static CreateSessionResponse Decode(Reader& r);
};

struct ActivateSessionRequest {
  RequestHeader header;
  SignatureData clientSignature;
  std::vector<std::string> localeIds;
  ExtensionObject userIdentityToken;
  SignatureData userTokenSignature;
  void Encode(Writer& w) const;
  static ActivateSessionRequest Decode(Reader& r);
};

struct ActivateSessionResponse {
  ResponseHeader header;
  std::string serverNonce;
  std::vector<std::uint32_t> results;
  void Encode(Writer& w) const;
  static ActivateSessionResponse Decode(Reader& r);
};

struct AnonymousIdentityToken {
  std::string policyId;
};
struct UserNameIdentityToken {
  std::string policyId;
  std::string userName;
  std::string password;
  std::string encryptionAlgorithm;
  void Encode(Writer& w) const;
  static UserNameIdentityToken Decode(Reader& r);
};

struct CloseSessionRequest {
  RequestHeader header;
  bool deleteSubscriptions = true;
  void Encode(Writer& w) const;
  static CloseSessionRequest Decode(Reader& r);
};

struct BrowseDescription {
  NodeId nodeId;
  BrowseDirection browseDirection = BrowseDirection::kForward;
  NodeId referenceTypeId;
  bool includeSubtypes = true;
  std::uint32_t nodeClassMask = 0;
  std::uint32_t resultMask = 0x3f;
};

struct ReferenceDescription {
  NodeId referenceTypeId;
  bool isForward = true;
  ExpandedNodeId nodeId;
  QualifiedName browseName;
  LocalizedText displayName;
  NodeClass nodeClass = NodeClass::kUnspecified;
  ExpandedNodeId typeDefinition;
};

struct BrowseResult {
  std::uint32_t statusCode = 0;
  std::string continuationPoint;
  std::vector<ReferenceDescription> references;
};

struct BrowseRequest {
  RequestHeader header;
  NodeId viewId;
  std::int64_t viewTimestamp = 0;
  std::uint32_t viewVersion = 0;
  std::uint32_t requestedMaxReferencesPerNode = 0;
  std::vector<BrowseDescription> nodesToBrowse;
  void Encode(Writer& w) const;
  static BrowseRequest Decode(Reader& r);
};

struct BrowseResponse {  // also the BrowseNext response
  ResponseHeader header;
  std::vector<BrowseResult> results;
  void Encode(Writer& w) const;
  static BrowseResponse Decode(Reader& r);
};

struct BrowseNextRequest {
  RequestHeader header;
  bool releaseContinuationPoints = false;
  std::vector<std::string> continuationPoints;
  void Encode(Writer& w) const;
  static BrowseNextRequest Decode(Reader& r);
};

struct ReadValueId {
  NodeId nodeId;
  std::uint32_t attributeId = attr::kValue;
  std::string indexRange;
  QualifiedName dataEncoding;
};

struct ReadRequest {
  RequestHeader header;
  double maxAge = 0;
  TimestampsToReturn timestampsToReturn = TimestampsToReturn::kSource;
  std::vector<ReadValueId> nodesToRead;
  void Encode(Writer& w) const;
  static ReadRequest Decode(Reader& r);
};

struct ReadResponse {
  ResponseHeader header;
  std::vector<DataValue> results;
  void Encode(Writer& w) const;
  static ReadResponse Decode(Reader& r);
};

struct WriteValue {
  NodeId nodeId;
  std::uint32_t attributeId = attr::kValue;
  std::string indexRange;
  DataValue value;
};

struct WriteRequest {
  RequestHeader header;
  std::vector<WriteValue> nodesToWrite;
  void Encode(Writer& w) const;
  static WriteRequest Decode(Reader& r);
};

struct WriteResponse {
  ResponseHeader header;
  std::vector<std::uint32_t> results;
  void Encode(Writer& w) const;
  static WriteResponse Decode(Reader& r);
};

// A response that carries only its header: CloseSession, CloseSecureChannel and ServiceFault.
struct HeaderOnlyResponse {
  ResponseHeader header;
  void Encode(Writer& w) const { header.Encode(w); }
  static HeaderOnlyResponse Decode(Reader& r) { return {ResponseHeader::Decode(r)}; }
};

// The encoding id and body of a service message.
template <typename T>
std::string EncodeMessage(std::uint32_t typeId, const T& msg) {
  Writer w;
  w.NodeId(NodeId::Numeric(0, typeId));
  msg.Encode(w);
  return w.Take();
}

}  // namespace tarveloquin::protocols::uastack
