// The deployment package: one deployment as a ZIP archive that another gateway can run from the
// command line. It carries the project file, its io-tag file, its destinations and routes, the
// certificates found in the destinations' configurations and a description (deployment.json)
// that lists the credential keys the target may need. No stored credential goes into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "project/project.hpp"

namespace tarveloquin::api {

inline constexpr std::string_view kDeploymentFormat = "tarveloquin-gateway-deployment";

// The archive of deployment `version` of project `p`, made at `now` by a runtime of version
// `runtimeVersion`.
base::Result<std::string> DeploymentPackage(const project::Project& p, std::int64_t version,
                                            std::string_view runtimeVersion, base::Time now);

}  // namespace tarveloquin::api
