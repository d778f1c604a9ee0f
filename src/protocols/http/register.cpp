// Registers the "http" destination kind and its protocol description (the sign-in it asks for
// by its "auth": a password, a bearer token or an API key).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"
#include "protocols/http/config.hpp"
#include "protocols/http/destination.hpp"

namespace tarveloquin::protocols::http {
namespace {

std::vector<project::SignIn> SignIns(const project::Destination& d) {
  std::string auth = ConfigText(d.config, "auth");
  std::string url = ConfigText(d.config, "url");
  if (auth == "basic") {
    return {{d.id, "password", "password", d.name, url,
             std::string(base::TrimSpace(ConfigText(d.config, "username")))}};
  }
  if (auth == "bearer") return {{d.id, "token", "bearer token", d.name, url, ""}};
  if (auth == "api-key") return {{d.id, "apiKey", "API key", d.name, url, ""}};
  return {};
}

const bool kDescribed = base::MustRegister(
    project::RegisterProtocol({.name = std::string(kKind), .destinationSignIns = SignIns}));

const bool kRegistered =
    base::MustRegister(adapter::RegisterDestination(adapter::DestinationKind<Config>{
        .descriptor = Describe(), .parse = Parse, .check = Validate, .make = NewDestination}));

}  // namespace
}  // namespace tarveloquin::protocols::http
