#include "protocols/roc/address.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/text.hpp"

namespace tarveloquin::protocols::roc {
namespace {

// A decimal integer with an optional sign, 0-255; digit runs of any length are handled.
bool TlpField(std::string_view part, std::uint8_t& out) {
  std::string_view s = base::TrimSpace(part);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 255) return false;
  }
  if (negative && v != 0) return false;
  out = static_cast<std::uint8_t>(v);
  return true;
}

}  // namespace

std::string TLP::String() const { return fmt::format("{},{},{}", type, logical, parameter); }

base::Result<TLP> ParseTLP(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = trimmed.find(',', at);
    parts.push_back(trimmed.substr(at, comma == std::string_view::npos ? comma : comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (parts.size() != 3) {
    return base::Failf("roc: TLP {} must be \"type,logical,parameter\"", base::Quote(text));
  }
  std::uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    if (!TlpField(parts[i], v[i])) {
      return base::Failf("roc: TLP {} has an invalid field {}", base::Quote(text),
                         base::Quote(parts[i]));
    }
  }
  return TLP{v[0], v[1], v[2]};
}

}  // namespace tarveloquin::protocols::roc
