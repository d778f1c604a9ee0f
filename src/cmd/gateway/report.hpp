// The validation report as the commands print it.
#pragma once

#include <string>

#include "validation/validate.hpp"

namespace tarveloquin::cmd::gateway {

// One line per issue, "  LEVEL   scope        name                     message", then
// "N error(s), M warning(s)". Control characters of the fields are written as escapes ("\n",
// "\x1b"), so one issue is always one line and no field reaches the terminal as a command.
std::string FormatReport(const validation::Report& report);

// Writes FormatReport to standard output.
void PrintReport(const validation::Report& report);

}  // namespace tarveloquin::cmd::gateway
