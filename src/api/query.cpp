#include "api/query.hpp"

#include <charconv>
#include <limits>

#include "base/percent.hpp"

namespace tarveloquin::api {

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = base::PercentDecodeQuery(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = base::PercentDecodeQuery(eq == std::string_view::npos ? std::string_view()
                                                                       : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

std::optional<std::int64_t> ParseInteger(std::string_view text, bool saturate) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // Parse with the sign so that the lowest number reads too.
  std::string signedText = (negative ? "-" : "") + std::string(digits);
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (ec == std::errc::result_out_of_range) {
    if (!saturate) return std::nullopt;
    return negative ? std::numeric_limits<std::int64_t>::min()
                    : std::numeric_limits<std::int64_t>::max();
  }
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

}  // namespace tarveloquin::api
