// The IEC 61850 basic types a value can be written as: each type's kind and its range, width or
// size. Encoding and presenting values by them is the data codec's (data.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::protocols::iec61850 {

struct Data;

struct BasicType {
  std::string name;  // upper case
  std::string kind;  // boolean integer unsigned float double bitstring string utctime
  double min = 0;
  double max = 0;
  int width = 0;
  int size = 0;

  base::Result<std::vector<std::uint8_t>> Encode(const Data& value) const;
  // A decoded value as a tag shows it.
  Data Reading(const Data& value) const;
};

std::optional<BasicType> LookupBasicType(std::string_view name);
std::vector<std::string> BasicTypeNames();

}  // namespace tarveloquin::protocols::iec61850
