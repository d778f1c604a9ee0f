// Measures a poller's read cycles, counts the late ones and words the warning about them. It logs
// nothing itself: the poller logs the text Finish returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace tarveloquin::polling {

// Written by its poller's task (Finish), read by status requests from any task.
class CycleClock {
 public:
  // `clock` times the warnings; it must outlive the cycle clock.
  explicit CycleClock(const base::Clock& clock) : clock_(clock) {}

  // Records a cycle over `tags` tags that took `cycle`. A cycle strictly longer than `shortest`
  // (when that is above zero) is late; the first late cycle, and the first one at least 60 s
  // after the last warning, return the warning to log. Otherwise the result is empty.
  std::string Finish(std::string_view device, std::size_t tags, base::Duration shortest,
                     base::Duration cycle);

  // The last cycle's duration in milliseconds, to the microsecond.
  double LastMs() const;
  // Late cycles so far.
  std::uint64_t Late() const { return late_.load(std::memory_order_relaxed); }

 private:
  // Set at construction.
  const base::Clock& clock_;

  std::atomic<std::uint64_t> late_{0};

  mutable std::mutex mu_;
  base::Duration last_{};  // guarded by mu_
  base::Time warnedAt_;    // guarded by mu_; zero when never
};

}  // namespace tarveloquin::polling
