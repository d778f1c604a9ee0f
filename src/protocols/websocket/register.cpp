// Registers the "websocket" destination kind and its description: its clients present a stored
// access token when "auth" is "token".
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"
#include "protocols/websocket/config.hpp"
#include "protocols/websocket/destination.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

std::vector<project::SignIn> SignIns(const project::Destination& d) {
  if (ConfigText(d.config, "auth") != "token") return {};
  return {{d.id, "token", "access token", d.name, "ws://" + ConfigText(d.config, "listen"), ""}};
}

const bool kDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kKind), .destinationSignIns = SignIns}));

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = Describe(), .parse = Parse, .check = Validate, .make = NewDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::websocket
