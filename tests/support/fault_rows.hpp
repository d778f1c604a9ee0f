// Faults played by a protocol's peer, measured end to end through the driver on the generic
// poller in real time: what the other tags keep beside a tag whose reads end the link, how often a
// device that ends every link is dialled, and whether a many-tag read the device never answers
// costs a round. Each protocol's test supplies its peer and driver as a FaultPeer.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "sources/driver.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::testing {

// The tags of every row: four that always answer, and "killer", whose reads the peer may make
// end the link.
inline const std::vector<std::string> kFaultOthers = {"count", "far", "level", "run"};
inline const std::vector<std::string> kFaultTags = {"count", "far", "killer", "level", "run"};

// A protocol's side of the rows: its peer, the faults it plays, and its driver over it.
struct FaultPeer {
  std::function<int()> connections;      // the connections the peer took
  std::function<void(bool)> dropKiller;  // a request naming "killer" ends the link
  std::function<void(std::chrono::milliseconds)> endWhenIdle;  // a link idle that long ends
  std::function<void(bool)> endAfterEveryAnswer;               // every answer ends its link
  std::function<void(bool)> silentToMany;  // a read of several tags is never answered
  std::function<void()> refuseMany;        // reads of several tags are refused
  std::int64_t reconnectMs = 100;          // the device's reconnect interval
  std::int64_t pollMs = 100;               // every tag's poll interval
  std::function<base::Result<std::unique_ptr<sources::Driver>>(
      const sources::Deps&, std::int64_t reconnectMs, std::int64_t pollMs)>
      driver;
};

// The GOOD values of `ids` from the `from`th value emitted on.
inline std::size_t GoodSince(Emitted& emitted, const std::vector<std::string>& ids,
                             std::size_t from) {
  std::lock_guard lock(emitted.mu);
  std::size_t good = 0;
  for (std::size_t i = from; i < emitted.values.size(); ++i) {
    const tags::Value& v = emitted.values[i];
    if (v.quality == tags::kGood && std::ranges::find(ids, v.tagId) != ids.end()) ++good;
  }
  return good;
}

// How many of `ids` are GOOD now (their last value).
inline std::size_t GoodNow(Emitted& emitted, const std::vector<std::string>& ids) {
  std::size_t good = 0;
  for (const std::string& id : ids) {
    auto last = emitted.Last(id);
    good += last && last->quality == tags::kGood ? 1 : 0;
  }
  return good;
}

// The driver polling the peer's device, with what it emitted and logged.
struct FaultRun {
  Emitted emitted;
  LogLines log;
  std::unique_ptr<sources::Driver> driver;

  explicit FaultRun(FaultPeer& peer) {
    sources::Deps deps;
    deps.logf = log.Fn();
    auto made = peer.driver(deps, peer.reconnectMs, peer.pollMs);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    driver = std::move(*made);
    driver->Start(base::Context(), emitted.Fn());
  }
  ~FaultRun() {
    if (driver) driver->Close();
  }
  std::string Log() { return fmt::format("{}", fmt::join(log.Lines(), "\n")); }
};

// A tag whose reads end the link, once found (read apart at its own pace), costs the other tags
// less than a tenth of their rate, measured against the same device before the fault, and the
// device only a few connections. Answers the tags GOOD at the end.
inline std::size_t KillerRow(FaultPeer& peer, std::chrono::milliseconds window) {
  FaultRun run(peer);
  if (!run.driver) return 0;
  EXPECT_TRUE(WaitUntil([&] { return GoodNow(run.emitted, kFaultTags) == kFaultTags.size(); }));
  std::size_t from = run.emitted.Count();
  std::this_thread::sleep_for(window);
  const std::size_t before = GoodSince(run.emitted, kFaultOthers, from);
  peer.dropKiller(true);
  EXPECT_TRUE(
      WaitUntil([&] { return run.log.Count("tag killer dropped the link when read alone") == 1; },
                std::chrono::seconds(20)))
      << run.Log();
  // The round that found it may still be ending.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  from = run.emitted.Count();
  const int dials = peer.connections();
  std::this_thread::sleep_for(window);
  const std::size_t during = GoodSince(run.emitted, kFaultOthers, from);
  EXPECT_GE(static_cast<double>(during), 0.9 * static_cast<double>(before))
      << "GOOD values of the others before the fault " << before << ", with it " << during << "\n"
      << run.Log();
  // The tag's own wait doubles from the reconnect interval: a handful of links in the window.
  EXPECT_LE(peer.connections() - dials, 8) << run.Log();
  return GoodNow(run.emitted, kFaultTags);
}

// A device that ends the link after every answer, whatever was read, is backed off like a lost
// link: with a reconnect interval of 500 ms and rounds every 100 ms, a few connections a second
// at first, then a handful in the next 6 s (one a round would be 60), and its tags still read.
inline void EndsEveryLinkRow(FaultPeer& peer) {
  peer.endAfterEveryAnswer(true);
  peer.reconnectMs = 500;
  FaultRun run(peer);
  if (!run.driver) return;
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int early = peer.connections();
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_GE(early, 3);
  EXPECT_LE(early, 20) << run.Log();
  EXPECT_LE(peer.connections() - early, 4) << run.Log();
  EXPECT_GE(GoodSince(run.emitted, kFaultTags, 0), 3u) << run.Log();
}

// A device (or a firewall) that ends a link once it has carried nothing for 150 ms, polled every
// 300 ms: each round finds its link ended and makes it again at once, charged to nobody. The tags
// keep the rate of a device that keeps its link, no value of another quality is published, the
// many-tag form is kept and no tag is marked, and the device is dialled about once a round.
inline void IdleCloseRow(FaultPeer& peer) {
  peer.pollMs = 300;
  peer.reconnectMs = 2000;  // a loss charged to the device would wait 2 s and more
  std::size_t kept = 0;
  {
    FaultRun run(peer);
    if (!run.driver) return;
    EXPECT_TRUE(WaitUntil([&] { return GoodNow(run.emitted, kFaultTags) == kFaultTags.size(); }));
    const std::size_t from = run.emitted.Count();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kept = GoodSince(run.emitted, kFaultTags, from);
  }
  peer.endWhenIdle(std::chrono::milliseconds(150));
  FaultRun run(peer);
  if (!run.driver) return;
  EXPECT_TRUE(WaitUntil([&] { return GoodNow(run.emitted, kFaultTags) == kFaultTags.size(); }));
  const std::size_t from = run.emitted.Count();
  const int dials = peer.connections();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::size_t good = GoodSince(run.emitted, kFaultTags, from);
  EXPECT_GE(static_cast<double>(good), 0.9 * static_cast<double>(kept))
      << "GOOD values with links kept " << kept << ", ended while idle " << good << "\n"
      << run.Log();
  {
    std::lock_guard lock(run.emitted.mu);
    for (std::size_t i = from; i < run.emitted.values.size(); ++i) {
      const tags::Value& v = run.emitted.values[i];
      EXPECT_TRUE(v.quality == tags::kGood) << v.tagId << ": " << v.error;
    }
  }
  // Ten rounds in the 3 s: about one dial each, none charged (a charge would wait 2 s).
  const int made = peer.connections() - dials;
  EXPECT_GE(made, 5) << "the idle timer did not end the links\n" << run.Log();
  EXPECT_LE(made, 13) << run.Log();
  EXPECT_EQ(run.log.Count("apart"), 0u) << run.Log();
  EXPECT_EQ(run.log.Count("reads of several tags failed"), 0u) << run.Log();
}

// A many-tag read the device never answers is followed at once by the round tag by tag (on a new
// link when the client closed its own on the time-out): no round is published DISCONNECTED or
// TIMEOUT, until the form is given up after three such rounds.
inline void SilentToManyRow(FaultPeer& peer) {
  peer.silentToMany(true);
  FaultRun run(peer);
  if (!run.driver) return;
  EXPECT_TRUE(WaitUntil(
      [&] {
        return run.log.Count(
                   "reads of several tags failed 3 times in a row while single reads "
                   "answered") == 1 &&
               GoodNow(run.emitted, kFaultTags) == kFaultTags.size();
      },
      std::chrono::seconds(30)))
      << run.Log();
  std::lock_guard lock(run.emitted.mu);
  for (const tags::Value& v : run.emitted.values) {
    EXPECT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
  }
}

}  // namespace tarveloquin::testing
