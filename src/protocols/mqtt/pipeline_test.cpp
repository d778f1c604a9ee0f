// Pipelined publishing against a real mosquitto: runs of messages reach the broker in order, a run
// counts as delivered only up to its first message that did not complete, and a broker killed in
// the middle of a stream loses nothing once the delivery worker keeps the tail on disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "protocols/mqtt/destination.hpp"
#include "protocols/mqtt/testbroker.hpp"
#include "routing/delivery.hpp"
#include "storeforward/queue.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;
using testing::Broker;
using testing::Recorder;
using testing::Subscriber;

std::string PipelineUrl(int port) { return "mqtt://127.0.0.1:" + std::to_string(port); }

std::unique_ptr<Destination> MakePipelined(Config cfg, const adapter::Deps& deps) {
  auto d = Destination::Make(std::move(cfg), deps);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? std::move(*d) : nullptr;
}

bool PipelineConnected(Destination& d) {
  return WaitUntil([&] { return d.Status().state == "connected"; }, std::chrono::seconds(30));
}

// Lines the subscriber prints up to (not including) the marker message on `markerTopic`.
std::vector<std::string> LinesUntil(Subscriber& sub, const std::string& markerTopic) {
  std::vector<std::string> lines;
  while (auto line = sub.Next()) {
    if (line->starts_with(markerTopic + "|")) break;
    lines.push_back(*line);
  }
  return lines;
}

TEST(MqttPipeline, RunsArriveInOrderUpToTheFirstFailure) {
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.Port(), "run/#");
  ASSERT_TRUE(sub.Ready());

  struct Case {
    std::string name;
    std::int64_t qos;
    int length;
    int badAt;  // the message with a wildcard in its topic; -1: none
  };
  const std::vector<Case> cases = {
      {"QoS 0", 0, 500, -1},
      {"QoS 1", 1, 500, -1},
      {"QoS 2, a bad topic in the middle", 2, 200, 150},
      {"QoS 1, a bad topic first", 1, 20, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    auto d = MakePipelined(
        {.brokerUrl = PipelineUrl(broker.Port()), .qos = c.qos, .commands = false}, rec.Deps(""));
    ASSERT_TRUE(d);
    d->Start(base::Context());
    ASSERT_TRUE(PipelineConnected(*d));
    std::vector<adapter::Message> run;
    for (int i = 0; i < c.length; ++i) {
      run.push_back({.topic = i == c.badAt ? "run/bad/#" : "run/" + std::to_string(i % 3),
                     .payload = std::to_string(i),
                     .contentType = "text/plain"});
    }
    adapter::RunResult result = d->SendRun(base::Context(), run);
    const int expected = c.badAt < 0 ? c.length : c.badAt;
    EXPECT_EQ(result.delivered, static_cast<std::size_t>(expected));
    if (c.badAt < 0) {
      EXPECT_TRUE(result.status) << result.status.error().Message();
    } else {
      ASSERT_FALSE(result.status);
      EXPECT_EQ(result.status.error().Message(), "invalid publish topic \"run/bad/#\"");
    }
    ASSERT_TRUE(d->Send(base::Context(), {.topic = "run/end", .payload = "end"}));
    std::vector<std::string> want;
    for (int i = 0; i < expected; ++i) {
      want.push_back(fmt::format("run/{}|{}|0|{}", i % 3, std::min<std::int64_t>(c.qos, 2), i));
    }
    const std::vector<std::string> got = LinesUntil(sub, "run/end");
    EXPECT_EQ(got.size(), want.size());
    const auto [gotAt, wantAt] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(gotAt == got.end() && wantAt == want.end())
        << "first difference at " << (gotAt - got.begin()) << ": "
        << (gotAt == got.end() ? "(none)" : *gotAt) << " instead of "
        << (wantAt == want.end() ? "(none)" : *wantAt) << "\n"
        << broker.Log();
    // One traffic event per delivered message, one for the message that stopped the run, one for
    // the marker.
    auto traffic = rec.Traffic();
    ASSERT_EQ(traffic.size(), static_cast<std::size_t>(expected + (c.badAt < 0 ? 0 : 1) + 1));
    if (c.badAt >= 0) {
      EXPECT_EQ(traffic[static_cast<std::size_t>(expected)].status, "error");
      EXPECT_EQ(traffic[static_cast<std::size_t>(expected)].target, "run/bad/#");
    }
    d->Close();
  }

  // Without a connection nothing of a run goes out, at once.
  Recorder rec;
  auto idle = MakePipelined({.brokerUrl = PipelineUrl(broker.Port())}, rec.Deps(""));
  ASSERT_TRUE(idle);
  std::vector<adapter::Message> two = {{.topic = "run/x", .payload = "1"},
                                       {.topic = "run/x", .payload = "2"}};
  adapter::RunResult none = idle->SendRun(base::Context(), two);
  EXPECT_EQ(none.delivered, 0u);
  ASSERT_FALSE(none.status);
  EXPECT_EQ(none.status.error().Message(), "the broker connection is not open");
}

// The broker is stopped and started again while a stream of QoS 1 messages for several tags is on
// its way. With the disk buffer every message arrives, and for each tag the messages first arrive
// in the order they were sent; a message may arrive twice (the broker may have taken a message
// whose acknowledgement the connection lost), never out of order for the first time.
// Over TCP and over WebSocket: the client runs on a different library for each.
class MqttPipelineStop : public ::testing::TestWithParam<std::string> {};

TEST_P(MqttPipelineStop, BrokerStoppedMidStreamLosesNothingAtQos1) {
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  Broker broker(dir.Path(), /*persistent=*/true);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  Subscriber sub(broker.Port(), "flow/#", "pipeline-subscriber");
  ASSERT_TRUE(sub.Ready());

  Recorder rec;
  const std::string url = GetParam() == "websocket"
                              ? "ws://127.0.0.1:" + std::to_string(broker.WsPort()) + "/mqtt"
                              : PipelineUrl(broker.Port());
  auto dest =
      MakePipelined({.brokerUrl = url, .clientId = "pipeline-gateway", .qos = 1, .commands = false},
                    rec.Deps(dir.Path().string()));
  ASSERT_TRUE(dest);
  auto queue = storeforward::Queue::Open(dir.Path() / "buffer", {});
  ASSERT_TRUE(queue) << queue.error().Message();
  std::vector<std::string> logs;
  std::mutex logsMu;
  routing::Delivery delivery("flow", std::move(dest), std::move(*queue), "", 20000,
                             [&](std::string_view level, std::string_view line) {
                               std::lock_guard lock(logsMu);
                               logs.push_back(std::string(level) + " " + std::string(line));
                             });
  base::CancelSource run;
  delivery.Start(run.Get());

  constexpr int kTags = 4;
  constexpr int kMessages = 20000;
  std::atomic<bool> producing{true};
  std::thread producer([&] {
    // About 10,000 changes a second, round-robin over the tags.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      if (i % 100 == 0) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 10));
      }
      delivery.Enqueue({.topic = "flow/t" + std::to_string(i % kTags),
                        .payload = std::to_string(i),
                        .contentType = "text/plain",
                        .time = base::Time::FromUnixMilli(1'767'225'600'000 + i)});
    }
    producing = false;
  });

  std::map<std::string, std::vector<int>> byTag;  // first arrivals, per tag
  std::set<int> seen;
  int duplicates = 0;
  bool stopped = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (seen.size() < static_cast<std::size_t>(kMessages) &&
         std::chrono::steady_clock::now() < deadline) {
    auto line = sub.Next(std::chrono::seconds(20));
    if (!line) break;
    // "<topic>|<qos>|<retain>|<payload>"
    const auto bar = line->find('|');
    const std::string topic = line->substr(0, bar);
    const int n = std::stoi(line->substr(line->rfind('|') + 1));
    if (!seen.insert(n).second) {
      ++duplicates;
    } else {
      byTag[topic].push_back(n);
    }
    if (!stopped && seen.size() >= 4000) {
      // Mid-stream, with publishes on their way.
      stopped = true;
      broker.Stop();
      if (!broker.Start()) {
        ADD_FAILURE() << "the broker did not start again: " << broker.Log();
        break;
      }
    }
  }
  producer.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kMessages));
  for (const auto& [topic, numbers] : byTag) {
    SCOPED_TRACE(topic);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kMessages / kTags));
  }
  // The last acknowledgements may still be on their way after the subscriber has everything.
  EXPECT_TRUE(
      WaitUntil([&] { return delivery.Stats().sent >= static_cast<std::uint64_t>(kMessages); }));
  auto stats = delivery.Stats();
  EXPECT_EQ(stats.dropped, 0u);
  EXPECT_GE(stats.failed, 1u);  // the stop was noticed
  delivery.Stop();
  RecordProperty("duplicates", duplicates);
  std::lock_guard lock(logsMu);
  EXPECT_THAT(logs, ::testing::Contains(::testing::HasSubstr("delivery failed")));
}

INSTANTIATE_TEST_SUITE_P(Transports, MqttPipelineStop, ::testing::Values("tcp", "websocket"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
