// The trap receiver: notifications from Debian's snmptrap and snmpinform, refusals of what a
// device's agent would not send, the version 3 time window on a fake clock, datagrams built here
// for the cases the tools cannot make, and a mutation pass over datagrams.
#include "protocols/snmp/trap.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <random>
#include <string>
#include <vector>

#include "protocols/snmp/fuzz_target.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "protocols/snmp/v3.hpp"
#include "support/mutate.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;

OID Oid(std::string_view text) { return *ParseOID(text); }

const USMConfig kTrapUser{.userName = "trapuser",
                          .securityLevel = "authPriv",
                          .authProtocol = "SHA",
                          .authPassword = "maplesyrup",
                          .privProtocol = "AES",
                          .privPassword = "privacy phrase"};
const USMConfig kAuthUser{.userName = "authuser",
                          .securityLevel = "authNoPriv",
                          .authProtocol = "MD5",
                          .authPassword = "maplesyrup"};

// A receiver on 127.0.0.1 and a free port, whose accepted notifications are counted.
class Receiver {
 public:
  explicit Receiver(TrapConfig cfg) {
    cfg.enabled = true;
    if (cfg.listen.empty()) cfg.listen = "127.0.0.1:0";
    auto l = TrapListener::Listen(std::move(cfg), [this](const Trap&) { calls_++; });
    EXPECT_TRUE(l) << l.error().Message();
    if (l) l_ = std::move(*l);
  }
  TrapListener& operator*() { return *l_; }
  TrapListener* operator->() { return l_.get(); }
  std::string Address() const { return l_->Addr(); }
  int Calls() const { return calls_.load(); }
  // Waits until `n` datagrams were handled, accepted or rejected.
  bool Handled(std::int64_t n) {
    return testing::WaitUntil(
        [&] {
          TrapStats s = l_->Stats();
          return s.received + s.rejected >= n;
        },
        10s);
  }

 private:
  std::unique_ptr<TrapListener> l_;
  std::atomic<int> calls_{0};
};

// The v3 arguments of snmptrap and snmpinform for a user at a level.
std::vector<std::string> V3Args(const USMConfig& u, std::string_view level) {
  std::vector<std::string> args = {"-v", "3", "-u", u.userName, "-l", std::string(level)};
  if (level != "noAuthNoPriv") {
    args.insert(args.end(), {"-a", u.authProtocol, "-A", u.authPassword});
  }
  if (level == "authPriv") args.insert(args.end(), {"-x", u.privProtocol, "-X", u.privPassword});
  return args;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// linkDown of interface 3 with ifOperStatus.3 = 2 (down), as version 2c/3 notifications.
const std::vector<std::string> kLinkDown = {"", ".1.3.6.1.6.3.1.1.5.3", ".1.3.6.1.2.1.2.2.1.8.3",
                                            "i", "2"};

TEST(SnmpTrapToolsTest, NotificationsFromSnmptrapAndSnmpinform) {
  ASSERT_EQ(SnmpTool(testing::TempDir(), {"snmptrap", "-V"}).status, 0)
      << "snmptrap is missing (scripts/setup.sh installs Debian's snmp)";
  testing::TempDir dir;
  Receiver r({.communities = {"public"},
              .users = {{"trapuser", kTrapUser}, {"authuser", kAuthUser}},
              .answerInforms = true});
  const std::string to = r.Address();
  const std::vector<std::string> engine = {"-e", "0x80001F8880C0FFEE01"};

  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string rejected;  // empty: accepted
    std::string version;
  };
  const Case cases[] = {
      {"v1",
       {"snmptrap", "-v", "1", "-c", "public", to, ".1.3.6.1.4.1.8072", "127.0.0.1", "2", "0", "",
        ".1.3.6.1.2.1.2.2.1.8.3", "i", "2"},
       "",
       "v1"},
      {"v2c", Join({"snmptrap", "-v", "2c", "-c", "public", to}, kLinkDown), "", "v2c"},
      {"v2c inform",
       Join({"snmpinform", "-v", "2c", "-c", "public", "-t", "2", "-r", "0", to}, kLinkDown), "",
       "v2c"},
      {"wrong community", Join({"snmptrap", "-v", "2c", "-c", "Public", to}, kLinkDown),
       "community not accepted", ""},
      {"v3 authPriv AES",
       Join(Join(Join({"snmptrap"}, V3Args(kTrapUser, "authPriv")), engine), Join({to}, kLinkDown)),
       "", "v3"},
      {"v3 authNoPriv MD5",
       Join(Join(Join({"snmptrap"}, V3Args(kAuthUser, "authNoPriv")), engine),
            Join({to}, kLinkDown)),
       "", "v3"},
      {"v3 unknown user",
       Join(Join(Join({"snmptrap"}, V3Args({.userName = "stranger",
                                            .authProtocol = "SHA",
                                            .authPassword = "maplesyrup"},
                                           "authNoPriv")),
                 engine),
            Join({to}, kLinkDown)),
       "v3 user \"stranger\" is not configured for trap reception", ""},
      {"v3 unauthenticated",
       Join(Join(Join({"snmptrap"}, V3Args(kTrapUser, "noAuthNoPriv")), engine),
            Join({to}, kLinkDown)),
       "v3 trap from \"trapuser\" arrived unauthenticated but the user requires authPriv", ""},
      {"v3 without privacy",
       Join(Join(Join({"snmptrap"}, V3Args(kTrapUser, "authNoPriv")), engine),
            Join({to}, kLinkDown)),
       "v3 trap from \"trapuser\" arrived unencrypted but the user requires authPriv", ""},
      {"v3 wrong pass phrase",
       Join(Join(Join({"snmptrap"}, V3Args({.userName = "authuser",
                                            .authProtocol = "MD5",
                                            .authPassword = "not the phrase"},
                                           "authNoPriv")),
                 engine),
            Join({to}, kLinkDown)),
       "v3 authentication failed: ", ""},
  };
  std::int64_t handled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrapStats before = r->Stats();
    testing::ProcessResult run = SnmpTool(dir, c.argv);
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(r.Handled(++handled));
    const TrapStats after = r->Stats();
    if (c.rejected.empty()) {
      EXPECT_EQ(after.received, before.received + 1) << after.lastError;
      const Trap last = r->Recent().back();
      EXPECT_EQ(last.version, c.version);
      EXPECT_EQ(last.inform, c.name.ends_with("inform"));
      ASSERT_FALSE(last.varBinds.empty());
      EXPECT_EQ(last.varBinds.back().oid.String(), ".1.3.6.1.2.1.2.2.1.8.3");
      EXPECT_EQ(last.varBinds.back().intValue, 2);
      if (c.version == "v1") {
        EXPECT_EQ(last.enterprise, ".1.3.6.1.4.1.8072");
        EXPECT_EQ(last.genericTrapName, "linkDown");
        EXPECT_EQ(last.agentAddress, "127.0.0.1");
      } else {
        EXPECT_EQ(last.trapOid, ".1.3.6.1.6.3.1.1.5.3");
        EXPECT_GT(last.upTime, 0u);
      }
    } else {
      EXPECT_EQ(after.rejected, before.rejected + 1);
      EXPECT_TRUE(after.lastError.starts_with(c.rejected)) << after.lastError;
    }
  }
  EXPECT_EQ(r->Stats().informs, 1);
  EXPECT_EQ(r.Calls(), r->Stats().received);

  // Junk from socat is counted, never answered.
  const TrapStats before = r->Stats();
  testing::ProcessResult junk =
      testing::RunProcess({"socat", "-u", "-", "UDP:" + to}, {.input = "GET / HTTP/1.0\r\n\r\n"});
  EXPECT_EQ(junk.status, 0) << junk.err;
  ASSERT_TRUE(r.Handled(handled + 1));
  EXPECT_EQ(r->Stats().rejected, before.rejected + 1);
  EXPECT_EQ(r->Stats().lastError, "malformed datagram");
}

TEST(SnmpTrapToolsTest, InformsUnansweredWhenTold) {
  testing::TempDir dir;
  Receiver r({.answerInforms = false});
  testing::ProcessResult run = SnmpTool(
      dir, Join({"snmpinform", "-v", "2c", "-c", "public", "-t", "1", "-r", "0", r.Address()},
                kLinkDown));
  EXPECT_NE(run.status, 0) << "the inform was answered";
  EXPECT_EQ(r->Stats().informs, 1);
}

// A version 3 inform sender discovers the receiver's engine (a Report with its engine id, boots
// and time) and then sends its inform, authenticated with keys localized to that engine.
TEST(SnmpTrapToolsTest, V3InformsAfterDiscovery) {
  testing::TempDir dir;
  Receiver r({.users = {{"trapuser", kTrapUser}, {"authuser", kAuthUser}}, .answerInforms = true});
  struct Case {
    std::string name;
    USMConfig user;
    std::string level;
    bool answered;
  };
  const Case cases[] = {
      {"authPriv SHA/AES", kTrapUser, "authPriv", true},
      {"authNoPriv MD5", kAuthUser, "authNoPriv", true},
      {"wrong pass phrase",
       {.userName = "authuser", .authProtocol = "MD5", .authPassword = "not the phrase"},
       "authNoPriv",
       false},
  };
  std::int64_t received = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ProcessResult run = SnmpTool(
        dir, Join(Join(Join({"snmpinform"}, V3Args(c.user, c.level)), {"-t", "1", "-r", "0"}),
                  Join({r.Address()}, kLinkDown)));
    if (!c.answered) {
      EXPECT_NE(run.status, 0) << "an inform with a wrong pass phrase was answered";
      EXPECT_TRUE(r->Stats().lastError.starts_with("v3 authentication failed: "))
          << r->Stats().lastError;
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(r->Stats().received, ++received) << r->Stats().lastError;
    const Trap last = r->Recent().back();
    EXPECT_TRUE(last.inform);
    EXPECT_EQ(last.user, c.user.userName);
    EXPECT_EQ(last.trapOid, ".1.3.6.1.6.3.1.1.5.3");
  }
  EXPECT_EQ(r->Stats().informs, 2);
  EXPECT_EQ(r->Stats().discoveries, 3);

  // Without answers there is nothing to discover: the probe is refused, the sender times out.
  Receiver quiet({.users = {{"authuser", kAuthUser}}});
  testing::ProcessResult run = SnmpTool(
      dir, Join(Join(Join({"snmpinform"}, V3Args(kAuthUser, "authNoPriv")), {"-t", "1", "-r", "0"}),
                Join({quiet.Address()}, kLinkDown)));
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(quiet->Stats().received, 0);
}

// Datagrams built here, to the receiver's socket.
class SnmpTrapDatagramTest : public ::testing::Test {
 protected:
  void Send(Receiver& r, ByteView datagram) {
    auto sock = platform::UdpSocket::Dial(base::Context(), r.Address());
    ASSERT_TRUE(sock);
    ASSERT_TRUE(sock->Send(datagram));
  }

  static Bytes V2(std::uint8_t type, std::string_view community, std::vector<VarBind> bindings,
                  std::int64_t version = kVersion2c) {
    return EncodeCommunityMessage(version, community, EncodePDU(type, 77, 0, 0, 0, 0, bindings));
  }

  // An authenticated version 3 trap of `kAuthUser` from engine "E9" at boots 1 and `time`.
  static Bytes V3Trap(std::int32_t time) {
    const Bytes engine = {'E', '9'};
    EngineCache cache;
    const UsmKeys keys = cache.KeysFor(engine, kAuthUser);
    VarBind status{.oid = Oid(".1.3.6.1.2.1.2.2.1.8.3"), .tag = kTagInteger, .intValue = 1};
    return *BuildV3Message(
        900 + time, kMaxMessageSize, keys.auth, {}, false, kAuthUser,
        {.engineID = engine, .boots = 1, .time = time, .userName = kAuthUser.userName},
        BuildScopedPDU(engine, "", EncodePDU(kTrapV2, 5, 0, 0, 0, 0, {status})));
  }
};

TEST_F(SnmpTrapDatagramTest, ReplayOutsideTheTimeWindowIsRefused) {
  base::FakeClock clock;
  Receiver r({.users = {{"authuser", kAuthUser}}, .clock = &clock});
  const Bytes trap = V3Trap(50);
  Send(r, trap);
  ASSERT_TRUE(r.Handled(1));
  EXPECT_EQ(r->Stats().received, 1) << r->Stats().lastError;
  clock.Advance(100s);  // a replay inside the window still counts
  Send(r, trap);
  ASSERT_TRUE(r.Handled(2));
  EXPECT_EQ(r->Stats().received, 2) << r->Stats().lastError;
  clock.Advance(51s);  // 151 s after the first
  Send(r, trap);
  ASSERT_TRUE(r.Handled(3));
  EXPECT_EQ(r->Stats().rejected, 1);
  EXPECT_EQ(r->Stats().lastError, "v3 message not in time window");
  // The sender's clock going on is fine; an earlier boot is not.
  Send(r, V3Trap(50 + 151));
  ASSERT_TRUE(r.Handled(4));
  EXPECT_EQ(r->Stats().received, 3) << r->Stats().lastError;
  EXPECT_EQ(r->Recent().back().receivedAt, clock.Now());
}

// Informs addressed to the receiver's own engine are timed by its clock: in the window they are
// answered, a replay 151 s later gets an authenticated notInTimeWindow Report and is refused.
TEST_F(SnmpTrapDatagramTest, InformsToTheReceiversEngineKeepItsTimeWindow) {
  base::FakeClock clock;
  Receiver r({.users = {{"authuser", kAuthUser}}, .answerInforms = true, .clock = &clock});
  const Bytes engine = r->EngineID();
  ASSERT_GE(engine.size(), 5u);
  EngineCache cache;
  const UsmKeys keys = cache.KeysFor(engine, kAuthUser);
  VarBind status{.oid = Oid(".1.3.6.1.2.1.2.2.1.8.3"), .tag = kTagInteger, .intValue = 1};
  const Bytes inform = *BuildV3Message(
      31, kMaxMessageSize, keys.auth, {}, true, kAuthUser,
      {.engineID = engine, .boots = 1, .time = 0, .userName = kAuthUser.userName},
      BuildScopedPDU(engine, "ctx", EncodePDU(kInformRequest, 5, 0, 0, 0, 0, {status})));

  auto sock = platform::UdpSocket::Dial(base::Context(), r.Address());
  ASSERT_TRUE(sock);
  // The answer to `datagram`, verified with the user's key.
  auto exchange = [&](ByteView datagram) -> std::optional<Pdu> {
    EXPECT_TRUE(sock->Send(datagram));
    Bytes buf(65535);
    auto n = sock->Receive(base::Context(), buf, std::chrono::steady_clock::now() + 10s);
    if (!n) return std::nullopt;
    buf.resize(*n);
    auto msg = ParseV3Message(buf);
    EXPECT_TRUE(msg);
    if (!msg) return std::nullopt;
    EXPECT_EQ(msg->msgID, 31);
    EXPECT_EQ(msg->params.engineID, engine);
    EXPECT_TRUE((msg->flags & kFlagAuth) != 0);
    EXPECT_TRUE(VerifyAuth(keys.auth, buf, msg->params.authParams, msg->authOffset, kAuthUser));
    auto scoped = ParseScopedPDU(msg->data);
    EXPECT_TRUE(scoped);
    if (!scoped) return std::nullopt;
    auto pdu = DecodePDU(scoped->pdu);
    if (!pdu) return std::nullopt;
    EXPECT_EQ(pdu->requestId, 5);
    if (pdu->type == kResponse) {
      EXPECT_EQ(scoped->contextName, "ctx");
    }
    return *pdu;
  };

  clock.Advance(140s);
  std::optional<Pdu> answer = exchange(inform);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kResponse);
  EXPECT_EQ(r->Stats().informs, 1) << r->Stats().lastError;

  clock.Advance(11s);  // 151 s after the inform's time
  answer = exchange(inform);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, kReport);
  ASSERT_EQ(answer->varBinds.size(), 1u);
  EXPECT_EQ(answer->varBinds[0].oid.String(), ".1.3.6.1.6.3.15.1.1.2.0");
  EXPECT_EQ(r->Stats().informs, 1);
  EXPECT_EQ(r->Stats().lastError, "v3 message not in time window");
}

TEST_F(SnmpTrapDatagramTest, OnlyTheAgentMaySend) {
  Receiver r({.allowedSenders = {"127.0.0.2"}});
  Send(r, V2(kTrapV2, "public", {}));
  ASSERT_TRUE(r.Handled(1));
  EXPECT_EQ(r->Stats().lastError, "sender 127.0.0.1 is not the device's agent");
  Receiver ok({.allowedSenders = {"127.0.0.1"}});
  Send(ok, V2(kTrapV2, "any community at all", {}));
  ASSERT_TRUE(ok.Handled(1));
  EXPECT_EQ(ok->Stats().received, 1) << ok->Stats().lastError;
}

TEST_F(SnmpTrapDatagramTest, CommunityMessagesAndTheirRefusals) {
  const VarBind upTime{.oid = Oid(".1.3.6.1.2.1.1.3.0"), .tag = kTagTimeTicks, .uintValue = 4242};
  const VarBind trapOid{
      .oid = Oid(".1.3.6.1.6.3.1.1.4.1.0"), .tag = kTagObjectId, .str = ".1.3.6.1.6.3.1.1.5.4"};
  const VarBind other{.oid = Oid(".1.3.6.1.2.1.2.2.1.8.3"), .tag = kTagInteger, .intValue = 1};
  Bytes v1InV2c = EncodeCommunityMessage(kVersion2c, "public", {});
  {
    // A version 1 Trap-PDU inside a version 2c message: enterprise, agent 10.0.0.9, linkUp.
    Bytes pdu;
    Bytes content;
    AppendElement(content, kTagObjectId, EncodeOID(Oid(".1.3.6.1.4.1.99")));
    const Bytes agent = {10, 0, 0, 9};
    AppendElement(content, kTagIpAddress, agent);
    AppendElement(content, kTagInteger, EncodeInteger(3));
    AppendElement(content, kTagInteger, EncodeInteger(0));
    AppendElement(content, kTagTimeTicks, EncodeUnsigned(55));
    AppendElement(content, kTagSequence, {});
    AppendElement(pdu, kTrapV1, content);
    v1InV2c = EncodeCommunityMessage(kVersion2c, "public", pdu);
  }
  Bytes badVersion = V2(kTrapV2, "public", {});
  Bytes version2 = V2(kTrapV2, "public", {}, 2);
  struct Case {
    std::string name;
    Bytes datagram;
    std::string rejected;
  };
  const Case cases[] = {
      {"v2c trap", V2(kTrapV2, "public", {upTime, trapOid, other}), ""},
      {"v1 trap in a v2c message", v1InV2c, ""},
      {"upTime as the fourth binding", V2(kTrapV2, "public", {other, other, trapOid, upTime}), ""},
      {"capital P", V2(kTrapV2, "Public", {}), "community not accepted"},
      {"GetRequest", V2(kGetRequest, "public", {}), "unexpected PDU type 0xA0 on the trap port"},
      {"version 2", version2, "unknown SNMP version"},
      {"version 0xFF", V2(kTrapV2, "public", {}, 0xFF), "unknown SNMP version"},
      {"empty", {}, "malformed datagram"},
      {"no version", {0x30, 0x00}, "malformed version field"},
  };
  Receiver r({.communities = {"public"}});
  std::int64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TrapStats before = r->Stats();
    Send(r, c.datagram);
    ASSERT_TRUE(r.Handled(++n));
    const TrapStats after = r->Stats();
    if (c.rejected.empty()) {
      EXPECT_EQ(after.received, before.received + 1) << after.lastError;
      EXPECT_EQ(after.lastError, before.lastError) << "an accepted trap leaves the last error";
    } else {
      EXPECT_EQ(after.lastError, c.rejected);
    }
  }
  const std::vector<Trap> got = r->Recent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].upTime, 4242u);
  EXPECT_EQ(got[0].trapOid, ".1.3.6.1.6.3.1.1.5.4");
  EXPECT_EQ(got[1].version, "v2c");
  EXPECT_EQ(got[1].enterprise, ".1.3.6.1.4.1.99");
  EXPECT_EQ(got[1].agentAddress, "10.0.0.9");
  EXPECT_EQ(got[1].genericTrapName, "linkUp");
  EXPECT_EQ(got[1].upTime, 55u);
  EXPECT_EQ(got[2].upTime, 0u);
  EXPECT_EQ(got[2].varBinds.size(), 4u);
}

TEST_F(SnmpTrapDatagramTest, KeepsTheLastBufferSizeNotifications) {
  Receiver r({.bufferSize = 3});
  for (int i = 0; i < 4; ++i) {
    VarBind n{.oid = Oid(".1.3.6.1.4.1.99.1"), .tag = kTagInteger, .intValue = i};
    Send(r, V2(kTrapV2, "public", {n}));
    ASSERT_TRUE(r.Handled(i + 1));
  }
  const std::vector<Trap> got = r->Recent();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.front().varBinds[0].intValue, 1);
  EXPECT_EQ(r->Stats().received, 4);
}

TEST(SnmpTrapListenTest, BindFailuresNameWhatToChange) {
  auto holder = platform::UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(holder);
  const std::string taken = holder->LocalAddress();
  auto plain = TrapListener::Listen({.enabled = true, .listen = taken}, {});
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Message().starts_with("snmp: binding " + taken + ": "))
      << plain.error().Message();
  EXPECT_EQ(plain.error().Message().find("privileged"), std::string::npos);

  // A low port: taken by a holder where this test may bind it, refused by the system otherwise.
  auto low = platform::UdpSocket::Listen(base::Context(), "127.0.0.1:1023");
  auto privileged = TrapListener::Listen({.enabled = true, .listen = "127.0.0.1:1023"}, {});
  ASSERT_FALSE(privileged);
  EXPECT_NE(privileged.error().Message().find(
                "port 1023 is privileged, so run with CAP_NET_BIND_SERVICE (or as root), or set "
                "\"Trap listen port\" to a high port"),
            std::string::npos)
      << privileged.error().Message();

  auto disabled = TrapListener::Listen({.listen = "127.0.0.1:0"}, {});
  EXPECT_EQ(disabled.error().Message(), "snmp: trap reception is disabled");
  auto unresolved = TrapListener::Listen({.enabled = true, .listen = "no-colon"}, {});
  ASSERT_FALSE(unresolved);
  EXPECT_TRUE(
      unresolved.error().Message().starts_with("snmp: resolving trap listen address \"no-colon\""));
}

// Valid notifications mutated with a fixed seed, handed to a receiver that accepts every
// community and the version 3 users: each is accepted, rejected or answered as a discovery
// request, never two of these, never none.
TEST_F(SnmpTrapDatagramTest, MutatedDatagramsAreAcceptedOrRejected) {
  Receiver r({.users = {{"authuser", kAuthUser}, {"trapuser", kTrapUser}},
              .bufferSize = 10,
              .answerInforms = true});
  std::vector<Bytes> seeds = fuzz::SeedCorpus();
  seeds.push_back(V3Trap(10));
  seeds.push_back(V2(kInformRequest, "public",
                     {{.oid = Oid(".1.3.6.1.2.1.1.3.0"), .tag = kTagTimeTicks, .uintValue = 1}}));
  constexpr std::uint8_t kBoundary[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x06, 0x30, 0x7F, 0x80,
                                        0x81, 0x82, 0x84, 0xA4, 0xA6, 0xA7, 0x40, 0x43, 0xFF};
  std::mt19937 rng(20261215);
  constexpr int kInputs = 5000;
  // From the discard port of this machine, where inform answers go unheard.
  platform::UdpPeer from;
  auto* in = reinterpret_cast<sockaddr_in*>(&from.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons(9);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  from.len = sizeof(sockaddr_in);
  for (int i = 0; i < kInputs; ++i) {
    const Bytes input = tarveloquin::testing::MutateSeed(seeds, kBoundary, rng);
    r->Handle(input, from);
  }
  const TrapStats s = r->Stats();
  EXPECT_EQ(s.received + s.rejected + s.discoveries, kInputs);
  EXPECT_GT(s.rejected, 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
