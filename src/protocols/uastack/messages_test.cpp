// The service structures on their declared fields: byte-exact forms of the shapes that are not a
// plain list of fields (dropped diagnostics and certificates, the notification message), and a
// round trip of every structure with its computed size.
#include "protocols/uastack/messages.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "protocols/uastack/subscriptionmessages.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

// An empty response header: time, handle, result, no diagnostics, no strings, no extension.
constexpr const char* kEmptyResponseHeader =
    "0000000000000000 00000000 00000000 00 00000000 0000 00";

std::string SpacedHex(std::string_view bytes) { return base::HexSpaced(bytes); }

DataValue IntValue(std::int32_t v) {
  DataValue dv;
  dv.value = Variant::Int32(v);
  return dv;
}

std::shared_ptr<NotificationMessage> DataAndStatus() {
  auto nm = std::make_shared<NotificationMessage>();
  nm->sequenceNumber = 12;
  nm->publishTime = 34;
  nm->dataChanges = {{1, IntValue(5)}};
  nm->statusChange = 0x80000000;
  return nm;
}

TEST(Messages, GoldenBytes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string hex;
  };
  std::string head = kEmptyResponseHeader;
  const Case cases[] = {
      {"activate session response: no diagnostics sent", Encode([](Writer& w) {
         w.Record(ActivateSessionResponse{{}, "n", {0x80000000}});
       }),
       head + " 01000000 6E  01000000 00000080  00000000"},
      {"create session response: no software certificates sent", Encode([](Writer& w) {
         CreateSessionResponse r;
         r.sessionId = NodeId::Numeric(1, 5);
         r.serverSignature = {"a", ""};
         r.maxRequestMessageSize = 9;
         w.Record(r);
       }),
       head + " 01 01 0500  0000  0000000000000000  FFFFFFFF FFFFFFFF  00000000  00000000"
              " 01000000 61 FFFFFFFF  09000000"},
      {"publish response with data and a status change", Encode([](Writer& w) {
         w.Record(PublishResponse{{}, 9, {1, 2}, true, DataAndStatus(), {0}});
       }),
       head + " 09000000  02000000 01000000 02000000  01"
              " 0C000000 2200000000000000 02000000"
              "   01 00 2B03 01 12000000  01000000 01000000 01 06 05000000  00000000"
              "   01 00 3403 01 05000000  00000080 00"
              " 01000000 00000000  00000000"},
      {"publish response without a message: an empty keep-alive", Encode([](Writer& w) {
         w.Record(PublishResponse{{}, 9, {}, false, nullptr, {}});
       }),
       head + " 09000000 00000000 00  00000000 0000000000000000 00000000  00000000 00000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SpacedHex(c.bytes), SpacedHex(testing::FromHex(c.hex))) << c.what;
  }
}

// Encodes, decodes and encodes again: the same bytes, the size worked out beforehand, nothing
// left over.
template <typename T>
void ExpectRoundTrip(const char* what, const T& value) {
  std::string bytes = Encode([&](Writer& w) { w.Record(value); });
  EXPECT_EQ(WireSize(value), bytes.size()) << what;
  Reader r(bytes);
  T back = r.Record<T>();
  ASSERT_TRUE(r.Ok()) << what << ": " << r.Check().error().Message();
  EXPECT_EQ(r.Remaining(), 0u) << what;
  EXPECT_EQ(SpacedHex(Encode([&](Writer& w) { w.Record(back); })), SpacedHex(bytes)) << what;
}

TEST(Messages, EveryStructureRoundTripsWithItsSize) {
  RequestHeader rh;
  rh.authenticationToken = NodeId::String(3, "tok");
  rh.timestamp = 123456789;
  rh.requestHandle = 7;
  rh.auditEntryId = "audit";
  rh.additionalHeader = {NodeId::Numeric(0, 99), ExtensionObject::Encoding::kBinary, "xyz"};
  ResponseHeader rs;
  rs.serviceResult = 0x80340000;
  rs.serviceDiagnostics.additionalInfo = "info";
  rs.stringTable = {"a", "", "c"};
  ApplicationDescription app{"urn:app", "urn:p", LocalizedText{"en", "App"}, 2, "", "", {"u"}};
  UserTokenPolicy user{"pid", UserTokenType::kUserName, "", "", "pol"};
  EndpointDescription ep{"opc.tcp://h:1", app,          "cert", MessageSecurityMode::kSign,
                         "pol",           {user, user}, "tp",   7};
  DataValue dv = IntValue(3);
  dv.sourceTimestamp = 8;
  dv.serverPicoseconds = 11;
  ReferenceDescription ref{
      NodeId::Numeric(0, 35), false, {NodeId::String(1, "x"), "urn", 1}, {1, "x"}, {"en", "x"},
      NodeClass::kVariable,   {}};
  ReadValueId item{NodeId::String(2, "P"), attr::kValue, "1:2", {0, "Default Binary"}};
  MonitoringParameters params{
      7, 100, {NodeId::Numeric(0, 724), ExtensionObject::Encoding::kBinary, "filter"}, 10, false};

  ExpectRoundTrip(
      "open request",
      OpenSecureChannelRequest{rh, 0, 1, MessageSecurityMode::kSignAndEncrypt, "nonce", 600000});
  ExpectRoundTrip("open response", OpenSecureChannelResponse{rs, 0, {5, 6, 77, 600000}, "sn"});
  ExpectRoundTrip("get endpoints request", GetEndpointsRequest{rh, "url", {"en"}, {"p"}});
  ExpectRoundTrip("get endpoints response", GetEndpointsResponse{rs, {ep, ep}});
  ExpectRoundTrip("find servers request", FindServersRequest{rh, "url", {}, {"s"}});
  ExpectRoundTrip("find servers response", FindServersResponse{rs, {app}});
  ExpectRoundTrip("create session request",
                  CreateSessionRequest{rh, app, "su", "eu", "sn", "cn", "cc", 1234.5, 65536});
  ExpectRoundTrip("create session response", CreateSessionResponse{rs,
                                                                   NodeId::Numeric(1, 5),
                                                                   NodeId::String(0, "t"),
                                                                   99.5,
                                                                   "sn",
                                                                   "sc",
                                                                   {ep},
                                                                   {"a", "b"},
                                                                   777});
  ExpectRoundTrip("activate session request",
                  ActivateSessionRequest{rh, {"a", "s"}, {"en"}, {}, {"", ""}});
  ExpectRoundTrip("activate session response", ActivateSessionResponse{rs, "n", {1, 2}});
  ExpectRoundTrip("user name token", UserNameIdentityToken{"p", "u", "pw", "enc"});
  ExpectRoundTrip("close session request", CloseSessionRequest{rh, false});
  ExpectRoundTrip("browse request",
                  BrowseRequest{rh,
                                NodeId::Numeric(0, 1),
                                5,
                                6,
                                7,
                                {BrowseDescription{NodeId::Numeric(0, 85), BrowseDirection::kBoth,
                                                   NodeId::Numeric(0, 33), false, 3, 0x3f}}});
  ExpectRoundTrip("browse response", BrowseResponse{rs, {{0, "cp", {ref, ref}}, {}}});
  ExpectRoundTrip("browse next request", BrowseNextRequest{rh, true, {"c1", ""}});
  ExpectRoundTrip("read request", ReadRequest{rh, 100, TimestampsToReturn::kNeither, {item}});
  ExpectRoundTrip("read response", ReadResponse{rs, {dv, DataValue{}}});
  ExpectRoundTrip("write request", WriteRequest{rh, {WriteValue{item.nodeId, 13, "", dv}}});
  // The smallest write value (11 bytes) ends the message: its count is bounded by that size,
  // not by a larger guess.
  ExpectRoundTrip("write request of one empty value",
                  WriteRequest{{}, {WriteValue{NodeId::Numeric(0, 1), attr::kValue, "", {}}}});
  ExpectRoundTrip("write response", WriteResponse{rs, {0, 0x80000000}});
  ExpectRoundTrip("data change filter",
                  DataChangeFilter{DataChangeTrigger::kStatus, DeadbandType::kPercent, 2.5});
  ExpectRoundTrip("create monitored items request",
                  CreateMonitoredItemsRequest{
                      rh,
                      4,
                      TimestampsToReturn::kServer,
                      {MonitoredItemCreateRequest{item, MonitoringMode::kSampling, params}}});
  ExpectRoundTrip("create monitored items response",
                  CreateMonitoredItemsResponse{rs, {{1, 2, 3.5, 4, {}}}});
  ExpectRoundTrip("modify monitored items request",
                  ModifyMonitoredItemsRequest{rh, 4, TimestampsToReturn::kBoth, {{9, params}}});
  ExpectRoundTrip("modify monitored items response",
                  ModifyMonitoredItemsResponse{rs, {{1, 3.5, 4, {}}}});
  ExpectRoundTrip("set monitoring mode request",
                  SetMonitoringModeRequest{rh, 4, MonitoringMode::kDisabled, {1, 2}});
  ExpectRoundTrip("delete monitored items request", DeleteMonitoredItemsRequest{rh, 4, {3}});
  ExpectRoundTrip("status list response", StatusListResponse{rs, {1, 2, 3}});
  ExpectRoundTrip("create subscription request",
                  CreateSubscriptionRequest{rh, 100, 30, 10, 0, false, 2});
  ExpectRoundTrip("create subscription response", CreateSubscriptionResponse{rs, 4, 100, 30, 10});
  ExpectRoundTrip("modify subscription request",
                  ModifySubscriptionRequest{rh, 4, 100, 30, 10, 0, 2});
  ExpectRoundTrip("modify subscription response", ModifySubscriptionResponse{rs, 100, 30, 10});
  ExpectRoundTrip("set publishing mode request", SetPublishingModeRequest{rh, false, {4}});
  ExpectRoundTrip("delete subscriptions request", DeleteSubscriptionsRequest{rh, {4, 5}});
  ExpectRoundTrip("publish request", PublishRequest{rh, {{1, 2}, {1, 3}}});
  ExpectRoundTrip("publish response", PublishResponse{rs, 9, {1}, true, DataAndStatus(), {0}});
  ExpectRoundTrip("keep-alive publish response", PublishResponse{rs, 9, {}, false, nullptr, {}});
  ExpectRoundTrip("republish request", RepublishRequest{rh, 4, 12});
  ExpectRoundTrip("republish response", RepublishResponse{rs, DataAndStatus()});
  ExpectRoundTrip("header-only response", HeaderOnlyResponse{rs});
}

// A subscriber reads the notification back as it was made; data it does not know (events) is
// skipped, and a notification whose body runs short is refused.
TEST(Messages, NotificationMessagesDecode) {
  std::string bytes = Encode([](Writer& w) {
    w.Record(PublishResponse{{}, 9, {}, false, DataAndStatus(), {}});
  });
  Reader r(bytes);
  auto back = r.Record<PublishResponse>();
  ASSERT_TRUE(r.Ok()) << r.Check().error().Message();
  ASSERT_TRUE(back.notificationMessage);
  const auto& nm = *back.notificationMessage;
  EXPECT_EQ(nm.sequenceNumber, 12u);
  EXPECT_EQ(nm.publishTime, 34);
  ASSERT_EQ(nm.dataChanges.size(), 1u);
  EXPECT_EQ(nm.dataChanges[0].clientHandle, 1u);
  EXPECT_EQ(nm.dataChanges[0].value, IntValue(5));
  EXPECT_EQ(nm.statusChange, 0x80000000u);

  struct Case {
    const char* what;
    const char* hex;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {"an event notification is skipped",
       "0C000000 2200000000000000 02000000  01 00 9403 01 04000000 00000000"
       "  01 00 3403 01 05000000 00000080 00",
       nullptr},
      // Six objects of three bytes (a two-byte type id, no body) and the status change: the
      // count is checked at the smallest object's size, not a binary one's.
      {"objects without a body are skipped",
       "0C000000 2200000000000000 07000000  00 10 00  00 10 00  00 10 00  00 10 00  00 10 00"
       "  00 10 00  01 00 3403 01 05000000 00000080 00",
       nullptr},
      {"a data change body shorter than its items",
       "0C000000 2200000000000000 01000000  01 00 2B03 01 08000000 01000000 01000000",
       "decode: array longer than the message"},
      {"a body length beyond the message",
       "0C000000 2200000000000000 01000000  01 00 2B03 01 FF000000",
       "decode: string longer than the message"},
  };
  for (const auto& c : cases) {
    std::string in = testing::FromHex(c.hex);
    Reader nr(in);
    auto m = DecodeNotification(nr);
    if (c.error == nullptr) {
      ASSERT_TRUE(nr.Ok()) << c.what << ": " << nr.Check().error().Message();
      EXPECT_TRUE(m.dataChanges.empty()) << c.what;
      EXPECT_EQ(m.statusChange, 0x80000000u) << c.what;
      continue;
    }
    ASSERT_FALSE(nr.Ok()) << c.what;
    EXPECT_EQ(nr.Check().error().Message(), c.error) << c.what;
  }
}

// Every cut of a message is refused without reading past its end (the sanitizers watch).
TEST(Messages, EveryTruncationIsRefused) {
  CreateSessionResponse session;
  session.serverEndpoints.resize(2);
  session.serverEndpoints[0].userIdentityTokens.resize(2);
  session.serverSignature = {"alg", "sig"};
  std::string sessionBytes = Encode([&](Writer& w) { w.Record(session); });
  std::string publishBytes = Encode([](Writer& w) {
    w.Record(PublishResponse{{}, 9, {1}, false, DataAndStatus(), {0}});
  });
  for (std::size_t n = 0; n < sessionBytes.size(); ++n) {
    std::string cut = sessionBytes.substr(0, n);
    Reader r(cut);
    r.Record<CreateSessionResponse>();
    EXPECT_FALSE(r.Ok()) << "create session response cut at " << n;
  }
  for (std::size_t n = 0; n < publishBytes.size(); ++n) {
    std::string cut = publishBytes.substr(0, n);
    Reader r(cut);
    r.Record<PublishResponse>();
    EXPECT_FALSE(r.Ok()) << "publish response cut at " << n;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
