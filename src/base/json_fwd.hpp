// The name base::Json without nlohmann's templates, for headers that only declare functions taking
// or returning it. A file that builds, reads or copies a Json includes base/json.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tarveloquin::base {

using Json = nlohmann::ordered_json;

}  // namespace tarveloquin::base
