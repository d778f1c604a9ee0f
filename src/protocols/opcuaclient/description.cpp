// The "opcua-client" source's description: the user's password as its sign-in and the tag address
// check, registered at program start.
#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "protocols/opcuaclient/address.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

std::vector<project::SignIn> SignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  return {{d.id, "password", "password", d.name,
           EndpointURL(d.host, d.port == 0 ? kDefaultPort : d.port, d.path), std::move(user)}};
}

base::Status CheckAddress(const project::Tag& tag) {
  if (auto id = ParseTagAddress(tag); !id) return base::Fail(std::move(id.error()));
  return {};
}

const bool kDescribed = base::MustRegister(project::RegisterProtocol(
    {.name = std::string(kProtocol), .deviceSignIns = SignIns, .checkAddress = CheckAddress}));

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
