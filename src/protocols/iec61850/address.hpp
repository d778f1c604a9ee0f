// The address of an IEC 61850 tag: an object reference in dot form with its functional
// constraint (IED1/MMXU1.TotW.mag.f[MX]) or in MMS form (IED1/MMXU1$MX$TotW$mag$f), optionally
// followed by a basic type word (IED1/XCBR1.Pos.stVal[ST] DBPOS).
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::protocols::iec61850 {

inline constexpr std::string_view kProtocol = "iec61850";

struct Ref {
  std::string raw;      // the reference without the type word
  std::string fc;       // the functional constraint, upper case
  std::string control;  // LD/LN.DO of an attribute under CO; empty otherwise
  std::string type;     // the basic type's name when the address names one
  bool operator==(const Ref&) const = default;
};

base::Result<Ref> ParseRef(std::string_view text);

}  // namespace tarveloquin::protocols::iec61850
