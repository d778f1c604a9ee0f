// The "local-api" source kind's description: the check of its tags' published names, and that its
// devices learn their tags, registered at program start.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/localapi/name.hpp"

namespace tarveloquin::protocols::localapi {
namespace {

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol),
     // A configured tag receives the values published under its path: a path that is no
     // publishable name would never receive one.
     .checkAddress = [](const project::Tag& t) { return CheckName(t.source.path); },
     // Whatever is published to the local API under a new name becomes a tag of the device.
     .learnsTags = [](const project::Device&) { return true; }}));

}  // namespace
}  // namespace tarveloquin::protocols::localapi
