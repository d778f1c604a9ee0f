#include "protocols/mtconnect/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/percent.hpp"
#include "base/text.hpp"
#include "platform/http_client.hpp"
#include "platform/url.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

platform::HttpClientOptions OptionsOf(const Config& cfg) {
  return {.timeout = std::chrono::seconds(cfg.timeoutSec), .maxBody = kMaxBody};
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.url.empty() && !c.host.empty()) {
    c.url = fmt::format("http://{}:{}", c.host, c.port == 0 ? kDefaultPort : c.port);
  }
  while (!c.url.empty() && c.url.back() == '/') c.url.pop_back();
  if (c.timeoutSec == 0) c.timeoutSec = 15;
  return c;
}

base::Status Config::Validate() const {
  if (url.empty()) return base::Fail(R"(mtconnect: device needs a "url" or a "host")");
  if (auto parsed = platform::ParseUrl(url); !parsed) {
    return base::Fail(base::Wrapf(std::move(parsed.error()),
                                  "mtconnect: {} is not a valid agent URL", base::Quote(url)));
  }
  return {};
}

Client::Client(Config cfg)
    : cfg_(cfg.WithDefaults()), http_(std::make_unique<platform::HttpClient>(OptionsOf(cfg_))) {}

Client::~Client() = default;

std::string Client::Endpoint(std::string_view request,
                             std::map<std::string, std::string> query) const {
  std::string out = cfg_.url;
  if (!cfg_.device.empty()) out += "/" + base::PercentEncode(cfg_.device);
  out += "/";
  out += request;
  if (!cfg_.path.empty()) query["path"] = cfg_.path;
  char sep = '?';
  for (const auto& [name, value] : query) {  // a std::map walks its names in order
    out += sep;
    out += base::PercentEncode(name);
    out += '=';
    out += base::PercentEncode(value);
    sep = '&';
  }
  return out;
}

base::Result<std::string> Client::Get(const base::Context& ctx, const std::string& url) const {
  auto resp = http_->Do(ctx, {.method = "GET", .url = url});
  if (!resp)
    return base::Fail(base::Wrapf(std::move(resp.error()), "mtconnect: requesting {}", url));
  // A body that broke off (a lost connection, the time-out) is no document, even when what came
  // parses: only the size limit may end it early.
  if (!resp->bodyError.empty()) {
    return base::Failf("mtconnect: reading the answer of {}: {}", url, resp->bodyError);
  }
  if (HoldsErrorDoc(resp->body)) return base::Fail(ParseErrorDoc(resp->body));
  if (resp->status != 200) {
    return base::Failf("mtconnect: {} returned HTTP {}", url, resp->status);
  }
  return std::move(resp->body);
}

base::Result<DevicesDoc> Client::Probe(const base::Context& ctx) const {
  auto body = Get(ctx, Endpoint("probe", {}));
  if (!body) return std::unexpected(std::move(body.error()));
  return ParseDevices(*body);
}

base::Result<StreamsDoc> Client::Current(const base::Context& ctx, std::int64_t at) const {
  std::map<std::string, std::string> query;
  if (at > 0) query["at"] = std::to_string(at);
  auto body = Get(ctx, Endpoint("current", std::move(query)));
  if (!body) return std::unexpected(std::move(body.error()));
  return ParseStreams(*body);
}

base::Result<StreamsDoc> Client::Sample(const base::Context& ctx, std::int64_t from,
                                        std::int64_t count) const {
  std::map<std::string, std::string> query;
  if (from > 0) query["from"] = std::to_string(from);
  if (count > 0) query["count"] = std::to_string(count);
  auto body = Get(ctx, Endpoint("sample", std::move(query)));
  if (!body) return std::unexpected(std::move(body.error()));
  return ParseStreams(*body);
}

base::Result<std::int64_t> Client::Poll(const base::Context& ctx, std::int64_t from,
                                        std::int64_t count,
                                        const ObservationHandler& handler) const {
  auto doc = from > 0 ? Sample(ctx, from, count) : Current(ctx, 0);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const std::int64_t next = doc->header.nextSequence;
  if (handler) {
    for (const Observation& o : std::move(*doc).Observations()) handler(o);
  }
  return next != 0 ? next : from;
}

}  // namespace tarveloquin::protocols::mtconnect
