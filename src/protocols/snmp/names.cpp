#include "protocols/snmp/names.hpp"

#include "base/text.hpp"

namespace tarveloquin::protocols::snmp {

base::Result<Version> ParseVersion(std::string_view text) {
  if (text.empty() || text == "2" || text == "2c" || text == "v2c") return Version::kV2c;
  if (text == "1" || text == "v1") return Version::kV1;
  if (text == "3" || text == "v3") return Version::kV3;
  return base::Failf("snmp: unknown version {} (use v1, v2c, v3)", base::Quote(text));
}

}  // namespace tarveloquin::protocols::snmp
