// Runs a simulated device (fault_sim_device.hpp) through the generic poller and its FaultPolicy as
// they run, on a fake clock, and keeps what a user of the gateway sees: each tag's values and
// qualities, the connections made, the requests and time-outs of each round, the log.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sources/fault_sim_device.hpp"
#include "sources/polled_rounds.hpp"

namespace tarveloquin::sources::sim {

struct Emitted {
  base::Duration at;
  std::string quality;
  std::string error;
};

struct RoundSeen {
  base::Duration at;
  int requests = 0;
  int hangs = 0;
  std::size_t size = 0;  // the many-tag reader's size learnt (0: the size asked for)
  std::string state;
};

struct Trace {
  std::vector<std::vector<base::Duration>> good;  // per tag: when it read GOOD, in order
  std::vector<std::vector<Emitted>> values;       // per tag: its other values
  std::vector<base::Duration> dials;
  std::vector<RoundSeen> rounds;
  std::vector<std::pair<base::Duration, std::string>> log;
  bool spun = false;  // the rounds asked to go again at once too many times in a row

  // GOOD values of `tag` in [from, to).
  int Good(int tag, base::Duration from, base::Duration to) const {
    const auto& g = good[static_cast<std::size_t>(tag)];
    return static_cast<int>(std::ranges::lower_bound(g, to) - std::ranges::lower_bound(g, from));
  }
  int Dials(base::Duration from, base::Duration to) const {
    return static_cast<int>(
        std::ranges::count_if(dials, [&](base::Duration d) { return d >= from && d < to; }));
  }
  int Logged(std::string_view part, base::Duration from = base::Duration::min()) const {
    return static_cast<int>(std::ranges::count_if(log, [&](const auto& l) {
      return l.first >= from && l.second.find(part) != std::string::npos;
    }));
  }
};

inline Trace Run(const Schedule& schedule, bool faultFree = false) {
  base::FakeClock clock;
  Device device{.clock = clock, .schedule = schedule, .start = clock.Steady()};
  device.faultFree = faultFree;
  Trace trace;
  trace.good.resize(static_cast<std::size_t>(schedule.tags));
  trace.values.resize(static_cast<std::size_t>(schedule.tags));
  project::Project project;
  for (int i = 0; i < schedule.tags; ++i) {
    project::Tag t;
    t.tagId = fmt::format("t{:02}", i);
    t.name = t.tagId;
    t.enabled = true;
    t.source.deviceId = "d1";
    t.source.path = std::to_string(i);
    t.dataType = "uint16";
    const auto own = static_cast<std::size_t>(i);
    t.pollIntervalMs =
        (own < schedule.intervals.size() ? schedule.intervals[own] : schedule.interval).count();
    project.tags.push_back(t);
  }
  project::Device dev;
  dev.id = "d1";
  dev.name = "D";
  dev.enabled = true;
  dev.limits.timeoutMs = kTimeout.count();
  Deps deps;
  deps.clock = &clock;
  deps.logf = [&](std::string_view level, std::string_view line) {
    trace.log.emplace_back(device.Now(), fmt::format("{} {}", level, line));
  };
  const std::size_t asked = schedule.path == Path::kBatch ? kBatchOf
                            : schedule.path == Path::kBlocks
                                ? kBlockOf
                                : static_cast<std::size_t>(schedule.tags);
  auto size = std::make_shared<LearntSize>(clock, asked);
  auto spec = SpecOf(device, schedule.path, size);
  auto bound = detail::BindDevices(spec, {Configured<int>{dev, 0}});
  auto rounds = detail::NewPolledRounds(detail::Erase(spec), project, std::move(bound[0]), deps);
  if (!rounds) throw std::runtime_error(rounds.error().Message());
  auto keep = [&](const tags::Value& v) {
    const auto tag = static_cast<std::size_t>(std::stoi(v.tagId.substr(1)));
    if (v.quality == tags::kGood) {
      trace.good[tag].push_back(device.Now());
    } else {
      trace.values[tag].push_back({device.Now(), v.quality.Text(), v.error});
    }
  };
  Emit emit([&](tags::Value v) { keep(v); }, [&](TagHandle, tags::Value v) { keep(v); });
  int zeroWaits = 0;
  int dials = 0;
  while (device.Now() < schedule.length) {
    const int requests0 = device.requests;
    const int hangs0 = device.hangs;
    const base::Duration at = device.Now();
    auto wait = (*rounds)->Round(base::Context(), emit);
    for (; dials < device.dials; ++dials) trace.dials.push_back(device.Now());
    if (device.requests > requests0) {
      trace.rounds.push_back({.at = at,
                              .requests = device.requests - requests0,
                              .hangs = device.hangs - hangs0,
                              .size = size->Learnt(),
                              .state = (*rounds)->Status().state});
    }
    if (!wait) break;
    if (*wait <= base::Duration::zero()) {
      if (++zeroWaits > 1000) {
        trace.spun = true;
        break;
      }
      continue;
    }
    zeroWaits = 0;
    clock.Advance(*wait);
  }
  return trace;
}

// A seeded random schedule: one path (by the seed, so that consecutive seeds cover each), faults
// of some tags and of the device that start and end at random times in the first ten minutes,
// and a run long enough to see a given-up form and a learnt size come back.
inline Schedule RandomSchedule(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Schedule s;
  s.seed = seed;
  s.path = static_cast<Path>(seed % 4);
  s.tags = pick(4, 10);
  // A slow poll lets a link sit idle long enough for an idle timer to end it.
  s.interval = milliseconds(pick(0, 3) == 0 ? 5000 : 1000);
  const int faults = pick(1, 3);
  for (int i = 0; i < faults; ++i) {
    Fault f;
    f.kind = static_cast<Kind>(pick(0, static_cast<int>(Kind::kIgnoresMany)));
    const int from = pick(0, 480);
    f.from = std::chrono::seconds(from);
    f.to = std::chrono::seconds(from + pick(20, 600 - std::min(from, 400)));
    if (OfTags(f.kind)) {
      // Some tags, never all of them: the others are the ones watched.
      const int n = pick(1, std::max(1, s.tags / 3));
      std::vector<int> all(static_cast<std::size_t>(s.tags));
      std::iota(all.begin(), all.end(), 0);
      std::ranges::shuffle(all, rng);
      f.tags.assign(all.begin(), all.begin() + n);
      std::ranges::sort(f.tags);
    }
    switch (f.kind) {
      case Kind::kIdleClose:
        // A timer longer than the reconnect interval: shorter, a link ended after each round is
        // told from a device that ends every link only by the answers it carried.
        f.n = pick(2500, 4500);
        break;
      case Kind::kGarbleNth:
        f.n = pick(2, 10);
        break;
      case Kind::kRefusesSize:
        f.n = pick(1, s.tags - 1);
        break;
      default:
        break;
    }
    s.faults.push_back(std::move(f));
  }
  return s;
}

}  // namespace tarveloquin::sources::sim
