// The "mqtt-in" source against Debian's mosquitto on loopback, with mosquitto_pub and
// mosquitto_sub as the other clients.
#include "protocols/mqttsub/session.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "adapter/destination.hpp"
#include "adapter/registry.hpp"
#include "base/json.hpp"
#include "project/catalogue.hpp"
#include "sources/registry.hpp"
#include "support/mqtt_broker.hpp"
#include "support/testsupport.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

namespace broker = tarveloquin::testing::mqttbroker;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

project::Device InboxDevice(int port, std::string topic) {
  project::Device d;
  d.id = "in";
  d.name = "Inbox";
  d.protocol = "mqtt-in";
  d.enabled = true;
  d.host = " 127.0.0.1 ";
  d.port = port;
  d.topic = std::move(topic);
  d.qos = 1;
  d.limits.reconnectIntervalMs = 100;
  d.limits.maxBackoffMs = 400;
  return d;
}

project::Tag InboxTag(std::string id, std::string device, std::string path,
                      std::string access = "r") {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(device);
  t.source.path = std::move(path);
  t.access = std::move(access);
  t.dataType = "float64";
  return t;
}

// One write the source asked of the engine.
struct InboxWrite {
  std::string tagId;
  base::Json value;
  std::string user;
  std::string requestId;
};

class MqttInBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!broker::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
    StartBroker({});
  }
  void TearDown() override {
    if (driver_) driver_->Close();
  }

  void StartBroker(broker::BrokerOptions options) {
    broker_.reset();
    broker_.emplace(dir_.Path(), std::move(options));
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
  }

  sources::Deps Deps() {
    sources::Deps d;
    d.logf = [this](std::string_view level, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(level) + " " + std::string(message));
    };
    d.secret = [this](std::string_view owner, std::string_view field) {
      auto it = secrets_.find(std::string(owner) + "/" + std::string(field));
      return it == secrets_.end() ? std::string() : it->second;
    };
    d.discover = [this](const project::Tag& t) {
      std::lock_guard lock(mu_);
      discovered_.push_back(t);
      return true;
    };
    d.write = [this](const base::Context& ctx, std::string_view tagId, const base::Json& value,
                     std::string_view user) -> base::Status {
      {
        std::lock_guard lock(mu_);
        writes_.push_back(
            {std::string(tagId), value, std::string(user), std::string(ctx.RequestId())});
      }
      if (onWrite_) onWrite_(value);
      // The engine's conversion for a numeric tag.
      if (!value.is_number()) {
        return base::Fail(
            base::Error("write refused: bad value: needs a number, got " + value.get<std::string>(),
                        &adapter::kBadValue));
      }
      return {};
    };
    d.tags = &store_;
    return d;
  }

  void Start(const project::Project& p) {
    auto driver = NewDriver(p, {p.devices.front()}, Deps());
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    driver_ = std::move(*driver);
    driver_->Start(base::Context(), [this](tags::Value v) {
      std::lock_guard lock(mu_);
      values_.push_back(std::move(v));
    });
  }

  int LogCount(std::string_view text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : logs_) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool WaitLog(std::string_view text, int count = 1) {
    return tarveloquin::testing::WaitUntil([&] { return LogCount(text) >= count; }, 20s);
  }
  std::string Logs() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : logs_) all += l + "\n";
    return all;
  }
  // The latest value of a tag with `quality`, waiting for one.
  std::optional<tags::Value> WaitValue(const std::string& tagId,
                                       std::string_view quality = tags::kGood,
                                       std::size_t from = 0) {
    std::optional<tags::Value> found;
    tarveloquin::testing::WaitUntil(
        [&] {
          std::lock_guard lock(mu_);
          for (std::size_t i = from; i < values_.size(); ++i) {
            if (values_[i].tagId == tagId && values_[i].quality == quality) found = values_[i];
          }
          return found.has_value();
        },
        20s);
    return found;
  }
  // Whether a GOOD value of the tag came since `from`, without waiting.
  bool HasGoodValue(const std::string& tagId, std::size_t from) {
    std::lock_guard lock(mu_);
    for (std::size_t i = from; i < values_.size(); ++i) {
      if (values_[i].tagId == tagId && values_[i].quality == tags::kGood) return true;
    }
    return false;
  }
  std::size_t ValueCount() {
    std::lock_guard lock(mu_);
    return values_.size();
  }
  std::vector<InboxWrite> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<project::Tag> Discovered() {
    std::lock_guard lock(mu_);
    return discovered_;
  }
  device::Status StatusOf() { return driver_->Status().front(); }

  tarveloquin::testing::TempDir dir_;
  std::optional<broker::Broker> broker_;
  tags::Store store_;
  std::map<std::string, std::string> secrets_;
  // Runs inside each write the source asks of the engine, after it has been recorded.
  std::function<void(const base::Json& value)> onWrite_;
  std::unique_ptr<sources::Driver> driver_;

  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<tags::Value> values_;
  std::vector<project::Tag> discovered_;
  std::vector<InboxWrite> writes_;
};

TEST_F(MqttInBroker, ReadsWholePayloadsFieldsAndNestedFields) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "meter/#")};
  p.tags = {InboxTag("v", "in", "meter/voltage"), InboxTag("d", "in", "meter/data|voltage"),
            InboxTag("n", "in", " data | a.b ")};  // relative to the filter's fixed part
  Start(p);
  ASSERT_TRUE(WaitLog("MQTT in Inbox: subscribed to meter/# on tcp://127.0.0.1:")) << Logs();
  EXPECT_EQ(LogCount("(3 topics read, 0 writable targets)"), 1) << Logs();

  ASSERT_TRUE(broker::Publish(broker_->Port(), "meter/voltage", "230.5"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "meter/data", R"({"voltage":231,"a":{"b":"ok"}})"));
  auto v = WaitValue("v");
  auto d = WaitValue("d");
  auto n = WaitValue("n");
  ASSERT_TRUE(v && d && n) << Logs();
  EXPECT_EQ(v->value, tags::AnyValue(230.5));
  EXPECT_EQ(d->value, tags::AnyValue(231.0));
  EXPECT_EQ(n->value, tags::AnyValue("ok"));

  // A bad payload is logged once a minute per topic; the tag keeps its value.
  const std::size_t before = ValueCount();
  ASSERT_TRUE(broker::Publish(broker_->Port(), "meter/data", "abc"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "meter/data", "abc"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "meter/voltage", "1"));
  ASSERT_TRUE(WaitValue("v", tags::kGood, before));
  EXPECT_EQ(LogCount("warning MQTT in Inbox: a message on meter/data is not a value for "
                     "meter/data|voltage: the payload is not JSON, so it has no field \"voltage\""),
            1)
      << Logs();
  EXPECT_EQ(LogCount("is not a value for meter/data|a.b"), 0);  // the same topic: held back
  // The broker hands the messages over in order: meter/data's came before meter/voltage's.
  EXPECT_FALSE(HasGoodValue("d", before));
}

TEST_F(MqttInBroker, DiscoversTopicsUnderAWildcardFilterOnly) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "plant/#")};
  Start(p);
  ASSERT_TRUE(WaitLog("each topic becomes a tag as its first message arrives (0 writable"))
      << Logs();
  ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/line1/temp", "12.5"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/line1/run", "true"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/line1/temp", "13"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/line1/mode", "auto"));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return Discovered().size() >= 3; }, 20s));
  auto found = Discovered();
  ASSERT_EQ(found.size(), 3u);  // a topic is proposed with its first message only
  EXPECT_EQ(found[0].tagId, "in:plant/line1/temp");
  EXPECT_EQ(found[0].name, "line1/temp");
  EXPECT_EQ(found[0].dataType, "float64");
  EXPECT_EQ(found[0].source.path, "plant/line1/temp");
  EXPECT_EQ(found[0].access, "r");
  EXPECT_EQ(found[0].scale, 1);
  EXPECT_EQ(found[1].dataType, "bool");
  EXPECT_EQ(found[2].dataType, "ascii");
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto v = WaitValue("in:plant/line1/temp");
        return v && v->value == tags::AnyValue(13.0);
      },
      20s));
}

// Topics from any publisher become tags: a device takes at most kMaxDiscovered of them in a run,
// and says so once; the topics it already has go on reading.
TEST_F(MqttInBroker, DiscoveryStopsAtTheMostTopicsADeviceTakes) {
  StartBroker({.quiet = true});
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "flood/#")};
  Start(p);
  ASSERT_TRUE(WaitLog("subscribed to flood/#")) << Logs();

  auto publisher = mqtt::Client::Make(
      {.serverUri = fmt::format("tcp://127.0.0.1:{}", broker_->Port()), .clientId = "flood"}, {},
      {});
  ASSERT_TRUE(publisher.has_value());
  ASSERT_TRUE((*publisher)->ConnectNow(10s).has_value());
  std::vector<std::string> topics;
  for (std::size_t i = 0; i < kMaxDiscovered + 5; ++i) topics.push_back(fmt::format("flood/{}", i));
  std::vector<mqtt::Publication> run;
  for (const std::string& t : topics) run.push_back({.topic = t, .payload = "1"});
  run.push_back({.topic = topics.front(), .payload = "2"});
  auto sent = (*publisher)->PublishRun(base::Context(), run, 1, false, 10s);
  ASSERT_EQ(sent.completed, run.size());

  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto v = WaitValue("in:flood/0");
        return v && v->value == tags::AnyValue(2.0);
      },
      30s));
  EXPECT_EQ(Discovered().size(), kMaxDiscovered);
  EXPECT_EQ(LogCount("MQTT in Inbox: 10000 topics have become tags in this run, the most a device "
                     "takes; new topics such as flood/10000 are dropped"),
            1)
      << Logs();
  (*publisher)->Close();
}

// A text longer than the device's setting is dropped with a warning, by a tag and by a topic that
// would become one. A tag that had a value goes BAD with the reason (its last value is no longer
// the plant's), and is GOOD again with the next text that fits; a topic not yet a tag becomes one
// with a shorter text later.
TEST_F(MqttInBroker, TextsLongerThanTheDevicesSettingAreDropped) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "plant/#")};
  project::SetOwn(p.devices[0], kTextKiBKey, std::int64_t{1});
  project::Project fixed = p;
  fixed.tags = {InboxTag("m", "in", "plant/mode")};
  for (const project::Project* design : {&fixed, &p}) {
    SCOPED_TRACE(design->tags.empty() ? "discovered" : "design tag");
    if (driver_) driver_->Close();
    {
      std::lock_guard lock(mu_);
      logs_.clear();
      values_.clear();
    }
    Start(*design);
    ASSERT_TRUE(WaitLog("MQTT in Inbox: subscribed to plant/#")) << Logs();
    const std::string tag = design->tags.empty() ? "in:plant/mode" : "m";
    if (design->tags.empty()) {
      // A text too long for a topic not yet a tag makes no tag.
      ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/new", std::string(1025, 'x')));
      ASSERT_TRUE(WaitLog("warning MQTT in Inbox: the text on plant/new (1025 bytes) was dropped"))
          << Logs();
    }
    ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/mode", "auto"));
    ASSERT_TRUE(WaitValue(tag)) << Logs();
    const std::size_t before = ValueCount();
    ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/mode", std::string(1025, 'x')));
    ASSERT_TRUE(
        WaitLog("warning MQTT in Inbox: the text on plant/mode (1025 bytes) was dropped: a "
                "tag of the device keeps at most 1 KiB of text (its mqttTextKiB setting)"))
        << Logs();
    auto bad = WaitValue(tag, tags::kBad, before);
    ASSERT_TRUE(bad) << Logs();
    EXPECT_EQ(bad->error,
              "mqtt-in: a text of 1025 bytes on plant/mode was refused: a tag of the device keeps "
              "at most 1 KiB of text (its mqttTextKiB setting)");
    EXPECT_FALSE(HasGoodValue(tag, before));
    ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/mode", std::string(1024, 'y')));
    auto v = WaitValue(tag, tags::kGood, before);
    ASSERT_TRUE(v) << Logs();
    EXPECT_EQ(v->value, tags::AnyValue(std::string(1024, 'y')));
    std::lock_guard lock(mu_);
    for (const auto& value : values_) {
      EXPECT_NE(value.value, tags::AnyValue(std::string(1025, 'x')));
      EXPECT_NE(value.tagId, "in:plant/new");
    }
  }
}

TEST_F(MqttInBroker, AFilterWithoutWildcardsDiscoversNothing) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "plant/temp")};
  Start(p);
  ASSERT_TRUE(WaitLog("(0 topics read, 0 writable targets)")) << Logs();
  ASSERT_TRUE(broker::Publish(broker_->Port(), "plant/temp", "12.5"));
  EXPECT_FALSE(tarveloquin::testing::WaitUntil([&] { return !Discovered().empty(); }, 1s));
  EXPECT_EQ(StatusOf().state, device::kStateConnected);
}

TEST_F(MqttInBroker, IsDisconnectedWhileTheBrokerIsDownAndReadsAgainAfter) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "x/#")};
  p.tags = {InboxTag("t", "in", "x/y")};
  Start(p);
  ASSERT_TRUE(WaitLog("subscribed to x/#")) << Logs();
  broker_->Stop();
  auto down = WaitValue("t", tags::kDisconnected);
  ASSERT_TRUE(down) << Logs();
  EXPECT_EQ(down->error, "connection lost");
  // Attempts while it is down fail with the broker's address, and back off.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return StatusOf().lastError.starts_with("connecting to tcp://127.0.0.1:"); }, 20s))
      << StatusOf().lastError;
  EXPECT_EQ(StatusOf().state, device::kStateError);

  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  ASSERT_TRUE(WaitLog("subscribed to x/#", 2)) << Logs();
  const std::size_t before = ValueCount();
  ASSERT_TRUE(broker::Publish(broker_->Port(), "x/y", "7"));
  auto back = WaitValue("t", tags::kGood, before);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value, tags::AnyValue(7.0));
}

// A broker that comes back is reached within the reconnect interval, however far the back-off
// grew while it was away (0.5 s doubling to 8 s: after 4 s away the next attempt would come only
// 3.5 s after it is back): from the broker's start to the subscription, and a value passes.
TEST_F(MqttInBroker, ReachesABrokerBackWithinTheReconnectInterval) {
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "x/#")};
  p.devices[0].limits.reconnectIntervalMs = 500;
  p.devices[0].limits.maxBackoffMs = 8000;
  p.tags = {InboxTag("t", "in", "x/y")};
  Start(p);
  ASSERT_TRUE(WaitLog("subscribed to x/#")) << Logs();
  const std::chrono::milliseconds outages[] = {1800ms, 4000ms, 8000ms};
  int subscribed = 1;
  for (const auto outage : outages) {
    SCOPED_TRACE(fmt::format("away {} ms", outage.count()));
    broker_->Stop();
    ASSERT_TRUE(WaitValue("t", tags::kDisconnected, ValueCount())) << Logs();
    std::this_thread::sleep_for(outage);  // the broker stays away; nothing to wait for
    ASSERT_TRUE(broker_->Start()) << broker_->Log();
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitLog("subscribed to x/#", ++subscribed)) << Logs();
    const auto took = std::chrono::steady_clock::now() - back;
    std::cout << "away " << outage.count() << " ms: subscribed again after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The interval, the look at the broker and the connection itself.
    EXPECT_LE(took, 1500ms);
    const std::size_t before = ValueCount();
    ASSERT_TRUE(broker::Publish(broker_->Port(), "x/y", std::to_string(outage.count())));
    auto value = WaitValue("t", tags::kGood, before);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, tags::AnyValue(static_cast<double>(outage.count())));
  }
}

// Two devices configured with one client identifier: each connection takes the session from the
// other. A connection lost that soon counts as a failed attempt, so each device goes on backing off
// (0.1 s, 0.2 s, 0.4 s ...) instead of starting over at 0.1 s every time, and the log says why.
TEST_F(MqttInBroker, TwoDevicesWithOneClientIdentifierBackOffAndSaySo) {
  project::Project p;
  for (const char* id : {"in", "in2"}) {
    project::Device d = InboxDevice(broker_->Port(), "x/#");
    d.id = id;
    d.name = std::string("Inbox ") + id;
    d.clientId = "twin";
    d.limits.maxBackoffMs = 60000;
    p.devices.push_back(d);
  }
  auto driver = NewDriver(p, p.devices, Deps());
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  driver_ = std::move(*driver);
  driver_->Start(base::Context(), [](tags::Value) {});
  auto connects = [&] {
    const std::string log = broker_->Log();
    int n = 0;
    for (auto at = log.find(" as twin ("); at != std::string::npos;
         at = log.find(" as twin (", at + 1)) {
      ++n;
    }
    return n;
  };
  // Within 5 s the back-off allows about six connections each; starting over at 0.1 s after
  // every loss made several times as many.
  EXPECT_FALSE(tarveloquin::testing::WaitUntil([&] { return connects() > 20; }, 5s))
      << connects() << " connections";
  for (const char* name : {"Inbox in:", "Inbox in2:"}) {
    EXPECT_TRUE(WaitLog(fmt::format(
        "warning MQTT in {} lost the connection to tcp://127.0.0.1:{}: the broker closed the "
        "connection ",
        name, broker_->Port())))
        << Logs();
  }
  // Every loss the devices report is a takeover, none a plain "connection lost".
  std::lock_guard lock(mu_);
  for (const std::string& line : logs_) {
    if (!line.starts_with("info mqtt-in Inbox") || line.find(": error (") == std::string::npos) {
      continue;
    }
    EXPECT_THAT(line, HasSubstr("most likely another client with the same client identifier "
                                "\"twin\" took the session"));
  }
}

TEST_F(MqttInBroker, SignsInWithTheStoredPassword) {
  StartBroker({.users = {{"gateway", "s3cret"}, {"sensor", "pub"}}});
  secrets_["in/password"] = "s3cret";
  project::Project p;
  p.devices = {InboxDevice(broker_->Port(), "x/#")};
  p.devices[0].username = " gateway ";
  p.tags = {InboxTag("t", "in", "x/y")};
  Start(p);
  ASSERT_TRUE(WaitLog("subscribed to x/#")) << Logs();
  ASSERT_TRUE(broker::Publish(broker_->Port(), "x/y", "8", false,
                              broker::Login{.user = "sensor", .password = "pub"}));
  auto v = WaitValue("t");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value, tags::AnyValue(8.0));

  driver_->Close();
  secrets_["in/password"] = "wrong";
  Start(p);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return StatusOf().lastError.starts_with("connecting to tcp://127.0.0.1:"); }, 20s))
      << StatusOf().lastError;
  EXPECT_EQ(LogCount("subscribed to x/#"), 1);
}

TEST_F(MqttInBroker, ConnectsOverTlsAndWarnsWhenTheCertificateIsNotChecked) {
  project::Project p;
  p.devices = {InboxDevice(broker_->TlsPort(), "x/#")};
  p.devices[0].tls = true;
  p.devices[0].tlsInsecureSkipVerify = true;
  p.tags = {InboxTag("t", "in", "x/y")};
  Start(p);
  ASSERT_TRUE(WaitLog("subscribed to x/# on ssl://127.0.0.1:")) << Logs();
  EXPECT_EQ(LogCount("without checking the broker's certificate"), 1);
  ASSERT_TRUE(broker::Publish(broker_->Port(), "x/y", "9"));
  ASSERT_TRUE(WaitValue("t"));
  driver_->Close();

  // Checked, the test CA is unknown: the connection is refused.
  p.devices[0].tlsInsecureSkipVerify = false;
  Start(p);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return StatusOf().lastError.starts_with("connecting to ssl://127.0.0.1:"); }, 20s))
      << StatusOf().lastError;
  EXPECT_EQ(LogCount("subscribed to x/#"), 1);
  EXPECT_EQ(LogCount("without checking the broker's certificate"), 1);
}

// The design of the command tests: the inbox listens on cmd/# and may write to Pump 1 and to the
// sequence Mix A, whose result record it publishes.
project::Project CommandDesign(int port) {
  project::Project p;
  project::Device in = InboxDevice(port, "cmd/#");
  in.writeDevices = {"pump", "mix"};
  project::Device pump;
  pump.id = "pump";
  pump.name = "Pump 1";
  pump.protocol = "modbus-tcp";
  pump.enabled = true;
  project::Device mix = pump;
  mix.id = "mix";
  mix.name = "Mix A";
  mix.protocol = "sequence";
  p.devices = {in, pump, mix};
  project::Tag speed = InboxTag("speed", "pump", "40001", "rw");
  speed.name = "Speed";
  project::Tag temp = InboxTag("temp", "pump", "30001", "r");
  temp.name = "Temp";
  project::Tag command = InboxTag("mixcmd", "mix", "command", "w");
  command.name = "command";
  project::Tag result = InboxTag("mixres", "mix", "result", "r");
  result.name = "result";
  p.tags = {speed, temp, command, result};
  return p;
}

// The reply as an object, from a line "topic|qos|retain|payload" of the subscriber.
base::Json ReplyOf(const std::optional<std::string>& line, std::string_view topic) {
  if (!line) return base::Json();
  std::string prefix = std::string(topic) + "|";
  if (!line->starts_with(prefix)) return base::Json(*line);
  auto bar = line->find('|', prefix.size());
  bar = line->find('|', bar + 1);
  auto j = base::ParseJson(line->substr(bar + 1));
  return j ? *j : base::Json(*line);
}

TEST_F(MqttInBroker, CommandsWriteThroughTheEngineAndAreAnswered) {
  // Retained before the subscription: the broker replays them to it, and neither is taken.
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "99", true));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Mix_A/command", "1", true));
  broker::Subscriber replies(broker_->Port(), "cmd/+/+/result");
  ASSERT_TRUE(replies.Ready());
  Start(CommandDesign(broker_->Port()));
  ASSERT_TRUE(WaitLog("first message arrives (2 writable targets)")) << Logs();
  ASSERT_TRUE(
      WaitLog("the retained message on cmd/Pump_1/Speed was not taken as a command to "
              "write Pump 1.Speed; publish commands without the retain flag"))
      << Logs();
  ASSERT_TRUE(
      WaitLog("warning MQTT in Inbox: the retained message on cmd/Mix_A/command was not "
              "taken as a command to start Mix A; publish commands without the retain "
              "flag"))
      << Logs();

  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "1450"));
  base::Json r = ReplyOf(replies.Next(), "cmd/Pump_1/Speed/result");
  ASSERT_TRUE(r.is_object()) << r.dump();
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["device"], "Pump 1");
  EXPECT_EQ(r["tag"], "Speed");
  EXPECT_EQ(r["value"], 1450);
  EXPECT_FALSE(r.contains("id"));
  EXPECT_TRUE(base::ParseRfc3339(r["time"].get<std::string>()).has_value()) << r.dump();

  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/pump/speed", R"({"value":5,"id":"job-7"})"));
  r = ReplyOf(replies.Next(), "cmd/pump/speed/result");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["id"], "job-7");
  EXPECT_EQ(r["value"], 5);

  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", R"({"value":6,"id":12})"));
  r = ReplyOf(replies.Next(), "cmd/Pump_1/Speed/result");
  EXPECT_EQ(r["id"], "12") << r.dump();

  // Refused by the engine's conversion: the text is still the value taken.
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "abc"));
  r = ReplyOf(replies.Next(), "cmd/Pump_1/Speed/result");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "write refused: bad value: needs a number, got abc");
  EXPECT_EQ(r["value"], "abc");
  ASSERT_TRUE(
      WaitLog("warning MQTT in Inbox: write to Pump 1.Speed from cmd/Pump_1/Speed not "
              "done: write refused: bad value: needs a number, got abc"))
      << Logs();

  // No value in the payload: nothing is written.
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "[1]"));
  r = ReplyOf(replies.Next(), "cmd/Pump_1/Speed/result");
  EXPECT_EQ(r["ok"], false) << r.dump();
  EXPECT_EQ(r["error"], "bad value: a list is not a value");
  EXPECT_TRUE(r["value"].is_null());

  // A read-only tag has no command topic; the reply topics come back under cmd/# and are
  // ignored, so exactly the five commands with a value reached the engine.
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Temp", "3"));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "1451"));
  r = ReplyOf(replies.Next(), "cmd/Pump_1/Speed/result");
  EXPECT_EQ(r["value"], 1451) << r.dump();
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[0].tagId, "speed");
  EXPECT_EQ(writes[0].value, base::Json(1450.0));
  EXPECT_EQ(writes[0].user, "MQTT in Inbox");
  EXPECT_EQ(writes[0].requestId, "");
  EXPECT_EQ(writes[1].requestId, "job-7");
  EXPECT_EQ(writes[2].requestId, "12");
  EXPECT_EQ(writes[3].value, base::Json("abc"));
  EXPECT_EQ(writes[4].value, base::Json(1451.0));
}

// A tag's two command topics (names and identifiers) are one queue: a command sent after another
// to the same tag is written after it, whichever form each used.
TEST_F(MqttInBroker, CommandsToOneTagRunInOrderUnderEitherTopic) {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  std::vector<base::Json> done;
  onWrite_ = [&](const base::Json& value) {
    std::unique_lock lock(m);
    most = std::max(most, ++running);
    cv.notify_all();
    // The first write lasts until a second one runs beside it, or a while when none does.
    if (value == base::Json(1.0)) cv.wait_for(lock, 2s, [&] { return running > 1; });
    --running;
    done.push_back(value);
  };
  broker::Subscriber replies(broker_->Port(), "cmd/+/+/result");
  ASSERT_TRUE(replies.Ready());
  Start(CommandDesign(broker_->Port()));
  ASSERT_TRUE(WaitLog("subscribed to cmd/#")) << Logs();

  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/Pump_1/Speed", "1"));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(m);
    return running == 1;
  }));
  ASSERT_TRUE(broker::Publish(broker_->Port(), "cmd/pump/speed", "2"));
  ASSERT_TRUE(replies.Next());
  ASSERT_TRUE(replies.Next());
  std::lock_guard lock(m);
  EXPECT_EQ(most, 1);
  EXPECT_EQ(done, (std::vector<base::Json>{base::Json(1.0), base::Json(2.0)}));
}

TEST_F(MqttInBroker, PublishesEachResultOnceAndNoneMadeWhileDisconnected) {
  Start(CommandDesign(broker_->Port()));
  ASSERT_TRUE(WaitLog("subscribed to cmd/#")) << Logs();
  auto outcome = std::make_unique<broker::Subscriber>(broker_->Port(), "cmd/Mix_A/outcome");
  ASSERT_TRUE(outcome->Ready());
  auto result = [&](std::string text, std::int64_t second) {
    tags::Value v;
    v.tagId = "mixres";
    v.value = std::move(text);
    v.quality = tags::kGood;
    v.sourceTimestamp = base::Time::FromUnix(second, 0);
    store_.Update(std::move(v));
  };
  result(R"({"status":"done","id":"job-7"})", 100);
  result(R"({"status":"done","id":"job-7"})", 100);  // the same record reported again
  result("", 101);                                   // no record
  result("older", 99);
  result("second", 102);
  EXPECT_EQ(outcome->Next(), R"(cmd/Mix_A/outcome|1|0|{"status":"done","id":"job-7"})");
  EXPECT_EQ(outcome->Next(), "cmd/Mix_A/outcome|1|0|second");

  broker_->Stop();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return StatusOf().state != device::kStateConnected; }, 20s));
  result("made while away", 103);
  ASSERT_TRUE(broker_->Start()) << broker_->Log();
  ASSERT_TRUE(WaitLog("subscribed to cmd/#", 2)) << Logs();
  outcome = std::make_unique<broker::Subscriber>(broker_->Port(), "cmd/Mix_A/outcome");
  ASSERT_TRUE(outcome->Ready());
  result("after", 104);
  EXPECT_EQ(outcome->Next(), "cmd/Mix_A/outcome|1|0|after");
}

TEST(MqttInDriver, BadAddressesFailTheBuildAndABadFilterTheConnection) {
  project::Project p;
  p.devices = {InboxDevice(1, "x/#")};
  p.tags = {InboxTag("t", "in", "x/+")};
  auto bad = NewDriver(p, p.devices, sources::Deps{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "device \"Inbox\" tag \"t\": \"x/+\": a tag's topic names one topic; + and # are "
            "filter wildcards");

  p.tags.clear();
  p.devices[0].topic = " a/#/b ";
  auto driver = NewDriver(p, p.devices, sources::Deps{});
  ASSERT_TRUE(driver.has_value());
  EXPECT_EQ((*driver)->Status().front().link, "tcp://127.0.0.1:1  a/#/b ");
  (*driver)->Start(base::Context(), [](tags::Value) {});
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return (*driver)->Status().front().lastError ==
           "\"a/#/b\": # may only be the last level of a filter";
  }));
  (*driver)->Close();
}

TEST(MqttInDriver, IsRegisteredAsAnEventDrivenTextAddressedSource) {
  EXPECT_TRUE(sources::Supported(kProtocol));
  EXPECT_TRUE(sources::EventDriven(kProtocol));
  EXPECT_EQ(sources::AddressingOf(kProtocol), sources::Addressing::kText);
  auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(static_cast<bool>(description->checkAddress));
  EXPECT_TRUE(description->checkAddress(InboxTag("t", "in", "meter/data|a.b")).has_value());
  auto refused = description->checkAddress(InboxTag("t", "in", "a b"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "\"a b\": not an MQTT topic (no spaces)");
  auto form = adapter::Lookup(kProtocol);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(form->title, "MQTT in (subscribe)");
  ASSERT_EQ(form->configSchema.size(), 10u);
  EXPECT_EQ(form->configSchema[7].defaultValue, base::Json("cmd/#"));
  EXPECT_EQ(form->configSchema[8].defaultValue, base::Json(1));
  // The device's own bound on the text a message gives a tag, kept under its own key.
  EXPECT_EQ(form->configSchema[9].key, "mqttTextKiB");
  EXPECT_EQ(form->configSchema[9].defaultValue, base::Json(256));
  ASSERT_EQ(description->deviceSettings.size(), 1u);
  EXPECT_EQ(description->deviceSettings[0].key, "mqttTextKiB");
}

TEST(MqttInDriver, BrokerUrlAndClientIdentifier) {
  project::Device d = InboxDevice(0, "x");
  EXPECT_EQ(BrokerUrl(d), "tcp://127.0.0.1:1883");
  d.tls = true;
  EXPECT_EQ(BrokerUrl(d), "ssl://127.0.0.1:8883");
  d.port = 8884;
  EXPECT_EQ(BrokerUrl(d), "ssl://127.0.0.1:8884");
  EXPECT_EQ(ClientIdOf(d), "tarveloquin-gateway-in-in");
  d.clientId = " mine ";
  EXPECT_EQ(ClientIdOf(d), "mine");
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
