// URL helpers shared by the clients of outside services.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::platform {

// The parts of an absolute URL that callers check.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;    // empty when the URL names none
};

// Parses an absolute URL of any scheme; fails on text that is no URL or has no host.
base::Result<UrlParts> ParseUrl(std::string_view url);

// The URL as it may be logged or shown: user-info ("user:password@") and the query ("?...") are
// cut out, everything else is kept as written. The authority is found as leniently as the HTTP
// client finds it: after a scheme and any number of slashes, or at the start without a scheme.
std::string RedactUrl(std::string_view url);

}  // namespace tarveloquin::platform
