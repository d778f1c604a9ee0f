// Messages built here against Debian's snmpd, started by the test on 127.0.0.1 and a free port:
// community requests, then version 3 engine discovery and authenticated and encrypted requests
// whose Responses must verify and decrypt here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "protocols/snmp/usm.hpp"
#include "protocols/snmp/v3.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;

class SnmpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
    ASSERT_TRUE(agent_.Started());
    auto sock = platform::UdpSocket::Dial(base::Context(), agent_.Address());
    ASSERT_TRUE(sock) << sock.error().Message();
    sock_ = std::move(*sock);
  }

  // Sends `request` and gives the first answer within `wait`, or nothing.
  std::optional<Bytes> Exchange(ByteView request, std::chrono::milliseconds wait = 2000ms) {
    if (!sock_.Send(request)) return std::nullopt;
    Bytes buf(65535);
    auto n = sock_.Receive(base::Context(), buf, std::chrono::steady_clock::now() + wait);
    if (!n) return std::nullopt;
    buf.resize(*n);
    return buf;
  }

  // Sends `request` until the agent answers (it may still be starting), for at most 15 seconds.
  // The agent answers every copy sent: later exchanges go out on a new socket, so an answer to an
  // extra copy is never taken for theirs.
  Bytes FirstAnswer(ByteView request) {
    std::optional<Bytes> answer;
    testing::WaitUntil([&] { return (answer = Exchange(request, 250ms)).has_value(); }, 15s);
    auto fresh = platform::UdpSocket::Dial(base::Context(), agent_.Address());
    EXPECT_TRUE(fresh) << fresh.error().Message();
    if (fresh) sock_ = std::move(*fresh);
    return answer.value_or(Bytes{});
  }

  testing::TempDir dir_;
  SnmpdPeer agent_{dir_};
  platform::UdpSocket sock_;
};

TEST_F(SnmpAgentTest, CommunityGetAndGetBulk) {
  const Bytes get = EncodeCommunityMessage(
      kVersion2c, "public",
      EncodePDU(kGetRequest, 11, 0, 0, 0, 0, {{.oid = *ParseOID(".1.3.6.1.2.1.1.3.0")}}));
  const Bytes answer = FirstAnswer(get);
  ASSERT_FALSE(answer.empty()) << agent_.Log();
  auto msg = DecodeCommunityMessage(answer);
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->version, kVersion2c);
  EXPECT_EQ(msg->community, "public");
  auto pdu = DecodePDU(msg->pdu);
  ASSERT_TRUE(pdu) << pdu.error().Message();
  EXPECT_EQ(pdu->type, kResponse);
  EXPECT_EQ(pdu->requestId, 11);
  EXPECT_EQ(pdu->errorStatus, 0);
  ASSERT_EQ(pdu->varBinds.size(), 1u);
  EXPECT_EQ(pdu->varBinds[0].type, "timeticks");
  EXPECT_TRUE(pdu->varBinds[0].Number().second);

  // Five repetitions under the system group.
  auto bulk = Exchange(EncodeCommunityMessage(
      kVersion2c, "public",
      EncodePDU(kGetBulkRequest, 12, 0, 0, 0, 5, {{.oid = *ParseOID(".1.3.6.1.2.1.1")}})));
  ASSERT_TRUE(bulk);
  auto bulkPdu = DecodePDU(DecodeCommunityMessage(*bulk)->pdu);
  ASSERT_TRUE(bulkPdu) << bulkPdu.error().Message();
  ASSERT_EQ(bulkPdu->varBinds.size(), 5u);
  EXPECT_EQ(bulkPdu->varBinds[0].oid.String(), ".1.3.6.1.2.1.1.1.0");
  EXPECT_EQ(bulkPdu->varBinds[0].type, "octet-string");
  for (const VarBind& vb : bulkPdu->varBinds) {
    EXPECT_TRUE(vb.oid.HasPrefix(*ParseOID(".1.3.6.1.2.1.1")));
  }

  // A name the agent lacks: an exception value in version 2c.
  auto missing = Exchange(EncodeCommunityMessage(
      kVersion2c, "public",
      EncodePDU(kGetRequest, 13, 0, 0, 0, 0, {{.oid = *ParseOID(".1.3.6.1.2.1.1.99.0")}})));
  ASSERT_TRUE(missing);
  auto missingPdu = DecodePDU(DecodeCommunityMessage(*missing)->pdu);
  ASSERT_TRUE(missingPdu);
  EXPECT_TRUE(missingPdu->varBinds[0].IsException());
  EXPECT_EQ(missingPdu->varBinds[0].String(), "noSuchObject");
}

// The scoped PDU of an answer: decrypted when it came encrypted.
Bytes AnswerScopedPdu(const V3Message& msg, const UsmKeys& keys, const USMConfig& user) {
  if (!msg.encrypted) return msg.data;
  auto plain = DecryptScopedPDU(keys.priv, msg.data, user, msg.params);
  EXPECT_TRUE(plain) << plain.error().Message();
  return plain.value_or(Bytes{});
}

TEST_F(SnmpAgentTest, Version3DiscoveryAndSecuredRequests) {
  // Discovery: an empty noAuthNoPriv GetRequest, answered by a Report that carries the engine id,
  // boots and time.
  const USMConfig none{.securityLevel = "noAuthNoPriv"};
  const Bytes discovery =
      *BuildV3Message(100, kMaxMessageSize, {}, {}, true, none, {},
                      BuildScopedPDU({}, "", EncodePDU(kGetRequest, 200, 0, 0, 0, 0, {})));
  const Bytes answer = FirstAnswer(discovery);
  ASSERT_FALSE(answer.empty()) << agent_.Log();
  auto report = ParseV3Message(answer);
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(report->msgID, 100);
  ASSERT_FALSE(report->params.engineID.empty());
  EXPECT_GT(report->params.boots, 0);
  auto reportScoped = ParseScopedPDU(report->data);
  ASSERT_TRUE(reportScoped) << reportScoped.error().Message();
  auto reportPdu = DecodePDU(reportScoped->pdu);
  ASSERT_TRUE(reportPdu) << reportPdu.error().Message();
  EXPECT_EQ(reportPdu->type, kReport);
  EXPECT_EQ(ReportError(*reportPdu).Message(),
            "snmp: agent reported unknown engine id (discovery required)");

  EngineCache cache;
  cache.SetEngine(report->params.engineID, report->params.boots, report->params.time);
  const EngineCache::Engine engine = cache.Get();

  struct Case {
    std::string_view name;
    USMConfig user;
  };
  const Case cases[] = {
      {"authNoPriv MD5",
       {.userName = "md5user",
        .securityLevel = "authNoPriv",
        .authProtocol = "MD5",
        .authPassword = "maplesyrup"}},
      {"authPriv SHA DES",
       {.userName = "desuser",
        .securityLevel = "authPriv",
        .authProtocol = "SHA",
        .authPassword = "maplesyrup",
        .privProtocol = "DES",
        .privPassword = "privacy phrase"}},
      {"authPriv SHA AES",
       {.userName = "aesuser",
        .securityLevel = "authPriv",
        .authProtocol = "SHA",
        .authPassword = "maplesyrup",
        .privProtocol = "AES",
        .privPassword = "privacy phrase"}},
  };
  std::int32_t id = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.user.Validate());
    EngineCache userCache;
    const UsmKeys keys = userCache.KeysFor(engine.id, c.user);
    ++id;
    const Bytes scoped = BuildScopedPDU(
        engine.id, "",
        EncodePDU(kGetRequest, id, 0, 0, 0, 0, {{.oid = *ParseOID(".1.3.6.1.2.1.1.3.0")}}));
    auto request = BuildV3Message(id, kMaxMessageSize, keys.auth, keys.priv, true, c.user,
                                  {.engineID = engine.id,
                                   .boots = engine.boots,
                                   .time = engine.time,
                                   .userName = c.user.userName},
                                  scoped);
    ASSERT_TRUE(request) << request.error().Message();
    auto reply = Exchange(*request);
    ASSERT_TRUE(reply) << agent_.Log();
    auto msg = ParseV3Message(*reply);
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_EQ(msg->msgID, id);
    ASSERT_TRUE(msg->flags & kFlagAuth) << "flags " << int(msg->flags);
    EXPECT_EQ(msg->encrypted, c.user.securityLevel == "authPriv");
    auto verified = VerifyAuth(keys.auth, *reply, msg->params.authParams, msg->authOffset, c.user);
    EXPECT_TRUE(verified) << verified.error().Message();
    const Bytes scopedAnswer = AnswerScopedPdu(*msg, keys, c.user);
    auto sp = ParseScopedPDU(scopedAnswer);
    ASSERT_TRUE(sp) << sp.error().Message();
    EXPECT_EQ(sp->contextEngineID, engine.id);
    auto pdu = DecodePDU(sp->pdu);
    ASSERT_TRUE(pdu) << pdu.error().Message();
    EXPECT_EQ(pdu->type, kResponse);
    EXPECT_EQ(pdu->requestId, id);
    EXPECT_EQ(pdu->errorStatus, 0);
    ASSERT_EQ(pdu->varBinds.size(), 1u);
    EXPECT_EQ(pdu->varBinds[0].type, "timeticks");

    // The same answer with one octet altered does not verify.
    Bytes altered = *reply;
    altered.back() ^= 0x01;
    EXPECT_FALSE(VerifyAuth(keys.auth, altered, msg->params.authParams, msg->authOffset, c.user));
  }

  // A wrong pass phrase: the agent reports a wrong digest.
  const USMConfig wrong{.userName = "md5user",
                        .securityLevel = "authNoPriv",
                        .authProtocol = "MD5",
                        .authPassword = "not the pass phrase"};
  EngineCache wrongCache;
  const UsmKeys wrongKeys = wrongCache.KeysFor(engine.id, wrong);
  auto request = BuildV3Message(
      400, kMaxMessageSize, wrongKeys.auth, {}, true, wrong,
      {.engineID = engine.id, .boots = engine.boots, .time = engine.time, .userName = "md5user"},
      BuildScopedPDU(
          engine.id, "",
          EncodePDU(kGetRequest, 400, 0, 0, 0, 0, {{.oid = *ParseOID(".1.3.6.1.2.1.1.3.0")}})));
  auto reply = Exchange(*request);
  ASSERT_TRUE(reply) << agent_.Log();
  auto msg = ParseV3Message(*reply);
  ASSERT_TRUE(msg) << msg.error().Message();
  auto sp = ParseScopedPDU(msg->data);
  ASSERT_TRUE(sp) << sp.error().Message();
  auto pdu = DecodePDU(sp->pdu);
  ASSERT_TRUE(pdu) << pdu.error().Message();
  EXPECT_EQ(pdu->type, kReport);
  EXPECT_EQ(ReportError(*pdu).Message(),
            "snmp: agent reported wrong digest (authentication failed — check authPassword)");
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
