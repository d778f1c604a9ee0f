#include "polling/cycle_clock.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::polling {
namespace {

constexpr base::Duration kWarnEvery = std::chrono::seconds(60);

// Rounded to the nearest millisecond, halves away from zero.
base::Duration RoundToMs(base::Duration d) {
  using std::chrono::milliseconds;
  constexpr auto kHalf = std::chrono::microseconds(500);
  auto ms = d >= base::Duration::zero() ? std::chrono::floor<milliseconds>(d + kHalf)
                                        : std::chrono::ceil<milliseconds>(d - kHalf);
  return ms;
}

}  // namespace

std::string CycleClock::Finish(std::string_view device, std::size_t tags, base::Duration shortest,
                               base::Duration cycle) {
  // The clock is read before the lock is taken: nothing is called out while it is held.
  const base::Time now = clock_.Now();
  std::lock_guard lock(mu_);
  last_ = cycle;
  if (shortest <= base::Duration::zero() || cycle <= shortest) return {};
  std::uint64_t late = late_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!warnedAt_.IsZero() && now.Sub(warnedAt_) < kWarnEvery) return {};
  warnedAt_ = now;
  return fmt::format(
      "device {}: polling {} tags took {}, longer than the {} interval; readings arrive late "
      "(slow link, slow device or too many tags for the interval; {} late cycles so far)",
      device, tags, base::FormatDuration(RoundToMs(cycle)), base::FormatDuration(shortest), late);
}

double CycleClock::LastMs() const {
  std::lock_guard lock(mu_);
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(last_).count()) /
         1000.0;
}

}  // namespace tarveloquin::polling
