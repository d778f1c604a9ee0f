// The broker URL taken apart and put together again, and its form that may be shown: shared by
// the destination and its description (the sign-in names the broker).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarveloquin::protocols::mqtt {

// The parts of scheme://[user-info@]host[:port][/path][?query][#fragment].
struct UrlParts {
  std::string scheme;  // in lower case
  std::string userInfo;
  std::string host;  // an IPv6 address keeps its brackets
  std::string port;
  std::string path;
  std::string query;     // without "?"
  std::string fragment;  // without "#"
  bool hasUserInfo = false;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Nothing when the text is not scheme://authority...; the scheme is lowered.
std::optional<UrlParts> SplitUrl(std::string_view text);

// The URL again; without user-info, query and fragment unless keepSecrets.
std::string JoinUrl(const UrlParts& u, bool keepSecrets);

// A URL as it may be logged or shown: without user-info, query and fragment.
std::string RedactUrl(std::string_view url);

}  // namespace tarveloquin::protocols::mqtt
