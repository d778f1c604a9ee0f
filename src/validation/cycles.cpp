// Calculated tags and the circles among their expressions.
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckCycles(Pass&) {}

}  // namespace tarveloquin::validation
