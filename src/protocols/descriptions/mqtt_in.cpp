// The "mqtt-in" source: subscribes to a broker, signing in with a stored password when a user name
// is set.
#include <fmt/format.h>

#include "base/registry.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

std::vector<project::SignIn> SignIns(const project::Device& d) {
  std::string user(base::TrimSpace(d.username));
  if (user.empty()) return {};
  std::int64_t port = d.port >= 1 ? d.port : (d.tls ? 8883 : 1883);
  return {{d.id, "password", "password", d.name,
           fmt::format("{}://{}:{}", d.tls ? "mqtts" : "mqtt", d.host, port), std::move(user)}};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "mqtt-in", .deviceSignIns = SignIns}));

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
