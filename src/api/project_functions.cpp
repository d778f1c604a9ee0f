// Project helpers shared by the routes that handle projects.
#include "api/server.hpp"
#include "project/project.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

base::Result<project::Project> Server::Project(const Request& r) {
  auto p = store_->Project(r.Param("id"));
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  return p;
}

// Interim forms until the project routes land: validation without the credential check, and no
// secret fields.
validation::Report Server::Validate(const project::Project& p) { return validation::Validate(p); }

base::Status Server::ExtractSecrets(project::Project& /*p*/) { return {}; }

std::vector<std::string> SecretKeysOf(std::string_view /*kind*/) { return {}; }

base::Json StripSecrets(std::string_view /*kind*/, const base::Json& config) { return config; }

std::string SlugName(std::string_view name) { return std::string(name); }

}  // namespace tarveloquin::api
