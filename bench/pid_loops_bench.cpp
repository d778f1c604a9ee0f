// 100 PID loops of 100 ms on the real clock, for a minute by default, beside a bare ticker of the
// same period in the same run: how late the loops' cycles come against their ticks, and how
// late a ticker that does nothing but wake comes on the same machine at the same time. Each loop
// reads its PV and setpoint from one tag value store, writes its output through a write function
// that stores it, and keeps a state file in a temporary folder, as in the runtime.
//
//   pid_loops_bench [seconds] [loops]
//
// Lateness of a cycle: the time it publishes its output less the time of the tick it answers.
// The clock the loops and the ticker are given records, per thread, the tick each sleep waits
// for; a cycle taken without sleeping (its tick fell during the previous cycle) answers the latest
// tick of the grid. Also counted: cycles more than 1.5 periods after the previous one, which the
// loop itself reports as late.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/task.hpp"
#include "protocols/pid/loop.hpp"
#include "support/testsupport.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::pid {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr milliseconds kPeriod{100};

// The system clock, noting on each thread the tick its last SleepUntil waited for.
struct TickNote {
  base::Instant tick;
  bool fresh = false;  // no cycle has answered it yet
};
thread_local TickNote tTick;

class NotingClock final : public base::Clock {
 public:
  base::Time Now() const override { return real_.Now(); }
  base::Instant Steady() const override { return real_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* s = nullptr) override {
    return real_.Sleep(ctx, d, s);
  }
  base::Wake SleepUntil(const base::Context& ctx, base::Time t,
                        base::Signal* s = nullptr) override {
    tTick = {real_.Steady() + t.Sub(real_.Now()), true};
    return real_.SleepUntil(ctx, t, s);
  }

 private:
  base::Clock& real_ = base::SystemClock();
};

// Called on the cycle's own thread when it publishes.
struct Cycles {
  std::vector<std::int64_t> lateness;  // ns
  std::int64_t late = 0;
  std::optional<base::Instant> previous;

  void Note(base::Instant now) {
    const base::Duration period = kPeriod;
    base::Duration late = now - tTick.tick;
    if (!tTick.fresh) late = late % period;  // a pending tick: the latest of the grid
    tTick.fresh = false;
    lateness.push_back(late.count());
    if (previous && now - *previous > period + period / 2) ++this->late;
    previous = now;
  }
};

std::string Figures(std::vector<std::int64_t> v) {
  if (v.empty()) return "no cycles";
  std::sort(v.begin(), v.end());
  auto ms = [](std::int64_t ns) { return static_cast<double>(ns) / 1e6; };
  return fmt::format("cycles {:7}  median {:7.3f} ms  p99 {:7.3f} ms  max {:8.3f} ms", v.size(),
                     ms(v[v.size() / 2]), ms(v[v.size() * 99 / 100]), ms(v.back()));
}

int Main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const int loops = argc > 2 ? std::atoi(argv[2]) : 100;
  NotingClock clock;
  tags::Store store(clock);
  testing::TempDir dir;

  std::vector<std::unique_ptr<Cycles>> cycles;
  std::vector<std::unique_ptr<Loop>> running;
  for (int i = 0; i < loops; ++i) {
    std::string n = std::to_string(i);
    store.Update({.tagId = "pv" + n, .value = 40.0 + i % 20, .quality = tags::kGood});
    store.Update({.tagId = "valve" + n, .value = 50.0, .quality = tags::kGood});
    project::Device d;
    d.id = "loop-" + n;
    d.name = "Loop " + n;
    d.protocol = "pid";
    d.enabled = true;
    project::PIDLoop l;
    l.pv.tagId = "pv" + n;
    l.sp.value = 50;
    l.kp = 1;
    l.ti = 10;
    l.td = 1;
    l.cycleMs = kPeriod.count();
    l.cvMax = 100;
    l.writeTagIds = {"valve" + n};
    d.pid = l;
    LoopDeps deps{
        .reader = &store,
        // The valve moves a first-order process with a wobble, so every cycle has a
        // new output to write.
        .write = [&store, n, wobble = 0.5](const base::Context&, std::string_view tagId,
                                           const base::Json& value,
                                           std::string_view) mutable -> base::Status {
          double cv = value.get<double>();
          store.Update({.tagId = std::string(tagId), .value = cv, .quality = tags::kGood});
          std::optional<tags::Value> pv = store.Get("pv" + n);
          double was = pv && pv->Number() ? *pv->Number() : 0;
          wobble = -wobble;
          store.Update({.tagId = "pv" + n,
                        .value = was + 0.2 * (cv - was) + wobble,
                        .quality = tags::kGood});
          return {};
        },
        .state = dir.Path() / "pid" / (d.id + ".json"),
        .clock = &clock};
    running.push_back(std::make_unique<Loop>(d, std::move(deps)));
    cycles.push_back(std::make_unique<Cycles>());
  }

  base::CancelSource cancel;
  std::vector<std::unique_ptr<base::Task>> tasks;
  for (int i = 0; i < loops; ++i) {
    Loop* loop = running[i].get();
    Cycles* c = cycles[i].get();
    tasks.push_back(std::make_unique<base::Task>(
        "pid loop",
        [loop, c, &clock](const base::Context& ctx) {
          (void)loop->Run(ctx, [c, &clock](sources::Sample s) {
            if (s.key == "cv") c->Note(clock.Steady());
          });
        },
        nullptr, cancel.Get()));
  }
  // The bare ticker: the same grid, nothing done per tick.
  Cycles bare;
  tasks.push_back(std::make_unique<base::Task>(
      "bare ticker",
      [&bare, &clock](const base::Context& ctx) {
        base::Instant grid = clock.Steady() + kPeriod;
        while (clock.SleepUntil(ctx, clock.Now().Add(grid - clock.Steady())) ==
               base::Wake::kElapsed) {
          base::Instant at = clock.Steady();
          bare.Note(at);
          while (grid <= at) grid += kPeriod;
        }
      },
      nullptr, cancel.Get()));

  std::fprintf(stderr, "running %d loops of %lld ms for %d s...\n", loops,
               static_cast<long long>(kPeriod.count()), seconds);
  base::Context forever;
  clock.Sleep(forever, std::chrono::seconds(seconds));
  cancel.Cancel();
  for (auto& t : tasks) t->Stop();
  running.clear();

  std::vector<std::int64_t> loopLateness;
  std::int64_t loopsLate = 0;
  for (auto& c : cycles) {
    loopLateness.insert(loopLateness.end(), c->lateness.begin(), c->lateness.end());
    loopsLate += c->late;
  }
  std::vector<std::int64_t> bareLateness = bare.lateness;
  std::int64_t bareLate = bare.late;
  std::printf("%d PID loops of %lld ms, %d s (%lld ticks each)\n", loops,
              static_cast<long long>(kPeriod.count()), seconds,
              static_cast<long long>(std::chrono::seconds(seconds) / kPeriod));
  std::printf("  loops        %s  late (>1.5 periods) %lld\n", Figures(loopLateness).c_str(),
              static_cast<long long>(loopsLate));
  std::printf("  bare ticker  %s  late (>1.5 periods) %lld\n", Figures(bareLateness).c_str(),
              static_cast<long long>(bareLate));
  return 0;
}

}  // namespace
}  // namespace tarveloquin::protocols::pid

int main(int argc, char** argv) { return tarveloquin::protocols::pid::Main(argc, argv); }
