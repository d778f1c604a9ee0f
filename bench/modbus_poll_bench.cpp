// Polling rate of the Modbus source against pymodbus: one device, 100 holding-register tags that
// the poller merges into 10 blocks of 10, polled as fast as their schedule lets it, beside a bare
// loop of the same 10 block reads on the same bus, measured in the same run against the same
// server. Prints both rates in requests per second and their ratio.
//
//   modbus_poll_bench [seconds per measurement, default 5]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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
    t.tagId = "t" + std::to_string(a);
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
  const PollerRate fast = Poller(manager, port, length, 1);
  const auto paced = BareLoop(manager, link, length, std::chrono::milliseconds(5));
  const double bare2 = BareLoop(manager, link, length).first;
  const double baseline = (bare + bare2) / 2;
  std::printf("bare loop:          %8.0f requests/s (%.0f before, %.0f after)\n", baseline, bare,
              bare2);
  std::printf("poller, 1 ms tags:  %8.0f requests/s  ratio %.2f\n", fast.overall,
              fast.overall / baseline);
  std::printf(
      "  within its rounds: %7.0f requests/s  ratio %.2f (between rounds the poller\n"
      "  waits for the next due tag, at least 5 ms)\n",
      fast.inRounds, fast.inRounds / baseline);
  std::printf(
      "bare loop with a 5 ms pause between rounds: %.0f requests/s, %.0f within its "
      "rounds\n",
      paced.first, paced.second);
  std::printf("poller against the paced loop: %.2f overall, %.2f within rounds\n",
              fast.overall / paced.first, fast.inRounds / paced.second);
  return 0;
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus

int main(int argc, char** argv) { return tarveloquin::protocols::modbus::Main(argc, argv); }
