// The rules of the logic nodes, called from the device section for their protocols.
#include "validation/pass.hpp"

namespace tarveloquin::validation {

void CheckPidLoop(Pass&, const project::Device&) {}

void CheckScriptNode(Pass&, const project::Device&) {}

void CheckSequence(Pass&, const project::Device&) {}

}  // namespace tarveloquin::validation
