// A tag address of the "iec104" source: an information object address with the words that say
// how the object is read and written ("IOA 201", "ioa=201 double select", "3000 scaled sbo").
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::iec104 {

struct Ref {
  std::uint32_t ioa = 0;    // 1 to 16777215
  bool isDouble = false;    // a double point, written with a double command
  bool scaled = false;      // written as a scaled set point
  bool normalized = false;  // written as a normalized set point
  bool select = false;      // written with select-before-execute
  friend bool operator==(const Ref&, const Ref&) = default;
};

base::Result<Ref> ParseRef(std::string_view path);

}  // namespace tarveloquin::protocols::iec104
