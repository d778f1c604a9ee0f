// The "hartip" tag address: which HART read a tag is ("pv", "variable 2", "dynamic 1",
// "longTag", ...). The driver reads it; the description checks it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::hartip {

inline constexpr std::string_view kProtocol = "hartip";

struct Ref {
  // "pv", "current", "percent", "dynamic", "variable", "longtag", "message", "tag" or
  // "descriptor".
  std::string kind;
  std::uint8_t code = 0;  // the device variable code of "variable"
  int index = 0;          // the dynamic variable of "dynamic": 0 (PV) to 3 (QV)

  bool operator==(const Ref&) const = default;
};

// Words in any case, separated by white space: pv, sv, tv, qv, dynamic [0-3], current
// (loopCurrent), percent (percentOfRange), variable N (var, dv, deviceVariable), longTag,
// message, tag, descriptor.
base::Result<Ref> ParseRef(std::string_view address);

}  // namespace tarveloquin::protocols::hartip
