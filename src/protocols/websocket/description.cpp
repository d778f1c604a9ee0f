// The "websocket" destination's description: its clients present a stored access token when
// "auth" is "token".
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

std::vector<project::SignIn> SignIns(const project::Destination& d) {
  if (ConfigText(d.config, "auth") != "token") return {};
  return {{d.id, "token", "access token", d.name, "ws://" + ConfigText(d.config, "listen"), ""}};
}

const bool kDescribed = base::MustRegister(
    project::RegisterProtocol({.name = "websocket", .destinationSignIns = SignIns}));

}  // namespace
}  // namespace tarveloquin::protocols::websocket
