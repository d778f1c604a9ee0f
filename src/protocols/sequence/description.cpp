// The "sequence" and "script" logic nodes' descriptions: their tag address checks, registered at
// program start.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/sequence/paths.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

base::Status CheckSequencePath(const project::Tag& t) {
  if (auto key = ParsePath(t.source.path); !key) return base::Fail(std::move(key.error()));
  return {};
}

base::Status CheckScriptPath(const project::Tag& t) {
  if (auto key = ParseScriptPath(t.source.path); !key) return base::Fail(std::move(key.error()));
  return {};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol(
        {.name = std::string(kSequenceKind), .checkAddress = CheckSequencePath})) &&
    base::MustRegister(project::RegisterProtocol(
        {.name = std::string(kScriptKind), .checkAddress = CheckScriptPath}));

}  // namespace
}  // namespace tarveloquin::protocols::sequence
