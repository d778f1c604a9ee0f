#include "platform/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/text.hpp"

namespace tarveloquin::platform {

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextFree {
  void operator()(char* p) const { curl_free(p); }
};

std::string Part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK) return {};
  std::unique_ptr<char, TextFree> owned(raw);
  return raw;
}

}  // namespace

base::Result<UrlParts> ParseUrl(std::string_view url) {
  // curl reads "http:///path" and "http:/path" as the host "path"; a URL has a host only when
  // its scheme is followed by "//" and an authority that is not empty.
  if (std::size_t colon = url.find(':'); colon == std::string_view::npos ||
                                         url.substr(colon + 1, 2) != "//" ||
                                         url.substr(colon + 3).find_first_of("/?#") == 0) {
    return base::Failf("parse {}: no host", base::Quote(url));
  }
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (!u) return base::Fail("out of memory");
  std::string text(url);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return base::Failf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  UrlParts parts;
  parts.scheme = base::AsciiLower(Part(u.get(), CURLUPART_SCHEME));
  parts.host = Part(u.get(), CURLUPART_HOST);
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = Part(u.get(), CURLUPART_PORT);
  if (parts.host.empty()) return base::Failf("parse {}: no host", base::Quote(url));
  return parts;
}

std::string RedactUrl(std::string_view url) {
  // Where the authority begins, read as leniently as the HTTP client reads it: after a scheme
  // followed by any number of slashes ("http:/h", "http:///h" name the host "h" as well), or at
  // the start when there is no scheme, since the client then guesses one.
  std::size_t start = 0;
  if (std::size_t colon = url.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         colon + 1 < url.size() && url[colon + 1] == '/') {
    auto schemeChar = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '-' || c == '.';
    };
    std::string_view scheme = url.substr(0, colon);
    const bool isScheme = std::all_of(scheme.begin(), scheme.end(), schemeChar) &&
                          !(scheme.front() >= '0' && scheme.front() <= '9');
    if (isScheme) start = url.find_first_not_of('/', colon + 1);
    if (start == std::string_view::npos) start = url.size();
  }
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  std::string out(url.substr(0, start));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  out.append(authority);
  std::string_view tail = url.substr(end);
  std::size_t query = tail.find('?');
  std::size_t fragment = tail.find('#');
  if (query != std::string_view::npos && (fragment == std::string_view::npos || query < fragment)) {
    out.append(tail.substr(0, query));
    if (fragment != std::string_view::npos) out.append(tail.substr(fragment));
  } else {
    out.append(tail);
  }
  return out;
}

}  // namespace tarveloquin::platform
