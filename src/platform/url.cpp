#include "platform/url.hpp"

#include <curl/curl.h>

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
  // curl reads "http:///path" as the host "path"; a URL with an empty authority has no host.
  if (std::size_t sep = url.find("://");
      sep != std::string_view::npos && url.substr(sep + 3).find_first_of("/?#") == 0) {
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
  std::string out;
  std::size_t rest = 0;
  if (std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view authority = url.substr(start, end - start);
    out.append(url.substr(0, start));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    out.append(authority);
    rest = end;
  }
  std::string_view tail = url.substr(rest);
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
