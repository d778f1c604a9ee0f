#include "protocols/uastack/fuzz_target.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>

#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/messages.hpp"
#include "protocols/uastack/securechannel.hpp"
#include "protocols/uastack/subscriptionmessages.hpp"

namespace tarveloquin::protocols::uastack::fuzz {

namespace {

constexpr std::uint32_t kChannelId = 7;
constexpr std::uint32_t kTokenId = 3;

struct Channels {
  ChannelSecurity noneSender, noneReceiver, secureSender, secureReceiver;
};

// Both ends of a None and of a SignAndEncrypt channel, made once: a sender (client) and a
// receiver (server) with matching keys.
const Channels& TheChannels() {
  static const Channels kChannels = [] {
    Channels c;
    RsaKey key(std::shared_ptr<EVP_PKEY>(EVP_RSA_gen(2048), EVP_PKEY_free));
    auto setup = [&](ChannelSecurity& s, bool server, bool secure) {
      s.isServer = server;
      s.channelId = kChannelId;
      s.limits.sendChunkSize = 8192;
      s.limits.receiveChunkSize = 8192;
      if (secure) {
        s.policy = FindPolicy(kPolicyBasic256Sha256Uri);
        s.mode = MessageSecurityMode::kSignAndEncrypt;
        s.localKey = key;
        s.localCertificate = "certificate";
        s.remote.der = "certificate";
        s.remote.publicKey = key;
      }
      SecurityToken token;
      token.tokenId = kTokenId;
      token.lifetimeMs = 60000;
      s.DeriveKeys(std::string(32, 'c'), std::string(32, 's'), token);
      s.InstallToken(token);
    };
    setup(c.noneSender, false, false);
    setup(c.noneReceiver, true, false);
    setup(c.secureSender, false, true);
    setup(c.secureReceiver, true, true);
    return c;
  }();
  return kChannels;
}

template <typename T>
void Decode(std::string_view data) {
  Reader r(data);
  (void)r.Record<T>();
  (void)r.Check();
}

// A service message: its encoding id, then the structure it names.
void DecodeService(std::string_view data) {
  Reader r(data);
  NodeId type = r.NodeId();
  if (!r.Ok() || type.ns != 0) return;
  std::string_view rest = data.substr(r.Position());
  switch (type.numeric) {
    case typeid_::kOpenSecureChannelRequest:
      Decode<OpenSecureChannelRequest>(rest);
      break;
    case typeid_::kOpenSecureChannelResponse:
      Decode<OpenSecureChannelResponse>(rest);
      break;
    case typeid_::kGetEndpointsRequest:
      Decode<GetEndpointsRequest>(rest);
      break;
    case typeid_::kGetEndpointsResponse:
      Decode<GetEndpointsResponse>(rest);
      break;
    case typeid_::kFindServersRequest:
      Decode<FindServersRequest>(rest);
      break;
    case typeid_::kFindServersResponse:
      Decode<FindServersResponse>(rest);
      break;
    case typeid_::kCreateSessionRequest:
      Decode<CreateSessionRequest>(rest);
      break;
    case typeid_::kCreateSessionResponse:
      Decode<CreateSessionResponse>(rest);
      break;
    case typeid_::kActivateSessionRequest:
      Decode<ActivateSessionRequest>(rest);
      break;
    case typeid_::kActivateSessionResponse:
      Decode<ActivateSessionResponse>(rest);
      break;
    case typeid_::kCloseSessionRequest:
      Decode<CloseSessionRequest>(rest);
      break;
    case typeid_::kBrowseRequest:
      Decode<BrowseRequest>(rest);
      break;
    case typeid_::kBrowseResponse:
    case typeid_::kBrowseNextResponse:
      Decode<BrowseResponse>(rest);
      break;
    case typeid_::kBrowseNextRequest:
      Decode<BrowseNextRequest>(rest);
      break;
    case typeid_::kReadRequest:
      Decode<ReadRequest>(rest);
      break;
    case typeid_::kReadResponse:
      Decode<ReadResponse>(rest);
      break;
    case typeid_::kWriteRequest:
      Decode<WriteRequest>(rest);
      break;
    case typeid_::kWriteResponse:
      Decode<WriteResponse>(rest);
      break;
    case typeid_::kUserNameIdentityToken:
      Decode<UserNameIdentityToken>(rest);
      break;
    case typeid_::kCreateSubscriptionRequest:
      Decode<CreateSubscriptionRequest>(rest);
      break;
    case typeid_::kModifySubscriptionRequest:
      Decode<ModifySubscriptionRequest>(rest);
      break;
    case typeid_::kSetPublishingModeRequest:
      Decode<SetPublishingModeRequest>(rest);
      break;
    case typeid_::kDeleteSubscriptionsRequest:
      Decode<DeleteSubscriptionsRequest>(rest);
      break;
    case typeid_::kCreateMonitoredItemsRequest:
      Decode<CreateMonitoredItemsRequest>(rest);
      break;
    case typeid_::kModifyMonitoredItemsRequest:
      Decode<ModifyMonitoredItemsRequest>(rest);
      break;
    case typeid_::kSetMonitoringModeRequest:
      Decode<SetMonitoringModeRequest>(rest);
      break;
    case typeid_::kDeleteMonitoredItemsRequest:
      Decode<DeleteMonitoredItemsRequest>(rest);
      break;
    case typeid_::kPublishRequest:
      Decode<PublishRequest>(rest);
      break;
    case typeid_::kRepublishRequest:
      Decode<RepublishRequest>(rest);
      break;
    case typeid_::kPublishResponse:
      Decode<PublishResponse>(rest);
      break;
    case typeid_::kRepublishResponse:
      Decode<RepublishResponse>(rest);
      break;
    case typeid_::kDataChangeFilter:
      Decode<DataChangeFilter>(rest);
      break;
    default:
      Decode<HeaderOnlyResponse>(rest);
      break;
  }
}

// A value that decodes must encode to bytes that decode to the same value and encode the same.
void CheckVariantRoundTrip(std::string_view data) {
  Reader r(data);
  Variant v = r.Variant();
  if (!r.Ok()) return;
  std::string once = Encode([&](Writer& w) { w.Variant(v); });
  Reader again(once);
  Variant back = again.Variant();
  std::string twice = Encode([&](Writer& w) { w.Variant(back); });
  if (!again.Ok() || again.Remaining() != 0 || once != twice) {
    std::fprintf(stderr, "variant does not survive a round trip\n");
    std::abort();
  }
}

void DecodeChunk(std::string_view data) {
  if (!CheckChunkHeader(data, 1u << 20)) return;
  const auto& ch = TheChannels();
  std::string_view type = data.substr(0, 3);
  if (type == "HEL") (void)DecodeHello(data.substr(8));
  if (type == "ACK") (void)DecodeAcknowledge(data.substr(8));
  if (type == "ERR") (void)DecodeError(data.substr(8));
  if (type == "OPN") {
    ChannelSecurity none = ch.noneReceiver;
    (void)none.DecodeOpen(data);
    // RSA is slow; long inputs only exercise the cheap paths.
    if (data.size() <= 1024) {
      ChannelSecurity secure = ch.secureReceiver;
      (void)secure.DecodeOpen(data);
    }
  }
  if (type == "MSG" || type == "CLO") {
    ChannelSecurity none = ch.noneReceiver;
    auto p = none.DecodeSymmetric(data);
    ChannelSecurity secure = ch.secureReceiver;
    (void)secure.DecodeSymmetric(data);
    if (p) {
      ChannelLimits limits;
      limits.maxReceiveChunks = 4;
      limits.maxReceiveMessageSize = 4096;
      MessageAssembler assembler(limits);
      // The same chunk three times: a message of several chunks, or an early final one.
      for (int i = 0; i < 3; ++i) {
        auto whole = assembler.Add(*p);
        if (whole && whole->has_value()) DecodeService(**whole);
      }
    }
  }
}

}  // namespace

void DecodeEverything(std::string_view data) {
  DecodeChunk(data);
  DecodeService(data);
  CheckVariantRoundTrip(data);
  {
    Reader r(data);
    (void)r.DataValue();
    (void)r.DiagnosticInfo();
    (void)r.ExpandedNodeId();
  }
  (void)ParseAsymmetricHeader(data);
}

std::vector<std::string> SeedCorpus() {
  Channels ch = TheChannels();  // copies: encoding moves their sequence numbers
  std::vector<std::string> out;
  auto addChunks = [&](ChannelSecurity& s, const std::string& body) {
    auto chunks = s.EncodeSymmetric("MSG", 1, body);
    if (chunks) out.insert(out.end(), chunks->begin(), chunks->end());
  };

  ReadRequest read;
  read.nodesToRead = {ReadValueId{NodeId::String(2, "Pump.Speed"), attr::kValue, "", {}},
                      ReadValueId{NodeId::Numeric(0, 2255), attr::kValue, "", {}}};
  std::string readBody = EncodeMessage(typeid_::kReadRequest, read);

  ReadResponse readResp;
  DataValue dv;
  Variant arr;
  arr.type = BuiltinType::kInt32;
  arr.isArray = true;
  arr.values = {std::int32_t{1}, std::int32_t{2}, std::int32_t{3}, std::int32_t{4}};
  arr.dimensions = {2, 2};
  dv.value = arr;
  dv.status = 0x40000000;
  dv.sourceTimestamp = 1;
  readResp.results = {dv, DataValue{Variant::String("text"), {}, {}, {}, {}, {}}};
  auto inner = std::make_shared<Variant>(Variant::Double(2.5));
  Variant nested;
  nested.type = BuiltinType::kVariant;
  nested.isArray = true;
  nested.values = {inner};
  readResp.results.push_back(DataValue{nested, {}, {}, {}, {}, {}});
  std::string readRespBody = EncodeMessage(typeid_::kReadResponse, readResp);

  WriteRequest write;
  write.nodesToWrite = {
      WriteValue{NodeId::String(1, "A"), attr::kValue, "",
                 DataValue{Variant::String(std::string(20000, 'w')), {}, {}, {}, {}, {}}}};
  std::string writeBody = EncodeMessage(typeid_::kWriteRequest, write);

  BrowseRequest browse;
  browse.nodesToBrowse = {BrowseDescription{NodeId::Numeric(0, 85), BrowseDirection::kBoth,
                                            NodeId::Numeric(0, 33), true, 0, 0x3f}};
  std::string browseBody = EncodeMessage(typeid_::kBrowseRequest, browse);

  EndpointDescription ep;
  ep.endpointUrl = "opc.tcp://127.0.0.1:4840";
  ep.server.applicationUri = "urn:a";
  ep.server.applicationName = LocalizedText::Of("a");
  ep.serverCertificate = "cert";
  ep.securityMode = MessageSecurityMode::kSignAndEncrypt;
  ep.securityPolicyUri = std::string(kPolicyBasic256Sha256Uri);
  ep.userIdentityTokens = {UserTokenPolicy{"anonymous", UserTokenType::kAnonymous, "", "", ""}};
  GetEndpointsResponse eps;
  eps.endpoints = {ep, ep};
  std::string epsBody = EncodeMessage(typeid_::kGetEndpointsResponse, eps);

  CreateSessionResponse cs;
  cs.sessionId = NodeId::Numeric(1, 5);
  cs.authenticationToken.kind = NodeId::Kind::kOpaque;
  cs.authenticationToken.text = std::string(32, 't');
  cs.serverNonce = std::string(32, 'n');
  cs.serverEndpoints = {ep};
  cs.serverSignature = {"alg", "sig"};
  std::string csBody = EncodeMessage(typeid_::kCreateSessionResponse, cs);

  ActivateSessionRequest act;
  act.userIdentityToken = {NodeId::Numeric(0, typeid_::kUserNameIdentityToken),
                           ExtensionObject::Encoding::kBinary, Encode([](Writer& w) {
                             w.Record(UserNameIdentityToken{"p", "u", "pw", ""});
                           })};
  std::string actBody = EncodeMessage(typeid_::kActivateSessionRequest, act);

  BrowseResponse br;
  BrowseResult res;
  res.continuationPoint = "cp";
  ReferenceDescription rd;
  rd.referenceTypeId = NodeId::Numeric(0, 35);
  rd.nodeId = {NodeId::String(1, "x"), "urn:x", 1};
  rd.browseName = {1, "x"};
  rd.displayName = {"en", "x"};
  rd.nodeClass = NodeClass::kVariable;
  res.references = {rd, rd};
  br.results = {res};
  std::string brBody = EncodeMessage(typeid_::kBrowseResponse, br);

  CreateMonitoredItemsRequest monitor;
  monitor.subscriptionId = 1;
  monitor.timestampsToReturn = TimestampsToReturn::kBoth;
  MonitoredItemCreateRequest item;
  item.itemToMonitor = ReadValueId{NodeId::String(1, "A"), attr::kValue, "", {}};
  DataChangeFilter filter{DataChangeTrigger::kStatusValue, DeadbandType::kAbsolute, 0.5};
  item.requestedParameters = {7, 100,
                              ExtensionObject{NodeId::Numeric(0, typeid_::kDataChangeFilter),
                                              ExtensionObject::Encoding::kBinary,
                                              Encode([&](Writer& f) { f.Record(filter); })},
                              10, true};
  monitor.itemsToCreate = {item};
  std::string monitorBody = EncodeMessage(typeid_::kCreateMonitoredItemsRequest, monitor);
  PublishRequest publish;
  publish.subscriptionAcknowledgements = {{1, 1}, {1, 2}};
  std::string publishBody = EncodeMessage(typeid_::kPublishRequest, publish);

  PublishResponse published;
  published.subscriptionId = 1;
  published.availableSequenceNumbers = {4};
  auto notification = std::make_shared<NotificationMessage>();
  notification->sequenceNumber = 4;
  notification->dataChanges = {{7, dv}};
  notification->statusChange = 0x80000000;
  published.notificationMessage = notification;
  std::string publishedBody = EncodeMessage(typeid_::kPublishResponse, published);

  for (const auto& body : {readBody, readRespBody, browseBody, epsBody, csBody, actBody, brBody,
                           monitorBody, publishBody, publishedBody}) {
    out.push_back(body);
  }
  addChunks(ch.noneSender, readBody);
  addChunks(ch.noneSender, writeBody);  // three chunks
  addChunks(ch.secureSender, readBody);
  addChunks(ch.secureSender, browseBody);
  OpenSecureChannelRequest open;
  open.clientNonce = std::string(32, 'c');
  open.securityMode = MessageSecurityMode::kSignAndEncrypt;
  std::string openBody = EncodeMessage(typeid_::kOpenSecureChannelRequest, open);
  if (auto c = ch.noneSender.EncodeOpen(1, openBody)) out.push_back(*c);
  if (auto c = ch.secureSender.EncodeOpen(1, openBody)) out.push_back(*c);
  out.push_back(EncodeHello({0, 65535, 65535, 0, 0, "opc.tcp://127.0.0.1:4840"}));
  out.push_back(EncodeAcknowledge({}));
  out.push_back(EncodeError({0x80820000, "internal"}));
  out.push_back(Encode([&](Writer& w) { w.Variant(nested); }));
  out.push_back(Encode([&](Writer& w) { w.Variant(arr); }));
  return out;
}

}  // namespace tarveloquin::protocols::uastack::fuzz
