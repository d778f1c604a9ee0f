// The "local-api" source kind's description: the check of its tags' published names, registered
// at program start.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/localapi/name.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     // A configured tag receives the values published under its path: a path that is no
     // publishable name would never receive one.
     .checkAddress = [](const project::Tag& t) { return CheckName(t.source.path); }}));

}  // namespace
}  // namespace tarveloquin::protocols::localapi
