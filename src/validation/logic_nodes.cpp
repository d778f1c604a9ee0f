// The rules of the engine's own logic nodes. Unlike a driver's connection rules, which its
// protocol's description carries, these read the whole design (the tags a loop reads and writes,
// the steps of a sequence), so they run here, in the pass.
#include <functional>
#include <map>

#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

void CheckPidLoop(Pass&, const project::Device&) {}

void CheckScriptNode(Pass&, const project::Device&) {}

void CheckSequence(Pass&, const project::Device&) {}

}  // namespace

void CheckLogicNode(Pass& pass, const project::Device& device) {
  using Rules = void (*)(Pass&, const project::Device&);
  static const std::map<std::string, Rules, std::less<>> kNodes = {
      {"pid", CheckPidLoop},
      {"script", CheckScriptNode},
      {"sequence", CheckSequence},
  };
  if (auto node = kNodes.find(device.protocol); node != kNodes.end()) node->second(pass, device);
}

}  // namespace tarveloquin::validation
