#include "protocols/sequence/watchdog.hpp"

#include <fmt/format.h>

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

Guard::Guard(ScriptRealm& realm, WatchOptions options)
    : realm_(realm),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()) {
  const std::size_t heap = options_.heap == 0 ? kDefaultScriptHeap : options_.heap;
  realm_.SetMemoryText(fmt::format("the script used more than {} MB of memory", heap >> 20));
  task_.emplace("script watchdog", [this](const base::Context& own) { Watch(own); });
}

void Guard::Stop() {
  stopping_.store(true);
  done_.Notify();
  if (task_) task_->Stop();
}

void Guard::Watch(const base::Context&) {
  const base::Duration compute =
      options_.compute <= base::Duration::zero() ? kDefaultCompute : options_.compute;
  base::Duration counted{};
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
      realm_.Interrupt(fmt::format(
          "the script used more than {} of processor time without waiting: a loop that does not "
          "end?",
          base::FormatDuration(compute)));
      return;
    }
  }
}

std::unique_ptr<Guard> Watch(ScriptRealm& realm, WatchOptions options) {
  return std::make_unique<Guard>(realm, std::move(options));
}

}  // namespace tarveloquin::protocols::sequence
