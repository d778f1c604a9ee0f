// Checked conversions between number types: a value that does not fit gives nothing instead of
// being cut, wrapped or rounded into undefined behaviour.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>
#include <utility>

namespace tarveloquin::base {

// Integer to integer: the value when it fits in To.
template <std::integral To, std::integral From>
constexpr std::optional<To> CheckedCast(From v) {
  if (!std::in_range<To>(v)) return std::nullopt;
  return static_cast<To>(v);
}

// Floating point to integer, dropping the fraction (toward zero); nothing for NaN, infinities and
// values outside To.
template <std::integral To, std::floating_point From>
std::optional<To> CheckedCast(From v) {
  if (!std::isfinite(v)) return std::nullopt;
  From t = std::trunc(v);
  // 2^(digits) is exact in floating point; compare against it rather than against max().
  constexpr From kUpper = static_cast<From>(std::numeric_limits<To>::max() / 2 + 1) * 2;
  constexpr From kLower = static_cast<From>(std::numeric_limits<To>::min());
  if (t >= kUpper || t < kLower) return std::nullopt;
  return static_cast<To>(t);
}

// Floating point to integer only when the value is whole.
template <std::integral To, std::floating_point From>
std::optional<To> ExactCast(From v) {
  if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
  return CheckedCast<To>(v);
}

inline std::optional<std::int64_t> ToInt64(double v) { return CheckedCast<std::int64_t>(v); }
inline std::optional<std::uint64_t> ToUint64(double v) { return CheckedCast<std::uint64_t>(v); }
inline std::optional<int> ToInt(std::int64_t v) { return CheckedCast<int>(v); }

}  // namespace tarveloquin::base
