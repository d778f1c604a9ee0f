#include "protocols/egd/address.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/text.hpp"

namespace tarveloquin::protocols::egd {
namespace {

// A run of decimal digits, held at `cap` when larger; nothing when empty or not all digits.
bool EgdDigits(std::string_view s, std::uint64_t cap, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    v = v > (cap - d) / 10 ? cap : v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

base::Result<Addr> ParseAddr(std::string_view text) {
  const std::string_view s = base::TrimSpace(text);
  const std::size_t colon = s.find(':');
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t exchange = 0;
  std::uint64_t offset = 0;
  if (colon == std::string_view::npos ||
      !EgdDigits(s.substr(0, colon), std::numeric_limits<std::uint64_t>::max(), exchange) ||
      !EgdDigits(s.substr(colon + 1), kMaxOffset, offset)) {
    return base::Failf("{}: not an EGD address (use exchange:offset, such as 1:0)", text);
  }
  if (exchange > std::numeric_limits<std::uint32_t>::max()) {
    return base::Failf("{}: exchange id is out of range", text);
  }
  return Addr{.exchange = static_cast<std::uint32_t>(exchange),
              .offset = static_cast<std::int64_t>(offset)};
}

std::string SampleKey(const Addr& a) { return fmt::format("{}@{}", a.exchange, a.offset); }

}  // namespace tarveloquin::protocols::egd
