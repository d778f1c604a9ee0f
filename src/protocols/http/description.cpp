// The "http" destination's description: the sign-in it asks for by its "auth" (a password, a
// bearer token or an API key).
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"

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

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "http", .destinationSignIns = SignIns}));

}  // namespace
}  // namespace tarveloquin::protocols::http
