#include "engine/watchdog.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task.hpp"
#include "sources/registry.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::engine {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

project::Tag WatchdogTag(std::string id, std::string deviceId, std::int64_t intervalMs) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = true;
  t.source.deviceId = std::move(deviceId);
  t.pollIntervalMs = intervalMs;
  return t;
}

TEST(StaleThresholds, FollowTheIntervalAndSkipUnwatchedTags) {
  sources::TestEntry pushed(
      [](const project::Project&, const std::vector<project::Device>&, const sources::Deps&)
          -> base::Result<std::unique_ptr<sources::Driver>> { return base::Fail("not built"); },
      sources::Addressing::kText, {"test-pushed"}, true);
  project::Project p;
  p.settings.staleAfterIntervals = 3;
  project::Device polled;
  polled.id = "dp";
  polled.protocol = "modbus-tcp";
  project::Device event;
  event.id = "de";
  event.protocol = "test-pushed";
  p.devices.push_back(polled);
  p.devices.push_back(event);
  project::PollGroup slow{.id = "g", .name = "Slow", .intervalMs = 10000};
  p.pollGroups.push_back(slow);

  p.tags.push_back(WatchdogTag("fast", "dp", 500));
  p.tags.push_back(WatchdogTag("slow", "dp", 0));
  p.tags.back().pollGroupId = "g";
  p.tags.push_back(WatchdogTag("nodevice", "missing", 2000));
  p.tags.push_back(WatchdogTag("event", "de", 1000));
  p.tags.push_back(WatchdogTag("disabled", "dp", 1000));
  p.tags.back().enabled = false;
  p.tags.push_back(WatchdogTag("calc", "", 1000));
  p.tags.back().expression = "fast + 1";

  // An interval beyond what a duration holds gives a threshold of years, not an overflow.
  p.tags.push_back(WatchdogTag("forever", "dp", std::numeric_limits<std::int64_t>::max()));

  StaleThresholds got = StaleThresholdsOf(p);
  EXPECT_GT(got["forever"], std::chrono::hours(24 * 365 * 10));
  got.erase("forever");
  EXPECT_EQ(got, (StaleThresholds{
                     {"fast", seconds(3)}, {"slow", seconds(30)}, {"nodevice", seconds(6)}}));

  p.settings.staleAfterIntervals = 0;  // counts as 3
  EXPECT_EQ(StaleThresholdsOf(p).at("slow"), seconds(30));
}

TEST(StaleAge, RoundsToWholeSeconds) {
  struct Case {
    base::Duration age;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{milliseconds(4000), "4s"},
                                         {milliseconds(3499), "3s"},
                                         {milliseconds(3500), "4s"},
                                         {seconds(90), "1m30s"},
                                         {std::chrono::hours(2), "2h0m0s"}}) {
    EXPECT_EQ(StaleAge(c.age), c.text);
  }
}

// By name and through places (whose first pass finds the slots, the second uses them), the same.
TEST(MarkStale, OnlyUsableValuesOlderThanTheThreshold) {
  for (const bool byPlace : {false, true}) {
    SCOPED_TRACE(byPlace ? "through places" : "by name");
    base::FakeClock clock;
    tags::Store store(clock);
    auto put = [&](std::string id, std::string quality) {
      tags::Value v;
      v.tagId = std::move(id);
      v.value = 1.0;
      v.quality = tags::Quality(std::move(quality));
      store.Update(v);
    };
    put("exact", "GOOD");
    put("older", "UNCERTAIN");
    put("bad", "BAD");
    put("later", "GOOD");
    clock.Advance(milliseconds(1));
    put("fresh", "GOOD");
    clock.Advance(seconds(3));
    StaleThresholds thresholds{{"exact", milliseconds(3001)}, {"older", seconds(3)},
                               {"bad", seconds(1)},           {"fresh", seconds(3)},
                               {"absent", seconds(1)},        {"later", seconds(5)}};
    // The tags by position, with places; the list holds every other position (one tag is not
    // watched) and shares the thresholds that repeat.
    std::vector<project::Tag> all;
    WatchList list;
    for (const auto& [id, threshold] : thresholds) {
      project::Tag unwatched;
      unwatched.tagId = "unwatched-" + id;
      all.push_back(unwatched);
      project::Tag t;
      t.tagId = id;
      all.push_back(t);
      auto same = std::ranges::find(list.thresholds, threshold);
      if (same == list.thresholds.end()) {
        list.thresholds.push_back(threshold);
        same = list.thresholds.end() - 1;
      }
      list.watched.push_back({static_cast<std::uint32_t>(all.size() - 1),
                              static_cast<std::uint32_t>(same - list.thresholds.begin())});
    }
    auto places = std::make_unique<tags::Store::Place[]>(all.size());
    list.tags = all;
    list.places = places.get();
    auto pass = [&] {
      if (byPlace) {
        MarkStale(store, list, clock.Now());
      } else {
        MarkStale(store, thresholds, clock.Now());
      }
    };
    pass();
    EXPECT_EQ(store.Get("exact")->quality.Text(), "GOOD");  // exactly as old as the threshold
    EXPECT_EQ(store.Get("older")->quality.Text(), "STALE");
    EXPECT_EQ(store.Get("older")->error, "no update for 3s");
    EXPECT_EQ(store.Get("older")->value, tags::AnyValue(1.0));
    EXPECT_EQ(store.Get("bad")->quality.Text(), "BAD");
    EXPECT_EQ(store.Get("fresh")->quality.Text(), "GOOD");
    EXPECT_EQ(store.Get("later")->quality.Text(), "GOOD");
    EXPECT_FALSE(store.Get("absent"));
    // A later pass sees the values stored since, and a tag whose first value came meanwhile.
    clock.Advance(seconds(2));
    put("exact", "GOOD");
    put("absent", "GOOD");
    pass();
    EXPECT_EQ(store.Get("exact")->quality.Text(), "GOOD");
    EXPECT_EQ(store.Get("later")->quality.Text(), "STALE");
    EXPECT_EQ(store.Get("fresh")->quality.Text(), "STALE");
    EXPECT_EQ(store.Get("absent")->quality.Text(), "GOOD");
    clock.Advance(seconds(2));
    pass();
    EXPECT_EQ(store.Get("absent")->quality.Text(), "STALE");
    EXPECT_EQ(store.Get("exact")->quality.Text(), "GOOD");
  }
}

TEST(RunWatchdog, MarksOnTheTicksOfItsClock) {
  base::FakeClock clock;
  tags::Store store(clock);
  tags::Value v;
  v.tagId = "t";
  v.value = 1.0;
  v.quality = tags::kGood;
  store.Update(v);
  StaleThresholds thresholds{{"t", seconds(3)}};
  base::Task task("watchdog",
                  [&](const base::Context& ctx) { RunWatchdog(ctx, clock, store, thresholds); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(seconds(4));
  EXPECT_TRUE(testing::WaitUntil([&] { return store.Get("t")->quality == tags::kStale; }));
  EXPECT_EQ(store.Get("t")->error, "no update for 4s");
  task.Stop();
}

}  // namespace
}  // namespace tarveloquin::engine
