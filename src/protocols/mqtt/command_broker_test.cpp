// Command topics end to end: mosquitto_pub publishes commands, a test engine takes the writes, and
// mosquitto_sub sees the replies on ".../result".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/json.hpp"
#include "protocols/mqtt/client.hpp"
#include "protocols/mqtt/destination.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;
using testing::Broker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Recorder;
using testing::Subscriber;

#define SKIP_WITHOUT_BROKER() \
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed"

// The engine's write path as the destination sees it: records every write, refuses the tag
// "t-off" as the engine refuses a disabled tag, and holds writes of "t-slow" a little so that a
// later command could overtake an earlier one if order were not kept.
class TestEngine {
 public:
  adapter::WriteFunc Func() {
    return [this](const base::Context& ctx, std::string_view tagId, const base::Json& value,
                  std::string_view user) -> base::Status {
      EXPECT_EQ(user, "mqtt client");
      EXPECT_TRUE(ctx.Deadline().has_value());
      {
        std::unique_lock lock(mu_);
        if (held_) {
          ++holding_;
          heldCv_.wait(lock, ctx.Token(), [this] { return !held_; });
        }
      }
      if (tagId == "t-slow" && value == base::Json(1.0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // widens a reordering race
      }
      {
        std::lock_guard lock(mu_);
        writes_.push_back(std::string(tagId) + "=" + value.dump());
      }
      if (tagId == "t-off") {
        return base::Fail(
            base::Error("write refused: tag Off is disabled", &adapter::kWriteRefused));
      }
      return {};
    };
  }
  std::vector<std::string> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // While held, writes wait (as a device that does not answer would keep them).
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    heldCv_.notify_all();
  }
  int Holding() {
    std::lock_guard lock(mu_);
    return holding_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any heldCv_;
  std::vector<std::string> writes_;
  bool held_ = false;
  int holding_ = 0;
};

const std::vector<adapter::TagInfo> kTags = {
    {.id = "t-temp", .name = "Temp", .device = "Line", .writable = true},
    {.id = "t-ro", .name = "Ro", .device = "Line"},
    {.id = "t-a", .name = "Temp/A", .device = "Line 1", .writable = true},
    {.id = "t-off", .name = "Off", .device = "Line", .writable = true},
    {.id = "t-gw", .name = "T", .device = "", .writable = true},
    {.id = "t-slow", .name = "Slow", .device = "Line", .writable = true},
    // Two tags on one topic: the writable one takes the commands, in either order.
    {.id = "t-twin-ro", .name = "Twin", .device = "Line"},
    {.id = "t-twin", .name = "Twin", .device = "Line", .writable = true},
    {.id = "t-pair", .name = "Pair", .device = "Line", .writable = true},
    {.id = "t-pair-ro", .name = "Pair", .device = "Line"},
};

constexpr std::string_view kPrefix = "plant1/tarveloquin/write/";

struct Running {
  Recorder rec;
  TestEngine engine;
  std::unique_ptr<Destination> dest;
};

std::unique_ptr<Running> StartDestination(const Broker& broker, Config cfg,
                                          const std::vector<adapter::TagInfo>& tags) {
  auto r = std::make_unique<Running>();
  cfg.brokerUrl = "mqtt://127.0.0.1:" + std::to_string(broker.Port());
  cfg.baseTopic = "plant1";
  auto d = Destination::Make(cfg, r->rec.Deps("", {}, r->engine.Func()));
  EXPECT_TRUE(d);
  if (!d) return nullptr;
  r->dest = std::move(*d);
  r->dest->ConfigureWrites(tags);
  r->dest->Start(base::Context());
  // Generous: a first attempt lost to a loaded machine is retried only 3 s after its 8 s.
  EXPECT_TRUE(
      WaitUntil([&] { return r->dest->Status().state == "connected"; }, std::chrono::seconds(30)))
      << ::testing::PrintToString(r->rec.Logs());
  return r;
}

// The next reply seen by `sub`, as "<topic>|<reply without its time>".
std::string NextReply(Subscriber& sub) {
  for (;;) {
    auto line = sub.Next();
    if (!line) return "(none)";
    std::string topic = line->substr(0, line->find('|'));
    if (!topic.ends_with("/result")) continue;
    auto body = base::ParseJson(line->substr(line->rfind('|') + 1));
    if (body && !body->is_object()) continue;  // what the test itself put on a result topic
    if (!body) return "(not JSON) " + *line;
    EXPECT_TRUE(base::ParseRfc3339((*body)["time"].get<std::string>()));
    body->erase("time");
    return topic + "|" + base::WriteJson(*body);
  }
}

TEST(MqttCommands, CommandsReachTheEngineAndAreAnswered) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto run = StartDestination(broker, {}, kTags);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] {
    return run->rec.Count(
               "info MQTT broker1: listening for writes on 7 command topics under "
               "plant1/tarveloquin/write/#") == 1;
  }));
  EXPECT_THAT(run->dest->CommandTopics(), ::testing::SizeIs(7));
  Subscriber sub(broker.Port(), "plant1/tarveloquin/write/#");
  ASSERT_TRUE(sub.Ready());

  struct Case {
    std::string topic;  // under the prefix
    std::optional<std::string> payload;
    std::string write;  // what the engine saw; empty: no write
    std::string reply;
  };
  const std::string readOnly =
      "write refused: tag Ro of Line is read-only; set its access to read/write in the editor to "
      "allow writes";
  const std::string missing =
      "write refused: no tag Line/Missing is routed to this output; a command topic is "
      "<prefix>/<Device>/<Tag> for a tag with read/write access";
  const Case cases[] = {
      {"Line/Temp", R"({"value":5})", "t-temp=5.0",
       R"({"device":"Line","ok":true,"tag":"Temp","value":5})"},
      {"Line/Temp", "5", "t-temp=5.0", R"({"device":"Line","ok":true,"tag":"Temp","value":5})"},
      {"Line/Temp", "\"5\"", "t-temp=\"5\"",
       R"({"device":"Line","ok":true,"tag":"Temp","value":"5"})"},
      {"Line/Temp", "on", "t-temp=\"on\"",
       R"({"device":"Line","ok":true,"tag":"Temp","value":"on"})"},
      {"Line/Temp", std::nullopt, "",
       R"({"device":"Line","error":"bad value: empty payload","ok":false,"tag":"Temp","value":null})"},
      {"Line/Temp", "  ", "",
       R"({"device":"Line","error":"bad value: empty payload","ok":false,"tag":"Temp","value":null})"},
      {"Line/Temp", "[1,2]", "",
       R"({"device":"Line","error":"bad value: a list is not a value","ok":false,"tag":"Temp","value":null})"},
      {"Line/Temp", R"({"v":1})", "",
       R"({"device":"Line","error":"bad value: an object payload needs a \"value\" field","ok":false,"tag":"Temp","value":null})"},
      {"Line/Ro", "1", "",
       R"({"device":"Line","error":")" + readOnly + R"(","ok":false,"tag":"Ro","value":null})"},
      {"Line/Missing", "1", "",
       R"({"device":"Line","error":")" + base::JsonQuote(missing).substr(1, std::string::npos) +
           R"(,"ok":false,"tag":"Missing","value":null})"},
      {"Line_1/Temp_A", "2", "t-a=2.0",
       R"({"device":"Line 1","ok":true,"tag":"Temp/A","value":2})"},
      {"Gateway/T", "true", "t-gw=true", R"({"device":"","ok":true,"tag":"T","value":true})"},
      {"Line/Twin", "3", "t-twin=3.0", R"({"device":"Line","ok":true,"tag":"Twin","value":3})"},
      {"Line/Pair", "4", "t-pair=4.0", R"({"device":"Line","ok":true,"tag":"Pair","value":4})"},
      {"Line/Off", "1", "t-off=1.0",
       R"({"device":"Line","error":"write refused: tag Off is disabled","ok":false,"tag":"Off","value":1})"},
  };
  std::size_t writes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.payload.value_or("(empty)"));
    // A message on a result topic is the gateway's own kind: no write, no reply.
    ASSERT_TRUE(testing::Publish(broker.Port(), std::string(kPrefix) + c.topic + "/result", "9"));
    ASSERT_TRUE(testing::Publish(broker.Port(), std::string(kPrefix) + c.topic, c.payload));
    EXPECT_EQ(NextReply(sub), std::string(kPrefix) + c.topic + "/result|" + c.reply);
    if (!c.write.empty()) ++writes;
    auto seen = run->engine.Writes();
    ASSERT_EQ(seen.size(), writes);
    if (!c.write.empty()) {
      EXPECT_EQ(seen.back(), c.write);
    }
  }

  // Refusals and bad values are logged by the destination; a write the engine refused is not.
  EXPECT_EQ(run->rec.Count("warning MQTT broker1: write on plant1/tarveloquin/write/Line/Temp not "
                           "done: bad value: "),
            4);
  EXPECT_EQ(run->rec.Count("write on plant1/tarveloquin/write/Line/Ro not done: " + readOnly), 1);
  EXPECT_EQ(run->rec.Count("write on plant1/tarveloquin/write/Line/Missing not done: " + missing),
            1);
  EXPECT_EQ(run->rec.Count("Line/Off not done"), 0);

  int ok = 0, failed = 0, subscribes = 0;
  for (const adapter::TrafficEvent& ev : run->rec.Traffic()) {
    if (ev.action == "subscribe") {
      ++subscribes;
      EXPECT_EQ(ev.target, "7 command topics");
      EXPECT_EQ(ev.status, "ok");
      continue;
    }
    EXPECT_EQ(ev.action, "write");
    EXPECT_THAT(ev.target, ::testing::StartsWith(std::string(kPrefix)));
    EXPECT_EQ(ev.qos, 1);
    (ev.status == "ok" ? ok : failed)++;
    if (ev.status == "error") {
      EXPECT_FALSE(ev.note.empty());
    }
  }
  EXPECT_EQ(subscribes, 1);
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(failed, 7);
}

TEST(MqttCommands, CommandsToOneTagKeepTheirOrder) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto run = StartDestination(broker, {}, kTags);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] { return run->rec.Count("listening for writes") == 1; }));
  std::vector<std::string> lines, want;
  for (int i = 1; i <= 20; ++i) {
    lines.push_back(std::to_string(i));
    want.push_back("t-slow=" + std::to_string(i) + ".0");
  }
  ASSERT_TRUE(testing::PublishLines(broker.Port(), std::string(kPrefix) + "Line/Slow", lines));
  ASSERT_TRUE(WaitUntil([&] { return run->engine.Writes().size() == 20; }));
  EXPECT_EQ(run->engine.Writes(), want);
}

// Commands wait for their turn in a bounded queue; one that finds it full is refused with a
// reply at once, and those taken are all written, in order, once the device answers again.
TEST(MqttCommands, ACommandBeyondTheWaitingLimitIsRefusedWithAReply) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto run = StartDestination(broker, {}, kTags);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] { return run->rec.Count("listening for writes") == 1; }));
  Subscriber sub(broker.Port(), std::string(kPrefix) + "Line/Temp/result");
  ASSERT_TRUE(sub.Ready());
  const std::string topic = std::string(kPrefix) + "Line/Temp";

  run->engine.Hold();
  ASSERT_TRUE(testing::Publish(broker.Port(), topic, "0"));
  ASSERT_TRUE(WaitUntil([&] { return run->engine.Holding() == 1; }));
  // 1000 commands wait behind the held one; the one after them finds no room.
  std::vector<std::string> lines;
  for (int i = 1; i <= 1001; ++i) lines.push_back(std::to_string(i));
  ASSERT_TRUE(testing::PublishLines(broker.Port(), topic, lines));
  EXPECT_EQ(
      NextReply(sub),
      topic + "/result|" +
          R"({"device":"Line","error":"write refused: too many writes waiting","ok":false,"tag":"Temp","value":null})");
  EXPECT_EQ(
      run->rec.Count("write on " + topic + " not done: write refused: too many writes waiting"), 1);

  run->engine.Release();
  ASSERT_TRUE(WaitUntil([&] { return run->engine.Writes().size() == 1001; }));
  auto writes = run->engine.Writes();
  EXPECT_EQ(writes.front(), "t-temp=0.0");
  EXPECT_EQ(writes.back(), "t-temp=1000.0");
  int refused = 0;
  for (const auto& ev : run->rec.Traffic()) {
    if (ev.action == "write" && ev.note == "write refused: too many writes waiting") ++refused;
  }
  EXPECT_EQ(refused, 1);
}

// A retained command is the broker replaying an old write to the new subscription: it is never
// written, after a restart or a reconnection alike.
TEST(MqttCommands, RetainedCommandsAreIgnored) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  ASSERT_TRUE(testing::Publish(broker.Port(), std::string(kPrefix) + "Line/Temp", "7", true));
  auto run = StartDestination(broker, {}, kTags);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] {
    return run->rec.Count("ignored the retained message on plant1/tarveloquin/write/Line/Temp") ==
           1;
  }));
  // A live command after it is written, and only it.
  Subscriber sub(broker.Port(), std::string(kPrefix) + "#");
  ASSERT_TRUE(sub.Ready());
  ASSERT_TRUE(testing::Publish(broker.Port(), std::string(kPrefix) + "Line/Temp", "8"));
  EXPECT_THAT(NextReply(sub), HasSubstr(R"("value":8)"));
  EXPECT_THAT(run->engine.Writes(), ElementsAre("t-temp=8.0"));
}

// Every reconnection subscribes again, and the broker then replays the retained command that was
// written once as a live one: it is not written a second time.
TEST(MqttCommands, AReconnectionSubscribesAgainWithoutRepeatingARetainedCommand) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  auto run = StartDestination(broker, {}, kTags);
  ASSERT_TRUE(run);
  ASSERT_TRUE(WaitUntil([&] { return run->rec.Count("listening for writes") == 1; }));
  const std::string topic = std::string(kPrefix) + "Line/Temp";
  // Published with the retain flag to a subscription that exists: a live command.
  ASSERT_TRUE(testing::Publish(broker.Port(), topic, "7", true));
  ASSERT_TRUE(WaitUntil([&] { return run->engine.Writes().size() == 1; }));

  // A client with the same identifier takes the session over; the destination reconnects.
  auto other = Client::Make({.serverUri = "tcp://127.0.0.1:" + std::to_string(broker.Port()),
                             .clientId = "tarveloquin-gateway"},
                            {}, {});
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->ConnectNow(std::chrono::seconds(8)));
  (*other)->Close();
  ASSERT_TRUE(WaitUntil([&] { return run->rec.Count("listening for writes") == 2; },
                        std::chrono::seconds(30)))
      << ::testing::PrintToString(run->rec.Logs());
  ASSERT_TRUE(
      WaitUntil([&] { return run->rec.Count("ignored the retained message on " + topic) == 1; }));
  ASSERT_TRUE(testing::Publish(broker.Port(), topic, "8"));
  ASSERT_TRUE(WaitUntil([&] { return run->engine.Writes().size() == 2; }));
  EXPECT_THAT(run->engine.Writes(), ElementsAre("t-temp=7.0", "t-temp=8.0"));
}

TEST(MqttCommands, NoSubscriptionWithoutWritableTagsOrWithCommandsOff) {
  SKIP_WITHOUT_BROKER();
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  struct Case {
    std::string name;
    Config cfg;
    std::vector<adapter::TagInfo> tags;
  };
  const Case cases[] = {
      {"commands off", {.commands = false}, kTags},
      {"only read-only tags", {}, {kTags[1]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = StartDestination(broker, c.cfg, c.tags);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->dest->CommandTopics().empty());
    // A publish round trip after the connection: a subscription would have been made by now.
    ASSERT_TRUE(run->dest->Send(base::Context(), {.topic = "x", .payload = "1"}));
    EXPECT_EQ(run->rec.Count("listening for writes"), 0);
    for (const auto& ev : run->rec.Traffic()) EXPECT_NE(ev.action, "subscribe");
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
