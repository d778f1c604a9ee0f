// Durations from outside input, converted and multiplied without wrapping.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>
#include <type_traits>

#include "base/time.hpp"

namespace tarveloquin::base {

// `d` in nanoseconds, held at Duration's largest or smallest value where nanoseconds cannot hold
// it (a 10^13 ms interval is about 317 years; in nanoseconds it would wrap negative).
template <class Rep, class Period>
constexpr Duration SaturatingDuration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep> && std::ratio_greater_equal_v<Period, std::nano>);
  using D = std::chrono::duration<Rep, Period>;
  constexpr D kMax = std::chrono::duration_cast<D>(Duration::max());
  constexpr D kMin = std::chrono::duration_cast<D>(Duration::min());
  if (d >= kMax) return Duration::max();
  if (d <= kMin) return Duration::min();
  return std::chrono::duration_cast<Duration>(d);
}

// `d` times `n`, held at Duration's largest or smallest value instead of wrapping.
constexpr Duration SaturatingMul(Duration d, std::int64_t n) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(d.count(), n, &out)) {
    return (d.count() < 0) != (n < 0) ? Duration::min() : Duration::max();
  }
  return Duration(out);
}

}  // namespace tarveloquin::base
