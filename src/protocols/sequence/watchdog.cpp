#include "protocols/sequence/watchdog.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::sequence {

std::string StopText(const base::Context& ctx, base::Duration limit, bool timedOut) {
  if (!timedOut) {
    if (auto err = ctx.Err(); err && base::Is(*err, base::kDeadlineExceeded)) timedOut = true;
  }
  if (timedOut) return fmt::format("timed out after {}", base::FormatDuration(limit));
  return "stopped";
}

std::string ComputeText(base::Duration compute) {
  return fmt::format(
      "the script used more than {} of processor time without waiting: a loop that does not end?",
      base::FormatDuration(compute));
}

std::string MemoryText(std::size_t heap) {
  return fmt::format("the script used more than {} MB of memory", heap >> 20);
}

// The watching task of one thread that runs scripts.
class Watcher {
 public:
  static Watcher& ForThread() {
    thread_local Watcher watcher;
    return watcher;
  }

  void Arm(Guard* guard) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return job_ == nullptr; });
      job_ = guard;
    }
    changed_.notify_all();
  }
  // Returns once the task has left `guard`; its done signal was notified first.
  void Disarm(Guard* guard) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return job_ != guard; });
  }

 private:
  Watcher() : task_("script watchdog", [this](const base::Context& ctx) { Loop(ctx); }) {}

  void Loop(const base::Context& ctx) {
    for (;;) {
      Guard* guard = nullptr;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, ctx.Token(), [&] { return job_ != nullptr; });
        if (job_ == nullptr) return;
        guard = job_;
      }
      guard->Watch();
      {
        std::lock_guard lock(mu_);
        job_ = nullptr;
      }
      changed_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable_any changed_;
  Guard* job_ = nullptr;  // guarded by mu_
  base::Task task_;       // last: started once the rest is ready, stopped first
};

Guard::Guard(ScriptRealm& realm, WatchOptions options)
    : realm_(realm),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {
  const std::size_t heap = options_.heap == 0 ? kDefaultScriptHeap : options_.heap;
  realm_.SetMemoryText(MemoryText(heap));
  Watcher::ForThread().Arm(this);
  armed_ = true;
}

void Guard::Stop() {
  if (!armed_) return;
  armed_ = false;
  stopping_.store(true);
  done_.Notify();
  Watcher::ForThread().Disarm(this);
}

void Guard::Watch() {
  const base::Duration compute =
      options_.compute <= base::Duration::zero() ? kDefaultCompute : options_.compute;
  base::Duration counted{};
  int ticks = 0;
  for (;;) {
    switch (clock_.Sleep(options_.ctx, kWatchTick, &done_)) {
      case base::Wake::kSignalled:
        return;
      case base::Wake::kStopped: {
        if (stopping_.load()) return;
        const bool timedOut = options_.timedOut && options_.timedOut();
        fired_.store(true);
        realm_.Interrupt(StopText(options_.ctx, options_.limit, timedOut));
        return;
      }
      case base::Wake::kElapsed:
        break;
    }
    if (stopping_.load()) return;
    if (inHost_.load()) continue;
    counted += kWatchTick;
    if (counted > compute) {
      fired_.store(true);
      realm_.Interrupt(ComputeText(compute));
      return;
    }
    // Every 100 ms of counted time the script looks at its memory (reading it is not free).
    if (++ticks % kMemoryEvery == 0) realm_.CheckMemory();
  }
}

std::unique_ptr<Guard> Watch(ScriptRealm& realm, WatchOptions options) {
  return std::make_unique<Guard>(realm, std::move(options));
}

}  // namespace tarveloquin::protocols::sequence
