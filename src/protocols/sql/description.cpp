// The "sql" destination: signs in to a database server (not SQLite) with a stored password when a
// user name is set.
#include "base/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/descriptions/config_text.hpp"

namespace tarveloquin::protocols::sql {
namespace {

std::vector<project::SignIn> SignIns(const project::Destination& d) {
  std::string user(base::TrimSpace(ConfigText(d.config, "username")));
  std::string dialect = ConfigText(d.config, "dialect");
  if (user.empty() || dialect.empty() || dialect == "sqlite") return {};
  return {{d.id, "password", "password", d.name,
           project::SqlServer(dialect, ConfigText(d.config, "host"), ConfigInt(d.config, "port"),
                              ConfigText(d.config, "database")),
           std::move(user)}};
}

const bool kDescribed =
    base::MustRegister(project::RegisterProtocol({.name = "sql", .destinationSignIns = SignIns}));

}  // namespace
}  // namespace tarveloquin::protocols::sql
