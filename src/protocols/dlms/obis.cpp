#include "protocols/dlms/obis.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/text.hpp"

namespace tarveloquin::protocols::dlms {

std::string Obis::String() const {
  return fmt::format("{}.{}.{}.{}.{}.{}", groups[0], groups[1], groups[2], groups[3], groups[4],
                     groups[5]);
}

base::Result<Obis> ParseObis(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return base::Fail("dlms: empty OBIS code");
  Obis out;
  if (trimmed.find('.') == std::string_view::npos && trimmed.size() == 12) {
    for (std::size_t i = 0; i < 6; ++i) {
      const int hi = base::HexDigit(trimmed[2 * i]);
      const int lo = base::HexDigit(trimmed[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        return base::Failf("dlms: {} is not a valid hex OBIS code", base::Quote(text));
      }
      out.groups[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
  }
  std::vector<std::string_view> parts;
  for (std::size_t from = 0;;) {
    const std::size_t dot = trimmed.find('.', from);
    parts.push_back(trimmed.substr(from, dot == std::string_view::npos ? dot : dot - from));
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (parts.size() == 5) parts.push_back("255");
  if (parts.size() != 6) {
    return base::Failf("dlms: OBIS code {} must have six groups A.B.C.D.E.F", base::Quote(text));
  }
  for (std::size_t i = 0; i < 6; ++i) {
    std::string_view group = base::TrimSpace(parts[i]);
    bool negative = false;
    if (!group.empty() && (group.front() == '+' || group.front() == '-')) {
      negative = group.front() == '-';
      group.remove_prefix(1);
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), value);
    const bool whole = ec == std::errc() && end == group.data() + group.size() && !group.empty();
    if (!whole || value > 255 || (negative && value != 0)) {
      return base::Failf("dlms: OBIS group {} of {} must be 0-255", i + 1, base::Quote(text));
    }
    out.groups[i] = static_cast<std::uint8_t>(value);
  }
  return out;
}

base::Result<Obis> ParseObisAddress(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail("dlms: no OBIS code, e.g. 1.0.1.8.0.255");
  return ParseObis(path);
}

}  // namespace tarveloquin::protocols::dlms
