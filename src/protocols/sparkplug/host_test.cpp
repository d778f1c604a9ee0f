// The host application: its settings, the written values' types, and against mosquitto its STATE
// messages, commands and rebirth requests.
#include "protocols/sparkplug/host.hpp"

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "protocols/mqtt/client.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "protocols/sparkplug/codec.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;

TEST(SparkplugHostConfig, DefaultsFillOnlyWhatIsEmpty) {
  Config plain = WithDefaults({});
  EXPECT_EQ(plain.broker, "tcp://127.0.0.1:1883");
  EXPECT_EQ(plain.timeout, std::chrono::seconds(10));
  EXPECT_EQ(plain.rebirthEvery, std::chrono::seconds(5));
  EXPECT_EQ(plain.reconnectInterval, std::chrono::seconds(1));
  EXPECT_EQ(plain.maxBackoff, std::chrono::seconds(60));
  EXPECT_EQ(plain.limits.prefix, "sparkplug: ");
  EXPECT_EQ(WithDefaults({.name = "Line 4"}).limits.prefix, "sparkplug Line 4: ");
  EXPECT_TRUE(plain.clientId.starts_with("sparkplug-host-"));
  EXPECT_TRUE(plain.clientId.ends_with("-" + std::to_string(::getpid())));
  EXPECT_EQ(WithDefaults({.tls = true}).broker, "ssl://127.0.0.1:8883");
  EXPECT_EQ(WithDefaults({.host = "b", .port = 1999}).broker, "tcp://b:1999");
  Config given = WithDefaults({.broker = "tcp://x:1",
                               .host = "y",
                               .port = 2,
                               .tls = true,
                               .clientId = "me",
                               .timeout = std::chrono::seconds(3)});
  EXPECT_EQ(given.broker, "tcp://x:1");
  EXPECT_EQ(given.clientId, "me");
  EXPECT_EQ(given.timeout, std::chrono::seconds(3));
  EXPECT_EQ(StateJson(true, base::Time::FromUnixMilli(1'700'000'000'123)),
            R"({"online":true,"timestamp":1700000000123})");
}

TEST(SparkplugHostConfig, WrittenValuesMustFitTheMetricsType) {
  struct Case {
    DataType type;
    Value in;
    std::optional<Value> out;  // nothing: refused
  };
  const std::vector<Case> cases = {
      {DataType::kBoolean, true, true},
      {DataType::kBoolean, 1.0, true},
      {DataType::kBoolean, std::int64_t{0}, false},
      {DataType::kBoolean, -2.5, true},
      {DataType::kBoolean, "true", true},
      {DataType::kBoolean, "0", false},
      {DataType::kBoolean, "yes", std::nullopt},
      {DataType::kInt32, 42.0, std::int64_t{42}},
      {DataType::kInt32, 2.5, std::nullopt},
      {DataType::kInt32, 2147483648.0, std::nullopt},
      {DataType::kInt32, -2147483648.0, std::int64_t{-2147483648}},
      {DataType::kInt8, std::int64_t{-129}, std::nullopt},
      {DataType::kUInt8, std::int64_t{-1}, std::nullopt},
      {DataType::kUInt16, std::uint64_t{65535}, std::uint64_t{65535}},
      {DataType::kUInt64, 1e19, std::uint64_t{10000000000000000000u}},
      {DataType::kInt64, 1e19, std::nullopt},
      {DataType::kInt64, true, std::nullopt},
      {DataType::kInt16, "5", std::nullopt},
      {DataType::kDouble, std::int64_t{3}, 3.0},
      {DataType::kFloat, 1.5, 1.5f},
      {DataType::kFloat, 1e300, std::nullopt},
      {DataType::kDouble, "3", std::nullopt},
      {DataType::kString, "on", "on"},
      {DataType::kString, 1.0, "1"},
      {DataType::kString, false, "false"},
      {DataType::kString, Bytes{1}, std::nullopt},
      // Values the message could not carry are refused, not sent as zero or empty.
      {DataType::kDateTime, "2026-03-01T08:15:30.25Z", TimeFromUnixMillis(1'772'352'930'250)},
      {DataType::kDateTime, std::int64_t{1'772'352'930'250}, TimeFromUnixMillis(1'772'352'930'250)},
      {DataType::kDateTime, "tomorrow", std::nullopt},
      {DataType::kDateTime, true, std::nullopt},
      {DataType::kBytes, "01ab", Bytes{0x01, 0xAB}},
      {DataType::kBytes, "01a", std::nullopt},
      {DataType::kBytes, "zz", std::nullopt},
      {DataType::kBytes, 5.0, std::nullopt},
      {DataType::kUuid, TimeFromUnixMillis(0), std::nullopt},
      {DataType::kDataSet, "x", std::nullopt},
      {DataType::kTemplate, 1.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.type) + " " + Describe(c.in));
    Metric m{.name = "Speed", .type = c.type, .value = c.in};
    auto st = FitToType(m);
    if (c.out) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(m.value, *c.out);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(),
                "sparkplug: Speed needs " + String(c.type) + ", not " + Describe(c.in));
    }
  }
}

// An MQTT client of the test's own on the broker: publishes what an edge node would and keeps
// every message it receives.
class TestPeer {
 public:
  TestPeer(int port, const std::string& filter) {
    auto c = mqtt::Client::Make(
        {.serverUri = "tcp://127.0.0.1:" + std::to_string(port), .clientId = "peer"},
        {.onMessage =
             [this](const mqtt::IncomingMessage& m) {
               std::lock_guard lock(mu_);
               got_.push_back(m);
             }},
        {});
    EXPECT_TRUE(c);
    client_ = std::move(*c);
    EXPECT_TRUE(client_->ConnectNow(std::chrono::seconds(8)));
    EXPECT_TRUE(client_->Subscribe(filter, 1, std::chrono::seconds(8)));
  }
  void Send(const Topic& topic, const Payload& payload) {
    Bytes b = Encode(payload);
    ASSERT_TRUE(client_->Publish(
        topic.String(), std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), 1,
        false, std::chrono::seconds(8)));
  }
  // The received messages on `topic`.
  std::vector<mqtt::IncomingMessage> On(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<mqtt::IncomingMessage> out;
    for (const auto& m : got_) {
      if (m.topic == topic) out.push_back(m);
    }
    return out;
  }
  Payload Last(const std::string& topic) {
    auto list = On(topic);
    EXPECT_FALSE(list.empty());
    if (list.empty()) return {};
    const std::string& p = list.back().payload;
    auto decoded = Decode(ByteView(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : Payload{};
  }

 private:
  std::mutex mu_;
  std::vector<mqtt::IncomingMessage> got_;  // guarded by mu_
  std::unique_ptr<mqtt::Client> client_;
};

Metric Spm(std::string name, DataType type, Value value) {
  return Metric{.name = std::move(name), .type = type, .value = std::move(value)};
}

TEST(SparkplugHost, StateMessagesAreRetainedAndShareTheWillsTime) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  mqtt::testing::Subscriber sub(broker.Port(), "spBv1.0/STATE/#");
  ASSERT_TRUE(sub.Ready());

  base::FakeClock clock(base::Time::FromUnixMilli(1'767'225'600'250));
  const std::string online = R"(spBv1.0/STATE/h1|1|0|{"online":true,"timestamp":1767225600250})";
  Host host({.port = broker.Port(), .clientId = "host-1", .hostId = "h1"}, {}, clock);
  ASSERT_TRUE(host.Connect());
  EXPECT_EQ(sub.Next().value_or(""), online);
  clock.Advance(std::chrono::seconds(1));

  // A second connection with the host's client id takes the session over: the broker publishes
  // the host's will, and the host, reconnecting, its online STATE again, both with the time its
  // Connect began.
  auto taker = mqtt::Client::Make(
      {.serverUri = "tcp://127.0.0.1:" + std::to_string(broker.Port()), .clientId = "host-1"}, {},
      {});
  ASSERT_TRUE(taker);
  ASSERT_TRUE((*taker)->ConnectNow(std::chrono::seconds(8)));
  EXPECT_EQ(sub.Next().value_or(""),
            R"(spBv1.0/STATE/h1|1|0|{"online":false,"timestamp":1767225600250})");
  ASSERT_TRUE(WaitUntil([&] { return !host.Connected(); }));
  // A connection lost that soon counts as a failed attempt: the host reconnects only once its
  // wait (1 s on its clock) has passed, rather than taking the session back at once.
  bool back = false;
  for (int i = 0; i < 10 && !back; ++i) {
    clock.Advance(std::chrono::seconds(1));
    back = WaitUntil([&] { return host.Connected(); }, std::chrono::seconds(2));
  }
  ASSERT_TRUE(back);
  EXPECT_EQ(sub.Next().value_or(""), online);

  host.Close();
  const std::string offline =
      fmt::format(R"({{"online":false,"timestamp":{}}})", clock.Now().UnixMilli());
  EXPECT_EQ(sub.Next().value_or(""), "spBv1.0/STATE/h1|1|0|" + offline);
  host.Close();
  mqtt::testing::Subscriber late(broker.Port(), "spBv1.0/STATE/#");
  ASSERT_TRUE(late.Ready());
  EXPECT_EQ(late.Next().value_or(""), "spBv1.0/STATE/h1|1|1|" + offline);
}

// The host says when it loses its broker and when it has it again: its tags going DISCONNECTED do
// not tell a lost broker from silent nodes.
TEST(SparkplugHost, SaysWhenItLosesAndRegainsItsBroker) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  tarveloquin::testing::LogLines log;
  Host host({.port = broker.Port(), .reconnectInterval = 100ms, .name = "Plant host"}, log.Fn());
  ASSERT_TRUE(host.Connect());
  broker.Stop();
  ASSERT_TRUE(WaitUntil([&] { return log.Count("lost the connection to tcp://127.0.0.1:") == 1; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(WaitUntil([&] { return log.Count(" again") == 1; }, 20s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  const auto lines = log.Lines();
  EXPECT_TRUE(lines.back().starts_with("info sparkplug Plant host: connected to tcp://127.0.0.1:"))
      << lines.back();
  EXPECT_EQ(log.Count("warning sparkplug Plant host: lost the connection to "), 1u);
  host.Close();
}

TEST(SparkplugHost, AsksUnknownNodesForABirthAndTypesCommandsAfterIt) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TestPeer edge(broker.Port(), "spBv1.0/#");

  std::mutex mu;
  std::vector<Update> updates;
  Host host({.port = broker.Port(), .group = "Plant"});
  host.OnUpdate([&](const Update& u) {
    std::lock_guard lock(mu);
    updates.push_back(u);
  });
  ASSERT_TRUE(host.Connect());
  ASSERT_TRUE(host.Connect());  // connected: nothing more

  // Data from a node never seen: one rebirth request; the second is held back by the pacing.
  Payload data;
  data.metrics = {Spm("Speed", DataType::kInt32, std::int64_t{5})};
  edge.Send({.group = "Plant", .type = "NDATA", .node = "Edge1"}, data);
  edge.Send({.group = "Other", .type = "NDATA", .node = "Edge1"}, data);  // not followed
  edge.Send({.group = "Plant", .type = "NDATA", .node = "Edge1"}, data);
  const std::string ncmd = "spBv1.0/Plant/NCMD/Edge1";
  ASSERT_TRUE(WaitUntil([&] { return !edge.On(ncmd).empty(); }));
  Payload asked = edge.Last(ncmd);
  ASSERT_EQ(asked.metrics.size(), 1u);
  EXPECT_EQ(asked.metrics[0].name, "Node Control/Rebirth");
  EXPECT_EQ(asked.metrics[0].type, DataType::kBoolean);
  EXPECT_EQ(asked.metrics[0].value, Value(true));
  EXPECT_TRUE(asked.hasTimestamp);
  EXPECT_TRUE(edge.On("spBv1.0/Other/NCMD/Edge1").empty());

  // The births; then a command takes the birth's types.
  Payload nbirth;
  nbirth.metrics = {Spm("bdSeq", DataType::kUInt64, std::uint64_t{0}),
                    Spm("Run", DataType::kBoolean, false)};
  nbirth.hasSeq = true;
  edge.Send({.group = "Plant", .type = "NBIRTH", .node = "Edge1"}, nbirth);
  Payload dbirth;
  dbirth.metrics = {Spm("Speed", DataType::kInt32, std::int64_t{5})};
  edge.Send({.group = "Plant", .type = "DBIRTH", .node = "Edge1", .device = "Pump"}, dbirth);
  ASSERT_TRUE(WaitUntil([&] { return host.Online("Plant", "Edge1", "Pump").first; }));
  // The birth's updates are handed on a moment after the node table took it.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return !updates.empty() && updates.back().type == "DBIRTH";
  }));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().type, "DBIRTH");
  }

  ASSERT_TRUE(host.Command("Plant", "Edge1", "Pump", {Metric{.name = "Speed", .value = 42.0}}));
  ASSERT_TRUE(host.Command("Plant", "Edge1", "", {Metric{.name = "Run", .value = 1.0}}));
  ASSERT_TRUE(host.Command("Plant", "Edge1", "Fan", {Metric{.name = "New", .value = 7}}));
  auto refused = host.Command("Plant", "Edge1", "Pump", {Metric{.name = "Speed", .value = 2.5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "sparkplug: Speed needs Int32, not 2.5");

  const std::string dcmd = "spBv1.0/Plant/DCMD/Edge1/Pump";
  ASSERT_TRUE(WaitUntil([&] { return !edge.On("spBv1.0/Plant/DCMD/Edge1/Fan").empty(); }));
  ASSERT_EQ(edge.On(dcmd).size(), 1u);  // the refused one was not sent
  Payload speed = edge.Last(dcmd);
  EXPECT_EQ(speed.metrics.at(0).type, DataType::kInt32);
  EXPECT_EQ(speed.metrics.at(0).value, Value(std::int64_t{42}));
  EXPECT_TRUE(speed.metrics.at(0).hasTimestamp);
  EXPECT_EQ(edge.On(dcmd)[0].qos, 0);
  Payload run = edge.Last(ncmd);
  EXPECT_EQ(run.metrics.at(0).name, "Run");
  EXPECT_EQ(run.metrics.at(0).value, Value(true));
  EXPECT_EQ(edge.Last("spBv1.0/Plant/DCMD/Edge1/Fan").metrics.at(0).type, DataType::kInt64);

  // Rebirth is not paced.
  const std::size_t before = edge.On(ncmd).size();
  ASSERT_TRUE(host.Rebirth("Plant", "Edge1"));
  ASSERT_TRUE(host.Rebirth("Plant", "Edge1"));
  EXPECT_TRUE(WaitUntil([&] { return edge.On(ncmd).size() == before + 2; }));
  host.Close();
}

// The host's rebirth requests go out in the order they were decided: once the request to another
// node arrives, every earlier one has.
TEST(SparkplugHost, RebirthRequestsArePacedOnTheHostsClock) {
  if (!mqtt::testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  mqtt::testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  TestPeer edge(broker.Port(), "spBv1.0/+/NCMD/#");
  base::FakeClock clock;
  Host host({.port = broker.Port()}, {}, clock);
  ASSERT_TRUE(host.Connect());

  Payload data;
  data.metrics = {Spm("Speed", DataType::kInt32, std::int64_t{5})};
  auto dataFrom = [&](const std::string& node) {
    edge.Send({.group = "Plant", .type = "NDATA", .node = node}, data);
  };
  auto asked = [&](const std::string& node) {
    return edge.On("spBv1.0/Plant/NCMD/" + node).size();
  };
  dataFrom("Edge1");
  ASSERT_TRUE(WaitUntil([&] { return asked("Edge1") == 1; }));
  clock.Advance(std::chrono::seconds(1));
  dataFrom("Edge1");
  dataFrom("Edge2");
  ASSERT_TRUE(WaitUntil([&] { return asked("Edge2") == 1; }));
  EXPECT_EQ(asked("Edge1"), 1u);
  clock.Advance(std::chrono::seconds(4));
  dataFrom("Edge1");
  EXPECT_TRUE(WaitUntil([&] { return asked("Edge1") == 2; }));

  // Birth requests share the pacing, and a born node is never asked.
  EXPECT_FALSE(host.AskBirth("Plant", "Edge1"));
  EXPECT_TRUE(host.AskBirth("Plant", "Edge3"));
  EXPECT_FALSE(host.AskBirth("Plant", "Edge3"));
  clock.Advance(std::chrono::seconds(5));
  EXPECT_TRUE(host.AskBirth("Plant", "Edge3"));
  EXPECT_TRUE(WaitUntil([&] { return asked("Edge3") == 2; }));
  Payload birth;
  birth.metrics = {Spm("bdSeq", DataType::kUInt64, std::uint64_t{0})};
  edge.Send({.group = "Plant", .type = "NBIRTH", .node = "Edge4"}, birth);
  ASSERT_TRUE(WaitUntil([&] { return host.Online("Plant", "Edge4", "").first; }));
  EXPECT_FALSE(host.AskBirth("Plant", "Edge4"));
  EXPECT_EQ(host.Nodes().size(), 1u);
  host.Close();
  EXPECT_EQ(host.Online("Plant", "Edge4", ""), std::pair(false, false));
}

TEST(SparkplugHost, ACommandWithoutABrokerFailsWithTheConnectError) {
  Host host({.port = tarveloquin::testing::FreePort(), .timeout = std::chrono::seconds(2)});
  auto st = host.Command("Plant", "Edge1", "", {Metric{.name = "Speed", .value = 1}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("sparkplug: connecting to tcp://127.0.0.1:"))
      << st.error().Message();
  EXPECT_FALSE(host.Connected());
  host.Close();
}

// A payload past the host's bound is not decoded: one warning per node, naming the gateway's
// device, the topic and the bound; one within it is taken.
TEST(SparkplugHost, PayloadsBeyondTheBoundAreDroppedBeforeDecoding) {
  std::mutex mu;
  std::vector<std::string> lines;
  Host host({.name = "Line 4", .maxPayloadBytes = 64},
            [&](std::string_view level, std::string_view message) {
              std::lock_guard lock(mu);
              lines.push_back(std::string(level) + ": " + std::string(message));
            });
  Payload small;
  small.metrics.push_back(Metric{.name = "A", .type = DataType::kInt32, .value = std::int64_t{1}});
  Payload large = small;
  large.metrics[0].name = std::string(100, 'A');
  auto text = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
  host.Receive("spBv1.0/G/NBIRTH/N1", text(Encode(large)));
  host.Receive("spBv1.0/G/NBIRTH/N1", text(Encode(large)));
  EXPECT_TRUE(host.Nodes().empty());
  host.Receive("spBv1.0/G/NBIRTH/N1", text(Encode(small)));
  EXPECT_EQ(host.Nodes().size(), 1u);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("warning: sparkplug Line 4: NBIRTH on spBv1.0/G/NBIRTH/N1 "
                           "carries 1"))
      << lines[0];
  EXPECT_TRUE(
      lines[0].ends_with(" bytes, more than the 64 a payload may hold; dropped (said once "
                         "per node)"))
      << lines[0];
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug
