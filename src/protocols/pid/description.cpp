// The "pid" source kind's description: the check of a loop's tag addresses, registered at program
// start.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/pid/path.hpp"

namespace tarveloquin::protocols::pid {
namespace {

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol), .checkAddress = [](const project::Tag& t) -> base::Status {
       if (auto key = ParsePath(t.source.path); !key) return base::Fail(key.error());
       return {};
     }}));

}  // namespace
}  // namespace tarveloquin::protocols::pid
