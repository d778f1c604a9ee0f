// Polling rate of the Modbus source against pymodbus: one device, 100 holding-register tags that
// the poller merges into 10 blocks of 10. Each measurement runs the poller beside a bare loop of
// the same 10 block reads on the same bus, against the same server, in the same run:
//
// - like with like: the bare loop keeps the same tags on the same schedule as the poller (the same
//   interval, and when no tag is due a wait for the next one held to 5..500 ms), so the ratio shows
//   what the poller itself costs. At 1 ms every tag is due whenever the poller looks after its
//   wait; at 10 ms the tags keep a fixed grid.
// - the back-to-back loop reads without any schedule: the ceiling of client and server. No
//   schedule reaches it, since the tags are not due again before the round has ended.
//
//   modbus_poll_bench [seconds per measurement, default 5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "polling/schedule.hpp"
#include "protocols/modbus/source.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr int kTags = 100;
constexpr int kBlock = 10;

const RequestOptions kOptions{.timeout = std::chrono::seconds(2), .retries = 0, .minInterval = {}};

// Rounds of the 10 block reads back to back, or with `pause` between rounds as the poller keeps;
// with a pause, gives also the rate within the rounds.
std::pair<double, double> BareLoop(Manager& manager, const LinkConfig& link, Seconds length,
                                   std::chrono::microseconds pause = {}) {
  auto bus = manager.Acquire(link);
  if (!bus) return {0, 0};
  std::uint64_t requests = 0;
  const auto start = std::chrono::steady_clock::now();
  Seconds took{};
  Seconds inRounds{};
  while (took < length) {
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    const auto roundStart = std::chrono::steady_clock::now();
    for (int first = 0; first < kTags; first += kBlock) {
      ReadReply r = (*bus)->Read({}, 1, 3, first, kBlock, kOptions);
      if (!r.Ok()) {
        std::fprintf(stderr, "bare read failed: %s\n", r.error->msg.c_str());
        std::exit(1);
      }
      ++requests;
    }
    const auto now = std::chrono::steady_clock::now();
    inRounds += now - roundStart;
    took = now - start;
  }
  manager.Release(*bus);
  return {static_cast<double>(requests) / took.count(),
          static_cast<double>(requests) / inRounds.count()};
}

std::string TagId(int address) { return "t" + std::to_string(address); }

// The 10 block reads kept on the poller's schedule: the 100 tags at `interval`, read when due; when
// none is due, a wait for the next one held to 5..500 ms. Requests per second.
double ScheduledLoop(Manager& manager, const LinkConfig& link, Seconds length,
                     std::chrono::milliseconds interval) {
  auto bus = manager.Acquire(link);
  if (!bus) return 0;
  base::Clock& clock = base::SystemClock();
  polling::Schedule sched;
  for (int a = 0; a < kTags; ++a) sched.SetInterval(static_cast<polling::TagIndex>(a), interval);
  std::uint64_t requests = 0;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < length) {
    const base::Time roundStart = clock.Now();
    const std::vector<polling::TagIndex> due = sched.Due(roundStart);
    if (due.empty()) {
      (void)clock.Sleep(
          {}, std::clamp<base::Duration>(sched.NextDue(roundStart), std::chrono::milliseconds(5),
                                         std::chrono::milliseconds(500)));
      continue;
    }
    for (int first = 0; first < kTags; first += kBlock) {
      ReadReply r = (*bus)->Read({}, 1, 3, first, kBlock, kOptions);
      if (!r.Ok()) {
        std::fprintf(stderr, "scheduled read failed: %s\n", r.error->msg.c_str());
        std::exit(1);
      }
      ++requests;
    }
    sched.Done(due, roundStart, clock.Now());
  }
  const Seconds took = std::chrono::steady_clock::now() - start;
  manager.Release(*bus);
  return static_cast<double>(requests) / took.count();
}

struct PollerRate {
  double overall = 0;   // requests per second of the whole run
  double inRounds = 0;  // requests per second of the time spent inside poll rounds
};

PollerRate Poller(Manager& manager, int port, Seconds length, std::int64_t intervalMs) {
  project::Project project;
  project::Device d;
  d.id = "bench";
  d.name = "bench";
  d.enabled = true;
  d.protocol = kProtocolTCP;
  d.host = "127.0.0.1";
  d.port = port;
  d.unitId = 1;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.retries = 0;
  d.limits.minRequestIntervalMs = 0;
  d.limits.maxRequestsPerSecond = 0;
  d.limits.maxBlockSize = kBlock;
  project.devices.push_back(d);
  for (int a = 0; a < kTags; ++a) {
    project::Tag t;
    t.tagId = TagId(a);
    t.name = t.tagId;
    t.enabled = true;
    t.source = {.deviceId = "bench", .registerType = "holding", .address = a, .quantity = 1};
    t.dataType = "uint16";
    t.pollIntervalMs = intervalMs;
    project.tags.push_back(t);
  }
  std::atomic<std::uint64_t> good{0};
  auto source = NewSource(manager, project, {});
  const auto start = std::chrono::steady_clock::now();
  source->Start({}, [&good](tags::Value v) {
    if (v.quality == tags::kGood) good.fetch_add(1, std::memory_order_relaxed);
  });
  // The cycle clock keeps the last round's duration: sample it through the run.
  double cycleSum = 0;
  int cycleSamples = 0;
  while (std::chrono::steady_clock::now() - start < length) {
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
    const double ms = source->Status().at(0).cycleMs;
    if (ms > 0) {
      cycleSum += ms;
      ++cycleSamples;
    }
  }
  const std::uint64_t requests = source->Status().at(0).requests;
  const Seconds took = std::chrono::steady_clock::now() - start;
  source->Close();
  if (good.load() == 0) {
    std::fprintf(stderr, "the poller read nothing\n");
    std::exit(1);
  }
  PollerRate rate;
  rate.overall = static_cast<double>(requests) / took.count();
  if (cycleSamples > 0) rate.inRounds = (kTags / kBlock) / (cycleSum / cycleSamples / 1000.0);
  return rate;
}

int Main(int argc, char** argv) {
  const Seconds length(argc > 1 ? std::atof(argv[1]) : 5.0);
  testing::PeerProcess peer(
      {testing::kPython,
       std::string(TV_SOURCE_DIR) + "/src/protocols/modbus/testdata/modbus_peer.py", "tcp"});
  auto portText = peer.ReadLine();
  if (!portText) {
    std::fprintf(stderr, "pymodbus did not start: %s\n", peer.Stderr().c_str());
    return 1;
  }
  const int port = std::stoi(*portText);
  const LinkConfig link{.protocol = kProtocolTCP, .host = "127.0.0.1", .port = port};
  Manager manager;
  (void)BareLoop(manager, link, Seconds(0.5));  // warm up the server
  const double bare = BareLoop(manager, link, length).first;
  struct Row {
    std::int64_t intervalMs;
    double scheduled;
    PollerRate poller;
  };
  std::vector<Row> rows;
  for (const std::int64_t ms : {1, 10}) {
    Row row{.intervalMs = ms, .scheduled = 0, .poller = {}};
    row.scheduled = ScheduledLoop(manager, link, length, std::chrono::milliseconds(ms));
    row.poller = Poller(manager, port, length, ms);
    rows.push_back(row);
  }
  const auto paced = BareLoop(manager, link, length, std::chrono::milliseconds(5));
  const double bare2 = BareLoop(manager, link, length).first;
  const double baseline = (bare + bare2) / 2;
  std::printf("back-to-back bare loop: %8.0f requests/s (%.0f before, %.0f after)\n", baseline,
              bare, bare2);
  for (const Row& row : rows) {
    std::printf(
        "tags at %2lld ms: bare loop on the schedule %6.0f requests/s, poller %6.0f  ratio %.2f"
        "  (poller against back to back %.2f)\n",
        static_cast<long long>(row.intervalMs), row.scheduled, row.poller.overall,
        row.poller.overall / row.scheduled, row.poller.overall / baseline);
  }
  const PollerRate& fast = rows.front().poller;
  std::printf(
      "within the poller's rounds (1 ms tags): %.0f requests/s; a bare loop with a 5 ms pause "
      "between rounds: %.0f within its rounds (ratio %.2f), %.0f overall\n",
      fast.inRounds, paced.second, fast.inRounds / paced.second, paced.first);
  return 0;
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus

int main(int argc, char** argv) { return tarveloquin::protocols::modbus::Main(argc, argv); }
