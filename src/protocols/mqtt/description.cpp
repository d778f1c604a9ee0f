// The "mqtt" destination's description: it signs in to its broker with a stored password when a
// user name is set.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"
#include "protocols/mqtt/url.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

std::vector<project::SignIn> SignIns(const project::Destination& d) {
  std::string user(base::TrimSpace(ConfigText(d.config, "username")));
  if (user.empty()) return {};
  return {{d.id, "password", "password", d.name, RedactUrl(ConfigText(d.config, "brokerUrl")),
           std::move(user)}};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "mqtt", .destinationSignIns = SignIns}));

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
