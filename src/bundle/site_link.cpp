#include "bundle/site_link.hpp"

#include <tuple>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "bundle/document.hpp"
#include "platform/host.hpp"
#include "platform/url.hpp"

namespace tarveloquin::bundle {
namespace {

namespace record = base::record;

constexpr auto kSiteLinkFields = std::tuple{
    record::Always("format", &SiteLink::format),
    record::Always("version", &SiteLink::version),
    record::Always("server", &SiteLink::server),
    record::Always("projectId", &SiteLink::projectId),
    record::Always("token", &SiteLink::token),
    record::Always("checkEverySec", &SiteLink::checkEverySec),
};

}  // namespace

base::Json ToJson(const SiteLink& v) { return record::Write(v, kSiteLinkFields); }
base::Status FromJson(const base::Json& j, std::string path, SiteLink& out) {
  return record::Read(j, std::move(path), out, kSiteLinkFields);
}

base::Result<SiteLink> ParseUpdate(std::string_view data) {
  SiteLink link;
  if (base::Status read = detail::ReadDocument(data, link, kSiteLinkFields); !read) {
    return base::Fail(base::Wrapf(read.error(), "{} is not readable", kSiteLinkName));
  }
  if (link.format != kSiteLinkFormat || link.version != kSiteLinkVersion) {
    return base::Failf("{} has format {} version {}; this runtime reads {} version 1",
                       kSiteLinkName, base::Quote(link.format), link.version, kSiteLinkFormat);
  }
  std::string_view server = base::TrimSpace(link.server);
  while (server.ends_with('/')) server.remove_suffix(1);
  link.server = std::string(server);
  auto url = platform::ParseUrl(link.server);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return base::Failf("{} names no server to ask ({})", kSiteLinkName, base::Quote(link.server));
  }
  // The token travels with every question, and the answers name the designs this gateway runs.
  if (url->scheme == "http" && !platform::IsLoopbackHost(url->host)) {
    return base::Failf("{} names a server that is not encrypted ({}); only https is asked",
                       kSiteLinkName, base::Quote(link.server));
  }
  if (base::TrimSpace(link.token).empty() || base::TrimSpace(link.projectId).empty()) {
    return base::Fail("update.json carries no token or design");
  }
  if (link.checkEverySec < kLeastCheckEverySec) link.checkEverySec = kDefaultCheckEverySec;
  return link;
}

}  // namespace tarveloquin::bundle
