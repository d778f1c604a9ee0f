// The validation report as the commands print it.
#pragma once

#include <string>

#include "validation/validate.hpp"

namespace tarveloquin::cmd::gateway {

// One line per issue, "  LEVEL   scope        name                     message", then
// "N error(s), M warning(s)".
std::string FormatReport(const validation::Report& report);

// Writes FormatReport to standard output.
void PrintReport(const validation::Report& report);

}  // namespace tarveloquin::cmd::gateway
