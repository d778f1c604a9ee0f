// The "snmp" kind end to end: its driver polls Debian's snmpd through the generic poller (tag
// values, exception and error-status texts, a version 3 user whose pass phrases come from the
// credential store), and a device with a trap port takes snmptrap's notifications as samples.
#include "protocols/snmp/source.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/udp.hpp"
#include "protocols/snmp/snmpd_peer.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::map<std::string, tags::Value> last;             // by tag id
  std::map<std::string, std::vector<double>> numbers;  // every good number each tag got, in order

  sources::Emit Fn() {
    return [this](tags::Value v) {
      std::lock_guard lock(mu);
      if (v.quality == tags::kGood && v.value.Double()) {
        numbers[v.tagId].push_back(*v.value.Double());
      }
      last[v.tagId] = std::move(v);
    };
  }
  std::optional<tags::Value> Of(const std::string& tag) {
    std::lock_guard lock(mu);
    auto it = last.find(tag);
    if (it == last.end()) return std::nullopt;
    return it->second;
  }
};

project::Tag Tag(std::string id, std::string device, std::string oid) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(device);
  t.source.path = std::move(oid);
  t.dataType = "float64";
  t.pollIntervalMs = 200;
  return t;
}

project::Device Device(std::string id, const std::string& address, std::string version) {
  project::Device d;
  d.id = std::move(id);
  d.name = d.id;
  d.enabled = true;
  d.protocol = "snmp";
  d.host = "127.0.0.1";
  d.port = std::stoi(address.substr(address.rfind(':') + 1));
  d.version = std::move(version);
  d.limits.timeoutMs = 1000;
  return d;
}

// A variable the agent does not have: its tags' polls give bad values, so every number they get
// came by trap.
constexpr const char* kTrapOid = ".1.3.6.1.4.1.99999.1.0";

std::vector<sources::Configured<DeviceConfig>> Configure(
    const std::vector<project::Device>& devices) {
  std::vector<sources::Configured<DeviceConfig>> out;
  for (const auto& d : devices) out.push_back({d, ConfigOf(d).value()});
  return out;
}

class SnmpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
    ASSERT_TRUE(agent_.Started());
  }
  void TearDown() override {
    if (driver_) driver_->Close();
  }

  void Start(const std::vector<project::Device>& devices, std::vector<project::Tag> tags) {
    project_.devices = project::List<project::Device>(devices);
    project_.tags = project::List<project::Tag>(std::move(tags));
    sources::Deps deps;
    deps.secret = [](std::string_view owner, std::string_view field) -> std::string {
      if (owner != "d3") return "";
      if (field == kAuthPasswordField) return "maplesyrup";
      if (field == kPrivPasswordField) return "privacy phrase";
      return "";
    };
    auto d = NewDriver(project_, Configure(devices), deps);
    ASSERT_TRUE(d) << d.error().Message();
    driver_ = std::move(*d);
    driver_->Start(base::Context(), seen_.Fn());
  }

  // Waits until `tag` got the number `want` as a good value, sending (`send`) before each look: a
  // receiver may still be binding. The next poll may already have replaced it.
  bool AwaitNumber(const std::string& tag, double want, const std::function<void()>& send) {
    return testing::WaitUntil(
        [&] {
          if (send) send();
          return NumbersEqual(tag, want) > 0;
        },
        15s);
  }
  int NumbersEqual(const std::string& tag, double value) {
    std::lock_guard lock(seen_.mu);
    const auto& got = seen_.numbers[tag];
    return static_cast<int>(std::count(got.begin(), got.end(), value));
  }

  // Waits until snmpd answers a Get: it binds its port a moment after it starts.
  bool AgentServes() {
    Client client(ConfigOf(Device("probe", agent_.Address(), "2c")).value().client);
    const OID name = ParseOID("1.3.6.1.2.1.1.5.0").value();
    return testing::WaitUntil([&] { return client.Get(base::Context(), {name}).has_value(); }, 15s);
  }

  // Waits for a GOOD value of `tag`, or for one with the error `error`.
  std::optional<tags::Value> Await(const std::string& tag, std::string_view error = "") {
    std::optional<tags::Value> v;
    testing::WaitUntil(
        [&] {
          v = seen_.Of(tag);
          return v && (error.empty() ? v->quality == tags::kGood : v->error == error);
        },
        15s);
    return v;
  }

  testing::TempDir dir_;
  SnmpdPeer agent_{dir_};
  project::Project project_;
  Seen seen_;
  std::unique_ptr<sources::Driver> driver_;
};

TEST_F(SnmpSourceTest, PollsValuesAndErrorsOfEveryVersion) {
  project::Device v3 = Device("d3", agent_.Address(), "3");
  v3.username = "aesuser";
  v3.securityLevel = "authPriv";
  v3.authProtocol = "SHA";
  v3.privProtocol = "AES";
  // The agent drops every request of an unknown community unanswered.
  project::Device stranger = Device("d4", agent_.Address(), "2c");
  stranger.community = "stranger";
  Start({Device("d1", agent_.Address(), "1"), Device("d2", agent_.Address(), "2c"), v3, stranger},
        {
            Tag("up4", "d4", "1.3.6.1.2.1.1.3.0"),
            Tag("up1", "d1", "1.3.6.1.2.1.1.3.0"),
            Tag("missing1", "d1", "1.3.6.1.2.1.1.99.0"),
            Tag("up2", "d2", ".1.3.6.1.2.1.1.3.0"),
            Tag("descr2", "d2", "1.3.6.1.2.1.1.1.0"),
            Tag("missing2", "d2", "1.3.6.1.2.1.1.99.0"),
            Tag("up3", "d3", "1.3.6.1.2.1.1.3.0"),
        });
  for (const char* tag : {"up1", "up2", "up3"}) {
    auto v = Await(tag);
    ASSERT_TRUE(v) << tag;
    EXPECT_EQ(v->quality, tags::kGood) << tag << " " << v->error;
    EXPECT_TRUE(v->value.Double()) << tag;
  }
  auto descr = Await("descr2");
  ASSERT_TRUE(descr && descr->value.Text());
  EXPECT_FALSE(descr->value.Text()->empty());
  auto v1 = Await("missing1", "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)");
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->quality, tags::kBad) << v1->error;
  auto v2 = Await("missing2", "snmp: noSuchObject");
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->quality, tags::kBad) << v2->error;
  ASSERT_TRUE(Await("up4", "snmp: no reply from " + agent_.Address() + " within 1s"));
  for (const device::Status& s : driver_->Status()) {
    EXPECT_EQ(s.link, agent_.Address()) << s.deviceId;
    // A device whose every read fails is not connected.
    EXPECT_EQ(s.state, s.deviceId == "d4" ? "error" : "connected") << s.deviceId << s.lastError;
  }
}

TEST_F(SnmpSourceTest, TrapsUpdateTheDevicesTagsBesidePolling) {
  const std::string trapPort = std::to_string(testing::FreePort());
  project::Device d = Device("d1", agent_.Address(), "2c");
  d.trapPort = std::stoi(trapPort);
  d.trapCommunity = "traps";
  project::Device quiet = Device("d2", agent_.Address(), "2c");  // no trap port: no socket
  Start({d, quiet}, {Tag("up", "d1", "1.3.6.1.2.1.1.3.0"), Tag("trapped", "d1", kTrapOid + 1),
                     Tag("trappedDot", "d1", kTrapOid)});
  ASSERT_TRUE(Await("up"));

  auto send = [&](std::string community, std::string value) {
    EXPECT_EQ(SnmpTool(dir_, {"snmptrap", "-v", "2c", "-c", community, "127.0.0.1:" + trapPort, "",
                              ".1.3.6.1.6.3.1.1.5.3", kTrapOid, "i", value})
                  .status,
              0);
  };
  ASSERT_TRUE(AwaitNumber("trappedDot", 42, [&] { send("traps", "42"); }));
  EXPECT_TRUE(AwaitNumber("trapped", 42, {})) << "both spellings take it";

  // Another community updates nothing.
  send("public", "41");
  send("traps", "47");
  ASSERT_TRUE(AwaitNumber("trapped", 47, {}));
  EXPECT_EQ(NumbersEqual("trapped", 41), 0) << "the trap with community public was taken";
}

// A version 3 device's receiver takes its user (pass phrases from the credential store) and
// answers nobody else.
TEST_F(SnmpSourceTest, VersionThreeDevicesTakeTrapsOfTheirUser) {
  const std::string trapPort = std::to_string(testing::FreePort());
  project::Device d = Device("d3", agent_.Address(), "3");
  d.username = "aesuser";
  d.securityLevel = "authPriv";
  d.authProtocol = "SHA";
  d.privProtocol = "AES";
  d.trapPort = std::stoi(trapPort);
  Start({d}, {Tag("trapped", "d3", kTrapOid)});
  auto send = [&](std::string privPhrase, std::string value) {
    EXPECT_EQ(SnmpTool(dir_, {"snmptrap",
                              "-v",
                              "3",
                              "-u",
                              "aesuser",
                              "-l",
                              "authPriv",
                              "-a",
                              "SHA",
                              "-A",
                              "maplesyrup",
                              "-x",
                              "AES",
                              "-X",
                              privPhrase,
                              "-e",
                              "0x80001F8880C0FFEE02",
                              "127.0.0.1:" + trapPort,
                              "",
                              ".1.3.6.1.6.3.1.1.5.3",
                              kTrapOid,
                              "i",
                              value})
                  .status,
              0);
  };
  ASSERT_TRUE(AwaitNumber("trapped", 42, [&] { send("privacy phrase", "42"); }));
  // A wrong privacy pass phrase does not decrypt: nothing changes.
  send("wrong privacy phrase", "45");
  send("privacy phrase", "46");
  ASSERT_TRUE(AwaitNumber("trapped", 46, {}));
  EXPECT_EQ(NumbersEqual("trapped", 45), 0) << "the trap that did not decrypt was taken";
}

std::vector<const OID*> Pointers(const std::vector<OID>& oids) {
  std::vector<const OID*> out;
  for (const OID& o : oids) out.push_back(&o);
  return out;
}

// Several tags in one Get of versions 1 and 2c: each tag's result is what a Get of it alone
// gives: version 2c's exceptions per binding, version 1's noSuchName naming one binding (the
// others asked again without it).
TEST_F(SnmpSourceTest, GetsOfSeveralTagsKeepEachTagsOwnResult) {
  ASSERT_TRUE(AgentServes());
  std::vector<OID> oids;
  for (const char* text : {"1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.1.0",
                           "1.3.6.1.2.1.1.5.1", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.98.0"}) {
    oids.push_back(ParseOID(text).value());
  }
  struct Case {
    std::string version;
    std::string missing;  // the error of .1.3.6.1.2.1.1.99.0
  };
  const Case cases[] = {
      {"1", "snmp: agent returned noSuchName at index 1 (.1.3.6.1.2.1.1.99.0)"},
      {"2c", "snmp: noSuchObject"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Client client(ConfigOf(Device("d", agent_.Address(), c.version)).value().client);
    const base::Context ctx;
    auto many = GetValues(ctx, client, Pointers(oids));
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    ASSERT_EQ(many->size(), oids.size());
    for (std::size_t i = 0; i < oids.size(); ++i) {
      SCOPED_TRACE(oids[i].String());
      auto alone = GetValues(ctx, client, std::vector<const OID*>{&oids[i]});
      ASSERT_TRUE(alone.has_value()) << alone.error().Message();
      const auto& want = alone->front();
      const auto& got = (*many)[i];
      ASSERT_EQ(got.has_value(), want.has_value()) << (want ? "" : want.error().Message());
      if (want) {
        ASSERT_TRUE(got->Text() && want->Text());
        EXPECT_EQ(*got->Text(), *want->Text());
      } else {
        EXPECT_EQ(got.error().Message(), want.error().Message());
      }
    }
    EXPECT_EQ((*many)[1].error().Message(), c.missing);
    EXPECT_TRUE((*many)[0].has_value() && (*many)[2].has_value() && (*many)[4].has_value());
  }
}

// Debian's pysnmp as a relay between the client and snmpd that answers with the bindings in the
// reverse order, as a proxy that does not keep the request's order: each OID still gets its own
// value (or exception), as a Get of it alone from snmpd gives it.
TEST_F(SnmpSourceTest, AnAnswerInAnotherOrderIsMatchedByOid) {
  ASSERT_TRUE(AgentServes());
  testing::PeerProcess relay(
      {"/usr/bin/python3",
       (testing::SourceDir() / "src/protocols/snmp/testdata/pysnmp_relay.py").string(), "127.0.0.1",
       std::to_string(agent_.Port())});
  const std::optional<std::string> line = relay.ReadLine();
  ASSERT_TRUE(line && line->starts_with("port ")) << relay.Stderr();
  std::vector<OID> oids;
  for (const char* text : {"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.4.0", "1.3.6.1.2.1.1.99.0",
                           "1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.6.0", "1.3.6.1.2.1.1.2.0"}) {
    oids.push_back(ParseOID(text).value());
  }
  Client direct(ConfigOf(Device("d", agent_.Address(), "2c")).value().client);
  Client relayed(ConfigOf(Device("r", "127.0.0.1:" + line->substr(5), "2c")).value().client);
  const base::Context ctx;
  auto many = GetValues(ctx, relayed, Pointers(oids));
  ASSERT_TRUE(many.has_value()) << many.error().Message() << relay.Stderr();
  ASSERT_EQ(many->size(), oids.size());
  for (std::size_t i = 0; i < oids.size(); ++i) {
    SCOPED_TRACE(oids[i].String());
    auto alone = GetValues(ctx, direct, std::vector<const OID*>{&oids[i]});
    ASSERT_TRUE(alone.has_value()) << alone.error().Message();
    const auto& want = alone->front();
    const auto& got = (*many)[i];
    ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().Message());
    if (want) {
      ASSERT_TRUE(got->Text() && want->Text());
      EXPECT_EQ(*got->Text(), *want->Text());
    } else {
      EXPECT_EQ(got.error().Message(), want.error().Message());
    }
  }
  EXPECT_EQ((*many)[2].error().Message(), "snmp: noSuchObject");
}

// snmpd behind a relay that can play a small agent: a Get of more bindings than it takes is
// answered tooBig, or (playing an agent that does not take several) with only its first binding,
// and a Get that asks for `silentOid` gets no answer. It notes the number of bindings of every
// Get.
class SnmpRelay {
 public:
  SnmpRelay(const std::string& agent, std::size_t maxBindings, bool firstOnly,
            std::string silentOid = "")
      : agent_(agent),
        maxBindings_(maxBindings),
        firstOnly_(firstOnly),
        silentOid_(std::move(silentOid)) {}

  std::uint16_t Port() const { return peer_.Port(); }
  std::vector<std::size_t> Gets() {
    std::lock_guard lock(mu_);
    return gets_;
  }

 private:
  std::vector<testing::PeerBytes> Relay(const testing::PeerBytes& request) {
    auto message = DecodeCommunityMessage(request);
    if (!message) return {};
    auto pdu = DecodePDU(message->pdu);
    if (!pdu) return {};
    {
      std::lock_guard lock(mu_);
      gets_.push_back(pdu->varBinds.size());
    }
    for (const VarBind& vb : pdu->varBinds) {
      if (!silentOid_.empty() && vb.oid.String() == silentOid_) return {};
    }
    if (pdu->varBinds.size() > maxBindings_) {
      return {EncodeCommunityMessage(message->version, message->community,
                                     EncodePDU(kResponse, pdu->requestId, 1, 0, 0, 0, {}))};
    }
    const base::Context ctx = base::Context().WithTimeout(5s);
    auto upstream = platform::UdpSocket::Dial(ctx, agent_);
    if (!upstream || !upstream->Send(request)) return {};
    testing::PeerBytes reply(65536);
    auto got = upstream->Receive(ctx, reply, std::chrono::steady_clock::now() + 5s);
    if (!got) return {};
    reply.resize(*got);
    if (firstOnly_ && pdu->varBinds.size() > 1) {
      auto answer = DecodeCommunityMessage(reply);
      if (!answer) return {};
      auto answered = DecodePDU(answer->pdu);
      if (!answered) return {};
      answered->varBinds.resize(1);
      return {EncodeCommunityMessage(answer->version, answer->community, EncodePDU(*answered))};
    }
    return {reply};
  }

  const std::string agent_;
  const std::size_t maxBindings_;
  const bool firstOnly_;
  const std::string silentOid_;
  std::mutex mu_;
  std::vector<std::size_t> gets_;
  testing::ScriptedUdpPeer peer_{[this](const testing::PeerBytes& r) { return Relay(r); }};
};

// More tags than a Get carries go in Gets of at most kMaxBindings, and an agent that answers
// tooBig teaches the read a smaller size (half the Get refused) until a Get fits, which holds for
// the rest of the read; every value arrives.
TEST_F(SnmpSourceTest, GetsOfManyTagsAreSplit) {
  ASSERT_TRUE(AgentServes());
  SnmpRelay relay(agent_.Address(), 20, false);
  std::vector<OID> oids;
  for (int i = 0; i < 150; ++i) {
    oids.push_back(ParseOID(i % 2 == 0 ? "1.3.6.1.2.1.1.5.0" : "1.3.6.1.2.1.1.99.0").value());
  }
  Client client(
      ConfigOf(Device("d", "127.0.0.1:" + std::to_string(relay.Port()), "2c")).value().client);
  auto many = GetValues(base::Context(), client, Pointers(oids));
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  ASSERT_EQ(many->size(), oids.size());
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (i % 2 == 0) {
      EXPECT_TRUE((*many)[i].has_value()) << i << ": " << (*many)[i].error().Message();
    } else {
      EXPECT_EQ((*many)[i].error().Message(), "snmp: noSuchObject") << i;
    }
  }
  // 64 refused, 32 refused; the rest in Gets of 16.
  EXPECT_EQ(relay.Gets(),
            (std::vector<std::size_t>{64, 32, 16, 16, 16, 16, 16, 16, 16, 16, 16, 6}));
}

// An agent that answers a Get of several with one binding: each round is read one tag per Get
// after it, and after three such rounds the form is given up with one log line; every tag keeps
// its own value or error.
TEST_F(SnmpSourceTest, AnAgentAnsweringOneBindingIsReadOneTagPerGet) {
  ASSERT_TRUE(AgentServes());
  SnmpRelay relay(agent_.Address(), kMaxBindings, true);
  project::Device d = Device("d1", "127.0.0.1:" + std::to_string(relay.Port()), "2c");
  project::Project project;
  project.devices = project::List<project::Device>({d});
  project.tags = project::List<project::Tag>({Tag("name", "d1", "1.3.6.1.2.1.1.5.0"),
                                              Tag("missing", "d1", "1.3.6.1.2.1.1.99.0"),
                                              Tag("up", "d1", "1.3.6.1.2.1.1.3.0")});
  testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  auto driver = NewDriver(project, Configure({d}), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Seen seen;
  (*driver)->Start(base::Context(), seen.Fn());
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto up = seen.Of("up");
    auto missing = seen.Of("missing");
    return up && up->quality == tags::kGood && missing &&
           log.Count("reads of several tags failed") == 1 && (*driver)->Status().at(0).cycles >= 4;
  }));
  (*driver)->Close();
  EXPECT_EQ(seen.Of("missing")->error, "snmp: noSuchObject");
  EXPECT_EQ(log.Count("warning snmp d1: reads of several tags failed 3 times in a row while single "
                      "reads answered (snmp: agent answered 1 bindings to a Get of 3); reading one "
                      "tag per request"),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  const auto gets = relay.Gets();
  EXPECT_EQ(std::count_if(gets.begin(), gets.end(), [](std::size_t n) { return n > 1; }), 3);
}

// snmpd with a variable of 3000 octets: an answer of more than about twenty of them does not fit a
// datagram, and snmpd drops it.
class SnmpBigAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kSnmpd)) << kSnmpd << " is missing (scripts/setup.sh)";
    ASSERT_TRUE(agent_.Started());
    ASSERT_TRUE(testing::WaitUntil([&] { return Gets().has_value(); }, 15s));
  }
  Config ClientConfig(const std::string& address) {
    project::Device d = Device("d", address, "2c");
    d.limits.retries = 1;
    return ConfigOf(d).value().client;
  }
  // The Gets snmpd took so far (snmpInGetRequests).
  std::optional<double> Gets() {
    Client client(ClientConfig(agent_.Address()));
    auto answer = client.Get(base::Context(), {ParseOID("1.3.6.1.2.1.11.15.0").value()});
    if (!answer || answer->status || answer->varBinds.empty()) return std::nullopt;
    auto v = ValueOf(answer->varBinds.front());
    if (!v || !v->Double()) return std::nullopt;
    return *v->Double();
  }

  static constexpr const char* kBig = "1.3.6.1.4.1.8072.1.3.2.3.1.2.3.98.105.103";
  testing::TempDir dir_;
  SnmpdPeer agent_{dir_, "extend big /bin/sh -c \"head -c 3000 /dev/zero | tr '\\\\0' x\"\n"};
};

// An agent that drops an answer too big to send: the Get of every tag gets no answer, so each
// round reads its tags one per Get at once and every value arrives; three such rounds give the Gets
// of several up (logged once), and the rounds no longer wait for a time-out.
TEST_F(SnmpBigAnswerTest, AnAnswerTooBigToSendLeavesEveryValueAndEndsTheWaits) {
  project::Device d = Device("d1", agent_.Address(), "2c");
  d.limits.retries = 1;
  project::Project project;
  project.devices = project::List<project::Device>({d});
  std::vector<project::Tag> tags;
  for (int i = 0; i < 30; ++i) tags.push_back(Tag(fmt::format("big{:02}", i), "d1", kBig));
  tags.push_back(Tag("name", "d1", "1.3.6.1.2.1.1.5.0"));
  project.tags = project::List<project::Tag>(tags);
  testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  auto driver = NewDriver(project, Configure({d}), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Seen seen;
  (*driver)->Start(base::Context(), seen.Fn());
  ASSERT_TRUE(
      testing::WaitUntil([&] { return log.Count("reads of several tags failed") == 1; }, 30s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  const std::uint64_t cycles = (*driver)->Status().at(0).cycles;
  ASSERT_TRUE(testing::WaitUntil([&] { return (*driver)->Status().at(0).cycles >= cycles + 3; }));
  const device::Status status = (*driver)->Status().at(0);
  (*driver)->Close();
  EXPECT_LT(status.cycleMs, 1000) << "a round still waits for a time-out";
  EXPECT_EQ(status.state, "connected") << status.lastError;
  for (const project::Tag& t : tags) {
    auto v = seen.Of(t.tagId);
    ASSERT_TRUE(v) << t.tagId;
    EXPECT_EQ(v->quality, tags::kGood) << t.tagId << " " << v->error;
  }
  EXPECT_EQ(*seen.Of("big07")->value.Text(), std::string(3000, 'x'));
  EXPECT_EQ(log.Count("warning snmp d1: reads of several tags failed 3 times in a row while single "
                      "reads answered (snmp: no reply from " +
                      agent_.Address() + " within 1s); reading one tag per request"),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

TEST(SnmpSourceConfigTest, DeviceSettingsGiveTheClientsSettings) {
  struct Case {
    std::int64_t timeoutMs;
    std::int64_t retries;
    std::int64_t wantSec;
    std::int64_t wantRetries;  // after the client's defaults
  };
  for (const Case& c : {Case{2500, 1, 2, 1}, Case{999, 0, 3, 2}, Case{0, 3, 3, 3}}) {
    project::Device d;
    d.host = "10.0.0.1";
    d.limits.timeoutMs = c.timeoutMs;
    d.limits.retries = c.retries;
    auto cfg = ConfigOf(d);
    ASSERT_TRUE(cfg);
    const Config client = WithDefaults(cfg->client);
    EXPECT_EQ(client.timeoutSec, c.wantSec) << c.timeoutMs;
    EXPECT_EQ(client.retries, c.wantRetries) << c.retries;
    EXPECT_EQ(client.port, 161);
    EXPECT_EQ(client.community, "public");
    EXPECT_EQ(ParseVersion(client.version).value(), Version::kV2c);
  }
  project::Device bad;
  bad.version = "4";
  EXPECT_EQ(ConfigOf(bad).error().Message(), "snmp: unknown version \"4\" (use v1, v2c, v3)");

  // The value a tag gets from each type of binding.
  struct Value {
    VarBind vb;
    std::string want;
  };
  const Value values[] = {
      {{.tag = kTagCounter32, .uintValue = 4294967295u}, "4294967295"},
      {{.tag = kTagCounter64, .uintValue = 18446744073709551615u}, "18446744073709551615"},
      {{.tag = kTagCounter64, .uintValue = 7}, "7"},
      {{.tag = kTagInteger, .intValue = -5}, "-5"},
      {{.tag = kTagOctetString, .str = "UPS 3000"}, "UPS 3000"},
      {{.tag = kTagIpAddress, .bytes = {10, 1, 2, 3}, .str = "10.1.2.3"}, "10.1.2.3"},
      {{.tag = kTagNull}, "null"},
      {{.tag = kTagNoSuchInstance}, "error: snmp: noSuchInstance"},
  };
  for (const Value& v : values) {
    VarBind vb = v.vb;
    vb.type = ValueTypeName(vb.tag);
    auto got = ValueOf(vb);
    std::string text = !got            ? "error: " + got.error().Message()
                       : got->Double() ? fmt::format("{:.0f}", *got->Double())
                       : got->Int() != nullptr || got->Uint() != nullptr ? tags::FormatValue(*got)
                       : got->Text()                                     ? *got->Text()
                                                                         : "?";
    EXPECT_EQ(text, v.want);
  }
  // A path that is no OID fails the build of the driver.
  project::Project p;
  project::Device d;
  d.id = "d1";
  d.host = "127.0.0.1";
  d.enabled = true;
  p.tags = project::List<project::Tag>({Tag("t", "d1", "not.an.oid")});
  auto driver = NewDriver(p, Configure({d}), {});
  ASSERT_FALSE(driver);
  EXPECT_NE(driver.error().Message().find("not.an.oid"), std::string::npos);
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
