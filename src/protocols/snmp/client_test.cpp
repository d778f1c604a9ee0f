// The client against Debian's snmpd (versions 1, 2c and 3 with MD5, SHA/DES and SHA/AES), against
// Debian's pysnmp with its engine clock moved on as the client's fake clock is, and against agents
// of the test's own for what those never do: stay silent, answer late, send a Report it should not
// be trusted with.
#include "protocols/snmp/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"
#include "protocols/snmp/pysnmp_peer.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "protocols/snmp/source.hpp"
#include "protocols/snmp/v3.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;

OID O(std::string_view text) { return *ParseOID(text); }

const OID kSystem = O(".1.3.6.1.2.1.1");
const OID kSysDescr = O(".1.3.6.1.2.1.1.1.0");
const OID kSysUpTime = O(".1.3.6.1.2.1.1.3.0");
const OID kSysContact = O(".1.3.6.1.2.1.1.4.0");
const OID kMissing = O(".1.3.6.1.2.1.1.99.0");
const OID kUnknownEngineIds = O(".1.3.6.1.6.3.15.1.1.4.0");
const OID kNotInTimeWindows = O(".1.3.6.1.6.3.15.1.1.2.0");

Config Agent(const SnmpdPeer& peer, std::string version, USMConfig usm = {}) {
  const std::string address = peer.Address();
  return {.host = "127.0.0.1",
          .port = std::stoi(address.substr(address.rfind(':') + 1)),
          .version = std::move(version),
          .usm = std::move(usm),
          .timeoutSec = 1,
          .retries = 1};
}

USMConfig User(std::string name, std::string level, std::string auth, std::string priv = "") {
  std::string privPassword = priv.empty() ? "" : "privacy phrase";
  return {.userName = std::move(name),
          .securityLevel = std::move(level),
          .authProtocol = std::move(auth),
          .authPassword = "maplesyrup",
          .privProtocol = std::move(priv),
          .privPassword = std::move(privPassword)};
}

class SnmpClientAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
    ASSERT_TRUE(agent_.Started());
    // The agent may still be starting.
    Client probe(Agent(agent_, "2c"));
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return probe.Get(base::Context(), {kSysUpTime}).has_value(); }, 15s))
        << agent_.Log();
  }

  // snmpd's count of requests that named an engine id it did not know: one per discovery.
  std::uint64_t Discoveries() {
    Client c(Agent(agent_, "2c"));
    auto answer = c.Get(base::Context(), {kUnknownEngineIds});
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer && !answer->varBinds.empty() ? answer->varBinds[0].uintValue : 0;
  }

  testing::TempDir dir_;
  SnmpdPeer agent_{dir_};
};

TEST_F(SnmpClientAgentTest, EveryVersionAndSecurityReadsAndWalks) {
  struct Case {
    std::string name;
    Config cfg;
  };
  const Case cases[] = {
      {"v1", Agent(agent_, "1")},
      {"v2c", Agent(agent_, "2c")},
      {"v3 MD5", Agent(agent_, "3", User("md5user", "authNoPriv", "MD5"))},
      {"v3 SHA DES", Agent(agent_, "3", User("desuser", "authPriv", "SHA", "DES"))},
      {"v3 SHA AES", Agent(agent_, "3", User("aesuser", "authPriv", "SHA", "AES"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(c.cfg);
    const base::Context ctx;

    auto get = client.Get(ctx, {kSysUpTime});
    ASSERT_TRUE(get) << get.error().Message();
    ASSERT_EQ(get->varBinds.size(), 1u);
    EXPECT_EQ(get->varBinds[0].type, "timeticks");
    EXPECT_FALSE(get->status);

    auto next = client.GetNext(ctx, {kSystem});
    ASSERT_TRUE(next) << next.error().Message();
    ASSERT_EQ(next->varBinds.size(), 1u);
    EXPECT_EQ(next->varBinds[0].oid, kSysDescr);
    auto descr = ValueOf(next->varBinds[0]);
    ASSERT_TRUE(descr && descr->Text());
    EXPECT_EQ(*descr->Text(), next->varBinds[0].str);

    WalkResult walk = client.Walk(ctx, kSystem, 0);
    EXPECT_FALSE(walk.error) << walk.error->Message();
    ASSERT_GE(walk.varBinds.size(), 7u);
    for (std::size_t i = 0; i < walk.varBinds.size(); ++i) {
      EXPECT_TRUE(walk.varBinds[i].oid.HasPrefix(kSystem));
      if (i > 0) {
        EXPECT_GT(walk.varBinds[i].oid, walk.varBinds[i - 1].oid);
      }
    }
    WalkResult three = client.Walk(ctx, kSystem, 3);
    EXPECT_FALSE(three.error);
    EXPECT_EQ(three.varBinds.size(), 3u);

    auto bulk = client.GetBulk(ctx, {kSystem}, 0, 5);
    auto missing = client.Get(ctx, {kMissing});
    ASSERT_TRUE(missing) << missing.error().Message();
    if (client.GetVersion() == Version::kV1) {
      // Version 1 has no exception values: the agent answers noSuchName.
      ASSERT_FALSE(bulk);
      EXPECT_EQ(bulk.error().Message(),
                "snmp: GetBulk requires v2c or v3; this client is configured for v1");
      ASSERT_TRUE(missing->status);
      EXPECT_EQ(missing->status->status, 2);
      EXPECT_EQ(missing->status->oid, kMissing);
      EXPECT_EQ(ToError(*missing->status).Message(),
                "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)");
    } else {
      ASSERT_TRUE(bulk) << bulk.error().Message();
      EXPECT_EQ(bulk->varBinds.size(), 5u);
      EXPECT_FALSE(missing->status);
      ASSERT_EQ(missing->varBinds.size(), 1u);
      EXPECT_EQ(ValueOf(missing->varBinds[0]).error().Message(), "snmp: noSuchObject");
    }
  }
}

TEST_F(SnmpClientAgentTest, SetWritesAndReadsBack) {
  Client writer(Agent(agent_, "2c"));
  Config rw = Agent(agent_, "2c");
  rw.community = "private";
  Client setter(rw);
  VarBind contact{.oid = kSysContact, .tag = kTagOctetString, .bytes = {}, .str = ""};
  const std::string text = "control room, ext. 4411";
  contact.bytes.assign(text.begin(), text.end());
  auto set = setter.Set(base::Context(), {contact});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_FALSE(set->status) << ToError(*set->status).Message();
  auto back = writer.Get(base::Context(), {kSysContact});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->varBinds.at(0).str, text);

  // The reading community may not write: the agent refuses with an error status.
  auto refused = writer.Set(base::Context(), {contact});
  ASSERT_TRUE(refused) << refused.error().Message();
  ASSERT_TRUE(refused->status);
  EXPECT_NE(refused->status->status, 0);

  auto none = setter.Set(base::Context(), {});
  EXPECT_EQ(none.error().Message(), "snmp: no varbinds to set");
}

TEST_F(SnmpClientAgentTest, Version3DiscoversOnceAndReportsRefusals) {
  const std::uint64_t before = Discoveries();
  Client client(Agent(agent_, "3", User("aesuser", "authPriv", "SHA", "AES")));
  for (int i = 0; i < 3; ++i) {
    auto get = client.Get(base::Context(), {kSysUpTime});
    ASSERT_TRUE(get) << get.error().Message();
  }
  EXPECT_EQ(Discoveries(), before + 1);
  EXPECT_FALSE(client.Engine().id.empty());
  EXPECT_GT(client.Engine().boots, 0);

  struct Refusal {
    USMConfig user;
    std::string want;
  };
  USMConfig wrong = User("md5user", "authNoPriv", "MD5");
  wrong.authPassword = "not the pass phrase";
  const Refusal refusals[] = {
      {User("nosuchuser", "authNoPriv", "SHA"), "snmp: agent reported unknown user name"},
      {wrong, "snmp: agent reported wrong digest (authentication failed — check authPassword)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.want);
    Client c(Agent(agent_, "3", r.user));
    auto get = c.Get(base::Context(), {kSysUpTime});
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().Message(), r.want);
    EXPECT_TRUE(base::Is(get.error(), kAgentReport));
  }

  // A pass phrase under eight octets never leaves the client.
  USMConfig shortPhrase = User("md5user", "authNoPriv", "MD5");
  shortPhrase.authPassword = "short";
  Client weak(Agent(agent_, "3", shortPhrase));
  auto get = weak.Get(base::Context(), {kSysUpTime});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message().find("short"), std::string::npos);
}

// An agent restarted with a new engine id knows neither the old id nor the keys localized to it:
// every user's next request is refused with usmStatsUnknownEngineIDs, and the client discovers the
// new engine and reads at once, without a restart of its own.
TEST(SnmpClientSnmpdTest, AnAgentRestartedAsAnotherEngineIsDiscoveredAgain) {
  ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
  testing::TempDir dir;
  std::optional<SnmpdPeer> agent;
  auto start = [&](int port, const std::string& engineId) {
    agent.emplace(dir, SnmpdPeer::Options{.port = port, .engineId = engineId});
    ASSERT_TRUE(agent->Started());
    Client probe(Agent(*agent, "2c"));
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return probe.Get(base::Context(), {kSysUpTime}).has_value(); }, 15s))
        << agent->Log();
  };
  start(0, "first-engine");
  const int port = agent->Port();
  const USMConfig users[] = {User("md5user", "authNoPriv", "MD5"),
                             User("desuser", "authPriv", "SHA", "DES"),
                             User("aesuser", "authPriv", "SHA", "AES")};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<Bytes> firstIds;
  for (const USMConfig& u : users) {
    clients.push_back(std::make_unique<Client>(Agent(*agent, "3", u)));
    auto get = clients.back()->Get(base::Context(), {kSysUpTime});
    ASSERT_TRUE(get) << u.userName << ": " << get.error().Message();
    firstIds.push_back(clients.back()->Engine().id);
  }

  agent.reset();
  start(port, "second-engine");
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(users[i].userName);
    auto get = clients[i]->Get(base::Context(), {kSysUpTime});
    ASSERT_TRUE(get) << get.error().Message() << "\n" << agent->Log();
    EXPECT_EQ(get->varBinds.at(0).type, "timeticks");
    EXPECT_FALSE(clients[i]->Engine().id.empty());
    EXPECT_NE(clients[i]->Engine().id, firstIds[i]);
  }
}

// pysnmp checks the time every authenticated request carries against its own engine clock, with
// 150 s of slack either way. The test moves that clock on, and the client's fake clock with it.
class SnmpClientPysnmpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.Started()) << agent_.Stderr(); }

  Config For(std::string version, USMConfig usm = {}) {
    return {.host = "127.0.0.1",
            .port = agent_.Port(),
            .version = std::move(version),
            .usm = std::move(usm),
            .timeoutSec = 2,
            .retries = 1,
            .clock = &clock_};
  }

  // The agent's count of requests refused as outside its time window.
  std::uint64_t NotInTimeWindows() {
    Client c(For("2c"));
    auto answer = c.Get(base::Context(), {kNotInTimeWindows});
    EXPECT_TRUE(answer) << answer.error().Message();
    return answer && !answer->varBinds.empty() ? answer->varBinds[0].uintValue : 0;
  }

  testing::TempDir dir_;
  PysnmpAgent agent_{dir_};
  base::FakeClock clock_;
};

TEST_F(SnmpClientPysnmpTest, Version3ReadsFollowTheAgentsClockForTenMinutes) {
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(std::make_unique<Client>(For("3", User("md5user", "authNoPriv", "MD5"))));
  clients.push_back(std::make_unique<Client>(For("3", User("desuser", "authPriv", "SHA", "DES"))));
  clients.push_back(std::make_unique<Client>(For("3", User("aesuser", "authPriv", "SHA", "AES"))));
  // 20 polls 30 s apart: the time learnt at discovery falls out of the window after 150 s.
  for (int poll = 0; poll <= 20; ++poll) {
    SCOPED_TRACE(fmt::format("after {}s", poll * 30));
    if (poll > 0) {
      ASSERT_TRUE(agent_.Advance(30s, clock_));
    }
    for (auto& client : clients) {
      SCOPED_TRACE(client->GetConfig().usm.userName);
      auto get = client->Get(base::Context(), {kSysUpTime});
      ASSERT_TRUE(get) << get.error().Message();
      EXPECT_EQ(get->varBinds.at(0).type, "timeticks");
    }
  }
  EXPECT_EQ(NotInTimeWindows(), 0u) << "every request's time fell inside the agent's window";
}

TEST_F(SnmpClientPysnmpTest, NotInTimeWindowReportResendsOnceWithTheAgentsTime) {
  Client client(For("3", User("aesuser", "authPriv", "SHA", "AES")));
  ASSERT_TRUE(client.Get(base::Context(), {kSysUpTime}));
  const EngineCache::Engine discovered = client.Engine();

  // The agent's clock runs ten minutes ahead of ours: its authenticated Report gives its boots
  // and time, and the request goes out again with them.
  ASSERT_TRUE(agent_.AdvanceAgent(10min));
  auto get = client.Get(base::Context(), {kSysUpTime});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(NotInTimeWindows(), 1u);
  EXPECT_EQ(client.Engine().boots, discovered.boots);
  EXPECT_GE(client.Engine().time, discovered.time + 600);

  // From then on the estimate holds without another Report.
  ASSERT_TRUE(agent_.Advance(5min, clock_));
  ASSERT_TRUE(client.Get(base::Context(), {kSysUpTime}));
  EXPECT_EQ(NotInTimeWindows(), 1u);
}

// pysnmp restarted as another engine drops requests naming the old engine id unanswered, with no
// Report: the request that gets no answer has the next one discover the engine again.
TEST_F(SnmpClientPysnmpTest, SilenceWithACachedEngineDiscoversItAgain) {
  Client client(For("3", User("aesuser", "authPriv", "SHA", "AES")));
  ASSERT_TRUE(client.Get(base::Context(), {kSysUpTime}));
  const Bytes first = client.Engine().id;
  const int port = agent_.Port();
  std::optional<PysnmpAgent> again;
  agent_.Stop();
  again.emplace(dir_, port);
  ASSERT_TRUE(again->Started()) << again->Stderr();

  auto lost = client.Get(base::Context(), {kSysUpTime});
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), kNoReply)) << lost.error().Message();
  auto get = client.Get(base::Context(), {kSysUpTime});
  ASSERT_TRUE(get) << get.error().Message();
  EXPECT_EQ(get->varBinds.at(0).type, "timeticks");
  EXPECT_NE(client.Engine().id, first);
}

// An agent of the test's own: a bound socket whose task answers each datagram with what
// `answer` gives (nothing, or several datagrams), counting what it received.
class FakeAgent {
 public:
  using Answer = std::function<std::vector<Bytes>(ByteView request)>;

  explicit FakeAgent(Answer answer) : answer_(std::move(answer)) {
    auto sock = platform::UdpSocket::Listen(base::Context(), "127.0.0.1:0");
    EXPECT_TRUE(sock);
    sock_ = std::move(*sock);
    const std::string local = sock_.LocalAddress();
    port_ = std::stoi(local.substr(local.rfind(':') + 1));
    task_.emplace("fake snmp agent", [this](const base::Context& ctx) { Serve(ctx); });
  }
  ~FakeAgent() { task_.reset(); }

  Config For(std::string version, std::int64_t timeoutSec, std::int64_t retries) const {
    return {.host = "127.0.0.1",
            .port = port_,
            .version = std::move(version),
            .timeoutSec = timeoutSec,
            .retries = retries};
  }
  int Received() const { return received_.load(); }

 private:
  void Serve(const base::Context& ctx) {
    Bytes buf(65535);
    for (;;) {
      platform::UdpPeer from;
      auto n = sock_.ReceiveFrom(ctx, buf, platform::kNoWaitDeadline, from);
      if (!n) return;
      received_++;
      for (const Bytes& out : answer_(ByteView(buf.data(), *n))) (void)sock_.SendTo(out, from);
    }
  }

  Answer answer_;
  platform::UdpSocket sock_;
  int port_ = 0;
  std::atomic<int> received_{0};
  std::optional<base::Task> task_;
};

TEST(SnmpClientTest, SilentAgentGetsRetriesPlusOneDatagrams) {
  FakeAgent agent([](ByteView) { return std::vector<Bytes>{}; });
  Client client(agent.For("2c", 1, 1));
  const auto start = std::chrono::steady_clock::now();
  auto get = client.Get(base::Context(), {kSysUpTime});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(),
            fmt::format("snmp: no reply from 127.0.0.1:{} within 1s", agent.For("", 0, 0).port));
  // Silence is a time-out to the fault rules: a silent agent is backed off, its tags BAD.
  EXPECT_TRUE(base::IsTimeout(get.error()));
  EXPECT_TRUE(base::Is(get.error(), kNoReply));
  EXPECT_GE(took, 2s);
  EXPECT_TRUE(testing::WaitUntil([&] { return agent.Received() == 2; }, 5s));

  // The caller's deadline before the attempts are over: the silence, with how long it lasted.
  auto cut = client.Get(base::Context().WithTimeout(1500ms), {kSysUpTime});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Message().starts_with(
      fmt::format("snmp: no reply from 127.0.0.1:{} within 1.", agent.For("", 0, 0).port)))
      << cut.error().Message();
  EXPECT_TRUE(cut.error().Message().ends_with("s (the time allowed ran out)"))
      << cut.error().Message();
  EXPECT_TRUE(base::Is(cut.error(), kNoReply) && base::IsTimeout(cut.error()));

  // A configured zero still gives three attempts.
  FakeAgent zero([](ByteView) { return std::vector<Bytes>{}; });
  Client defaults(zero.For("2c", 1, 0));
  EXPECT_FALSE(defaults.Get(base::Context(), {kSysUpTime}));
  EXPECT_TRUE(testing::WaitUntil([&] { return zero.Received() == 3; }, 5s));
}

TEST(SnmpClientTest, ClosedPortSaysTheAgentRefused) {
  const int port = testing::FreePort();
  ASSERT_GT(port, 0);
  for (const std::string version : {"2c", "3"}) {
    SCOPED_TRACE(version);
    Config cfg{.host = "127.0.0.1", .port = port, .version = version, .timeoutSec = 2};
    if (version == "3") cfg.usm = User("md5user", "authNoPriv", "MD5");
    Client client(cfg);
    const auto start = std::chrono::steady_clock::now();
    auto get = client.Get(base::Context(), {kSysUpTime});
    ASSERT_FALSE(get);
    EXPECT_NE(get.error().Message().find(fmt::format(
                  "snmp: 127.0.0.1:{} refused the request (no SNMP agent listens on that UDP port)",
                  port)),
              std::string::npos)
        << get.error().Message();
    EXPECT_TRUE(base::Is(get.error(), platform::kConnectionRefused));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a refusal ends the wait at once";
  }
}

TEST(SnmpClientTest, StrayAndLateAnswersAreDropped) {
  FakeAgent agent([](ByteView request) {
    auto msg = DecodeCommunityMessage(request);
    auto pdu = DecodePDU(msg->pdu);
    VarBind late{.oid = kSysUpTime, .tag = kTagInteger, .intValue = 1};
    VarBind right{.oid = kSysUpTime, .tag = kTagInteger, .intValue = 7};
    return std::vector<Bytes>{
        // An answer to an earlier request, then one that is no SNMP reply of ours at all for
        // another id, then the answer.
        EncodeCommunityMessage(1, "public",
                               EncodePDU(kResponse, pdu->requestId - 1, 0, 0, 0, 0, {late})),
        EncodeCommunityMessage(1, "public",
                               EncodePDU(kResponse, pdu->requestId + 9, 0, 0, 0, 0, {late})),
        EncodeCommunityMessage(1, "public",
                               EncodePDU(kResponse, pdu->requestId, 0, 0, 0, 0, {right})),
    };
  });
  Client client(agent.For("2c", 2, 0));
  for (int i = 0; i < 2; ++i) {
    auto get = client.Get(base::Context(), {kSysUpTime});
    ASSERT_TRUE(get) << get.error().Message();
    EXPECT_EQ(get->varBinds.at(0).intValue, 7);
  }
  EXPECT_EQ(agent.Received(), 2);
}

TEST(SnmpClientTest, ErrorStatusNamesTheBindingItPointsAt) {
  struct Case {
    std::int64_t index;
    std::optional<OID> want;
  };
  for (const Case& c : {Case{2, kSysContact}, Case{0, std::nullopt}, Case{3, std::nullopt}}) {
    FakeAgent agent([&](ByteView request) {
      auto pdu = DecodePDU(DecodeCommunityMessage(request)->pdu);
      return std::vector<Bytes>{EncodeCommunityMessage(
          1, "public", EncodePDU(kResponse, pdu->requestId, 2, c.index, 0, 0, pdu->varBinds))};
    });
    Client client(agent.For("2c", 2, 0));
    auto get = client.Get(base::Context(), {kSysUpTime, kSysContact});
    ASSERT_TRUE(get) << get.error().Message();
    EXPECT_EQ(get->varBinds.size(), 2u);
    ASSERT_TRUE(get->status);
    EXPECT_EQ(get->status->oid, c.want) << c.index;
  }
}

// A version 1 agent whose view ends after two names under the root, and a version 2c agent that
// answers every GetBulk with the OID it was asked about.
TEST(SnmpClientTest, WalkEndsAtTheViewsEndAndRefusesNonIncreasingOids) {
  const OID root = O(".1.3.6.1.4.1.99");
  FakeAgent v1([&](ByteView request) {
    auto msg = DecodeCommunityMessage(request);
    auto pdu = DecodePDU(msg->pdu);
    std::vector<VarBind> next = pdu->varBinds;
    next[0].tag = kTagInteger;
    std::int64_t status = 0;
    if (next[0].oid == root) {
      next[0].oid = O(".1.3.6.1.4.1.99.1");
    } else if (next[0].oid == O(".1.3.6.1.4.1.99.1")) {
      next[0].oid = O(".1.3.6.1.4.1.99.2");
    } else {
      status = 2;  // noSuchName: nothing after it
    }
    return std::vector<Bytes>{EncodeCommunityMessage(
        0, "public", EncodePDU(kResponse, pdu->requestId, status, status ? 1 : 0, 0, 0, next))};
  });
  Client c1(v1.For("1", 2, 0));
  WalkResult walk = c1.Walk(base::Context(), root, 0);
  EXPECT_FALSE(walk.error) << walk.error->Message();
  ASSERT_EQ(walk.varBinds.size(), 2u);
  EXPECT_EQ(walk.varBinds[1].oid.String(), ".1.3.6.1.4.1.99.2");

  FakeAgent stuck([&](ByteView request) {
    auto pdu = DecodePDU(DecodeCommunityMessage(request)->pdu);
    std::vector<VarBind> same = {{.oid = O(".1.3.6.1.4.1.99.5"), .tag = kTagInteger},
                                 {.oid = O(".1.3.6.1.4.1.99.5"), .tag = kTagInteger}};
    return std::vector<Bytes>{EncodeCommunityMessage(
        1, "public", EncodePDU(kResponse, pdu->requestId, 0, 0, 0, 0, same))};
  });
  Client c2(stuck.For("2c", 2, 0));
  WalkResult bad = c2.Walk(base::Context(), root, 0);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->Message(),
            "snmp: agent returned a non-increasing OID (.1.3.6.1.4.1.99.5 after "
            ".1.3.6.1.4.1.99.5); stopping the walk");
  ASSERT_EQ(bad.varBinds.size(), 1u);
}

// A Report of engine `engineId` ("E1") answering `request` with the counter `reportOid` and
// `boots`/`time`: unauthenticated, or authenticated for `user` (an authNoPriv user).
Bytes V3Report(ByteView request, const std::string& reportOid, std::int32_t boots,
               std::int32_t time, const std::optional<USMConfig>& user = std::nullopt,
               std::string_view engineId = "E1") {
  auto msg = ParseV3Message(request);
  auto scoped = ParseScopedPDU(msg->data);
  auto pdu = DecodePDU(scoped->pdu);
  const Bytes engine(engineId.begin(), engineId.end());
  VarBind counter{.oid = O(reportOid), .tag = kTagCounter32, .uintValue = 1};
  const USMConfig sender = user.value_or(USMConfig{.securityLevel = "noAuthNoPriv"});
  EngineCache cache;
  const Bytes authKey = user ? cache.KeysFor(engine, *user).auth : Bytes{};
  return *BuildV3Message(
      msg->msgID, kMaxMessageSize, authKey, {}, false, sender,
      {.engineID = engine, .boots = boots, .time = time, .userName = msg->params.userName},
      BuildScopedPDU(engine, "", EncodePDU(kReport, pdu->requestId, 0, 0, 0, 0, {counter})));
}

constexpr std::string_view kNotInTimeWindow = ".1.3.6.1.6.3.15.1.1.2.0";
constexpr std::string_view kUnknownEngine = ".1.3.6.1.6.3.15.1.1.4.0";

// An agent that answers every request with an authenticated notInTimeWindow Report: the client
// resends once with the Report's values, then gives the Report's reason.
TEST(SnmpClientTest, AuthenticatedTimeWindowReportResendsOnlyOnce) {
  const USMConfig user = User("md5user", "authNoPriv", "MD5");
  std::atomic<int> step{0};
  std::mutex mu;
  std::vector<std::int32_t> sentTimes;  // guarded by mu
  FakeAgent agent([&](ByteView request) {
    if (step++ == 0) {
      return std::vector<Bytes>{V3Report(request, std::string(kUnknownEngine), 5, 100)};
    }
    {
      std::lock_guard lock(mu);
      sentTimes.push_back(ParseV3Message(request)->params.time);
    }
    return std::vector<Bytes>{
        V3Report(request, std::string(kNotInTimeWindow), 5, 1000 + step.load(), user)};
  });
  Config cfg = agent.For("3", 2, 0);
  cfg.usm = user;
  base::FakeClock clock;
  cfg.clock = &clock;
  Client client(cfg);

  auto get = client.Get(base::Context(), {kSysUpTime});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(),
            "snmp: agent reported not in time window (the agent's clock and ours disagree)");
  // The client returned on the answer to its last datagram: the agent has seen them all.
  EXPECT_EQ(agent.Received(), 3);
  std::lock_guard lock(mu);
  ASSERT_EQ(sentTimes.size(), 2u);
  EXPECT_EQ(sentTimes[0], 100);
  EXPECT_EQ(sentTimes[1], 1002) << "the resend carries the Report's time";
  EXPECT_EQ(client.Engine().time, 1003);
}

TEST(SnmpClientTest, UnauthenticatedReportsMoveTheEngineClockOnlyForAnUnknownEngine) {
  std::atomic<int> step{0};
  FakeAgent agent([&](ByteView request) {
    switch (step++) {
      case 0:  // discovery
        return std::vector<Bytes>{V3Report(request, std::string(kUnknownEngine), 5, 100)};
      case 1:  // a spoofed time-window report: the clock must not move
        return std::vector<Bytes>{V3Report(request, std::string(kNotInTimeWindow), 1, 1)};
      case 2:  // an unknown engine: the clock moves, forward only
        return std::vector<Bytes>{V3Report(request, std::string(kUnknownEngine), 6, 7)};
      default:
        return std::vector<Bytes>{V3Report(request, std::string(kUnknownEngine), 2, 900)};
    }
  });
  Config cfg = agent.For("3", 2, 0);
  cfg.usm = User("md5user", "authNoPriv", "MD5");
  Client client(cfg);

  auto first = client.Get(base::Context(), {kSysUpTime});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "snmp: agent reported not in time window (the agent's clock and ours disagree)");
  EXPECT_EQ(client.Engine().boots, 5);
  EXPECT_EQ(client.Engine().time, 100);

  EXPECT_FALSE(client.Get(base::Context(), {kSysUpTime}));
  EXPECT_EQ(client.Engine().boots, 6);
  EXPECT_EQ(client.Engine().time, 7);

  EXPECT_FALSE(client.Get(base::Context(), {kSysUpTime}));
  EXPECT_EQ(client.Engine().boots, 6) << "boots never go back";
  EXPECT_EQ(agent.Received(), 4) << "one discovery, then one datagram per request";
}

// An agent that names another engine in its unknown-engine Report was restarted as a new engine:
// the client discovers it again and sends the request once more, once per request, however often
// the agent says so.
TEST(SnmpClientTest, AnotherEnginesUnknownEngineReportRediscoversOncePerRequest) {
  std::atomic<int> step{0};
  std::mutex mu;
  std::vector<std::string> usedEngines;  // guarded by mu
  FakeAgent agent([&](ByteView request) {
    const Bytes used = ParseV3Message(request)->params.engineID;
    {
      std::lock_guard lock(mu);
      usedEngines.emplace_back(used.begin(), used.end());
    }
    // Discovery finds E1; the request then hears of E2, discovery finds E2, the request hears
    // of E3: the agent is another engine every time it is asked.
    const int n = step++;
    const std::string engine = "E" + std::to_string((n + 1) / 2 + 1);
    return std::vector<Bytes>{
        V3Report(request, std::string(kUnknownEngine), 1, 10, std::nullopt, engine)};
  });
  Config cfg = agent.For("3", 2, 0);
  cfg.usm = User("md5user", "authNoPriv", "MD5");
  Client client(cfg);

  auto get = client.Get(base::Context(), {kSysUpTime});
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "snmp: agent reported unknown engine id (discovery required)");
  EXPECT_EQ(agent.Received(), 4) << "discovery, request, discovery again, the request again";
  const Bytes held = client.Engine().id;
  EXPECT_EQ(std::string(held.begin(), held.end()), "E2");
  std::lock_guard lock(mu);
  EXPECT_EQ(usedEngines, (std::vector<std::string>{"", "E1", "", "E2"}));
}

TEST(SnmpClientTest, ConfigurationChecks) {
  struct Case {
    Config cfg;
    std::string want;
  };
  const Case cases[] = {
      {{.host = ""}, "snmp: device needs a \"host\""},
      {{.host = "127.0.0.1", .version = "V2C"}, "snmp: unknown version \"V2C\" (use v1, v2c, v3)"},
      {{.host = "no-such-host.invalid", .version = "2c"}, "snmp: resolving no-such-host.invalid"},
  };
  for (const Case& c : cases) {
    Client client(c.cfg);
    auto get = client.Get(base::Context(), {kSysUpTime});
    ASSERT_FALSE(get) << c.want;
    EXPECT_TRUE(get.error().Message().starts_with(c.want)) << get.error().Message();
  }
  Client noOids({.host = "127.0.0.1"});
  EXPECT_EQ(noOids.Get(base::Context(), {}).error().Message(), "snmp: no OIDs requested");
  EXPECT_EQ(WithDefaults({}).usm.securityLevel, "noAuthNoPriv");
  EXPECT_EQ(WithDefaults({.usm = {.authPassword = "x"}}).usm.securityLevel, "authNoPriv");
  EXPECT_EQ(WithDefaults({.usm = {.authPassword = "x", .privPassword = "y"}}).usm.securityLevel,
            "authPriv");
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
