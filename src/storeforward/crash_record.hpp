// The records the crash-safety test writes: each one's content and time follow from its number,
// so a reader can tell a damaged record from a good one.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace tarveloquin::storeforward::crashtest {

inline std::string Content(std::int64_t n) {
  std::string s = "rec " + std::to_string(n) + ";";
  std::size_t len =
      s.size() + static_cast<std::size_t>((static_cast<std::uint64_t>(n) * 2654435761u) % 700);
  for (std::size_t i = s.size(); i < len; ++i) {
    s.push_back(static_cast<char>('a' + (static_cast<std::uint64_t>(n) + i) % 26));
  }
  return s;
}

inline base::Time TimeOf(std::int64_t n) {
  return base::Time::FromUnixMilli(1'767'225'600'000 + n);
}

// The record's number when its content and time are exactly what Content and TimeOf give.
inline std::optional<std::int64_t> Check(std::string_view data, base::Time time) {
  if (!data.starts_with("rec ")) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(data.data() + 4, data.data() + data.size(), n);
  if (ec != std::errc() || end == data.data() + data.size() || *end != ';') return std::nullopt;
  if (data != Content(n) || time != TimeOf(n)) return std::nullopt;
  return n;
}

}  // namespace tarveloquin::storeforward::crashtest
