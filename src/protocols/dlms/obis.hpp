// OBIS object codes: the six value groups A to F that name a COSEM object, in their dotted decimal
// form ("1.0.1.8.0.255", or five groups with F = 255) and their 12-digit hexadecimal form
// ("0100010800FF"). The driver reads a tag's address with ParseObis; the description checks it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::dlms {

struct Obis {
  std::array<std::uint8_t, 6> groups{};  // A, B, C, D, E, F

  std::string String() const;  // "1.0.1.8.0.255"
  std::vector<std::uint8_t> Bytes() const { return {groups.begin(), groups.end()}; }
  bool operator==(const Obis&) const = default;
};

base::Result<Obis> ParseObis(std::string_view text);
// A tag's address: ParseObis, with "dlms: no OBIS code, e.g. 1.0.1.8.0.255" for a blank one.
base::Result<Obis> ParseObisAddress(std::string_view path);

}  // namespace tarveloquin::protocols::dlms
