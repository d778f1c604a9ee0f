#include "protocols/mqtt/url.hpp"

#include <algorithm>
#include <cctype>

#include "base/text.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<UrlParts> SplitUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || !ValidScheme(text.substr(0, sep))) return std::nullopt;
  UrlParts u;
  u.scheme = base::AsciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) {
    u.fragment = rest.substr(h + 1);
    u.hasFragment = true;
    rest = rest.substr(0, h);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    u.path = rest.substr(slash);
  }
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userInfo = authority.substr(0, at);
    u.hasUserInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  u.host = host;
  u.port = port;
  return u;
}

std::string JoinUrl(const UrlParts& u, bool keepSecrets) {
  std::string out = u.scheme + "://";
  if (keepSecrets && u.hasUserInfo) out += u.userInfo + "@";
  out += u.host;
  if (!u.port.empty()) out += ":" + u.port;
  out += u.path;
  if (keepSecrets && u.hasQuery) out += "?" + u.query;
  if (keepSecrets && u.hasFragment) out += "#" + u.fragment;
  return out;
}

std::string RedactUrl(std::string_view url) {
  auto parts = SplitUrl(base::TrimSpace(url));
  if (!parts) {
    // Not a URL we can take apart: still never show what follows a "?" or an "@".
    std::string_view t = url.substr(0, url.find_first_of("?#"));
    if (auto at = t.rfind('@'); at != std::string_view::npos) t = t.substr(at + 1);
    return std::string(t);
  }
  return JoinUrl(*parts, false);
}

}  // namespace tarveloquin::protocols::mqtt
