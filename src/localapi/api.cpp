#include "localapi/api.hpp"

#include <algorithm>
#include <expected>
#include <utility>

#include "adapter/destination.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "localapi/body.hpp"
#include "localapi/loopback.hpp"
#include "platform/host.hpp"
#include "protocols/localapi/name.hpp"

namespace tarveloquin::localapi {
namespace {

using base::Json;
using platform::HttpServerRequest;
using platform::HttpServerResponse;

// Each write waits this long at most for its device.
constexpr base::Duration kWriteDeadline = std::chrono::seconds(15);

constexpr std::string_view kPagesRefused = "the local API does not serve web pages";

// A refusal the handler answers with its status.
struct ApiFailure {
  int status = 400;
  std::string message;
};
template <typename T>
using Checked = std::expected<T, ApiFailure>;

std::unexpected<ApiFailure> Refuse(int status, std::string message) {
  return std::unexpected(ApiFailure{status, std::move(message)});
}

void AddNoSniff(HttpServerResponse& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
}

// One JSON value and a line break, HTML-significant characters escaped.
HttpServerResponse JsonReply(int status, const Json& body) {
  HttpServerResponse r;
  r.status = status;
  AddNoSniff(r);
  r.headers.emplace_back("Content-Type", "application/json");
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = base::WriteJson(body) + "\n";
  return r;
}

// Objects made for one answer have their keys in alphabetical order.
HttpServerResponse ErrorReply(int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = message;
  body["ok"] = false;
  return JsonReply(status, body);
}

HttpServerResponse ErrorReply(const ApiFailure& f) { return ErrorReply(f.status, f.message); }

HttpServerResponse PlainReply(int status, std::string text) {
  HttpServerResponse r;
  r.status = status;
  AddNoSniff(r);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

HttpServerResponse BodyError(const base::Error& err) {
  return ErrorReply(400, "body: " + err.Message());
}

enum class Route { kNone, kInfo, kRead, kWrite, kPublish };

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

Route RouteOf(std::string_view path) {
  if (path == "/v1/info") return Route::kInfo;
  if (path == "/v1/read") return Route::kRead;
  if (path == "/v1/write") return Route::kWrite;
  if (path == "/v1/publish") return Route::kPublish;
  return Route::kNone;
}

// The host of a Host header, its port and brackets taken off.
std::string_view HostOfHeader(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.find(']');
    return close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  }
  std::size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
    return host.substr(0, colon);
  }
  return host;
}

// A Host a page on another site cannot send: a loopback name or address, or this machine's name.
bool HostAdmitted(std::string_view header, std::string_view hostName) {
  std::string host = base::AsciiLower(HostOfHeader(base::TrimSpace(header)));
  if (host.ends_with('.')) host.pop_back();
  if (IsLoopback(host)) return true;
  return !hostName.empty() && host == base::AsciiLower(hostName);
}

// "host:port" of the client, with brackets around an IPv6 address.
std::string ClientAddress(const HttpServerRequest& r) {
  return platform::JoinHostPort(r.peerAddress, r.peerPort);
}

// The request identifier a write's `id` gives: a number as its decimal text without exponent, a
// text trimmed; anything else, and an empty text, gives none.
std::string RequestIdOf(const std::optional<Json>& id) {
  if (!id) return {};
  if (id->is_number_integer() || id->is_number_unsigned()) return id->dump();
  if (id->is_number_float()) return base::FormatFloat(id->get<double>(), 'f', -1);
  if (id->is_string()) return std::string(base::TrimSpace(id->get_ref<const std::string&>()));
  return {};
}

// The `result` record of the wire format, keys in its own order; optional ones left out empty.
struct ResultRecord {
  std::string device;
  std::string tag;
  bool ok = false;
  std::optional<Json> value;
  std::string quality;
  std::string unit;
  std::string timestamp;
  std::string error;
  std::string id;

  Json ToJson() const {
    Json j = Json::object();
    j["device"] = device;
    j["tag"] = tag;
    j["ok"] = ok;
    if (value) j["value"] = *value;
    if (!quality.empty()) j["quality"] = quality;
    if (!unit.empty()) j["unit"] = unit;
    if (!timestamp.empty()) j["timestamp"] = timestamp;
    if (!error.empty()) j["error"] = error;
    if (!id.empty()) j["id"] = id;
    return j;
  }
};

// A value a program may publish, as the inbox takes it: a number (as a double), a boolean or a
// text; what is not gives the refusal's text.
Checked<Json> PublishedValue(const std::string& name, const std::optional<Json>& raw) {
  if (!raw || raw->is_null()) {
    return Refuse(
        400, fmt::format("{}: the value must be a number, true/false or text", base::Quote(name)));
  }
  if (raw->is_object() || raw->is_array()) {
    return Refuse(400, fmt::format("{}: the value must be a number, true/false or text, not an "
                                   "object or a list",
                                   base::Quote(name)));
  }
  if (raw->is_number()) return Json(raw->get<double>());
  if (raw->is_boolean() || raw->is_string()) return *raw;
  return Refuse(
      400, fmt::format("{}: the value must be a number, true/false or text", base::Quote(name)));
}

}  // namespace

struct Api::Found {
  const project::Device* device = nullptr;
  const project::Tag* tag = nullptr;
};

Api::Api(ApiSettings settings)
    : settings_(std::move(settings)),
      write_(settings_.http.writeDevices.begin(), settings_.http.writeDevices.end()) {
  if (!settings_.deps.project) return;
  const project::Project& p = *settings_.deps.project;
  // A later device replaces an earlier one under the same key.
  for (const project::Device& d : p.devices) {
    devices_.insert_or_assign(d.id, &d);
    devices_.insert_or_assign(base::FoldCase(base::TrimSpace(d.name)), &d);
  }
  for (const project::Tag& t : p.tags) {
    if (!t.enabled || t.Calculated()) continue;
    tagsOf_[t.source.deviceId].push_back(&t);
  }
}

std::optional<HttpServerResponse> Api::Refusal(const HttpServerRequest& head) const {
  // Pages in a browser on this machine could otherwise post to the API (a form or a fetch needs
  // no preflight), or reach it by a name of theirs that resolves to loopback.
  if (platform::HeaderValue(head.headers, "Origin")) return ErrorReply(403, kPagesRefused);
  if (settings_.loopbackListen) {
    if (auto host = platform::HeaderValue(head.headers, "Host");
        host && !HostAdmitted(*host, settings_.hostName)) {
      return ErrorReply(403, kPagesRefused);
    }
  }

  Route route = RouteOf(PathOf(head.target));
  if (route == Route::kNone) return PlainReply(404, "404 page not found\n");
  bool get = head.method == "GET" || head.method == "HEAD";
  if (route == Route::kInfo ? !get : head.method != "POST") {
    HttpServerResponse r = PlainReply(405, "Method Not Allowed\n");
    r.headers.emplace_back("Allow", route == Route::kInfo ? "GET, HEAD" : "POST");
    return r;
  }

  if (settings_.http.requireToken) {
    constexpr std::string_view kScheme = "Bearer ";
    std::string given = platform::HeaderValue(head.headers, "Authorization").value_or("");
    bool match =
        std::string_view(given).starts_with(kScheme) &&
        crypto::ConstantTimeEqual(base::TrimSpace(std::string_view(given).substr(kScheme.size())),
                                  settings_.token);
    if (!match) {
      return ErrorReply(401, "token missing or wrong: send Authorization: Bearer <token>");
    }
  } else if ((route == Route::kWrite || route == Route::kPublish) &&
             !IsLoopback(head.peerAddress)) {
    return ErrorReply(403,
                      "writes from the network need requireToken: turn it on in the HTTP in node");
  }
  return std::nullopt;
}

HttpServerResponse Api::Serve(const HttpServerRequest& request) const {
  if (auto refused = Refusal(request)) return std::move(*refused);
  switch (RouteOf(PathOf(request.target))) {
    case Route::kInfo:
      return Info();
    case Route::kRead:
      return Read(request);
    case Route::kWrite:
      return Write(request);
    case Route::kPublish:
      return Publish(request);
    case Route::kNone:
      break;
  }
  return PlainReply(404, "404 page not found\n");
}

HttpServerResponse Api::Info() const {
  const bool reads = settings_.http.allowRead;
  Json devices = Json::array();
  if (settings_.deps.project) {
    for (const project::Device& d : settings_.deps.project->devices) {
      if (!d.enabled) continue;
      const bool writes = write_.contains(d.id);
      Json tagList = Json::array();
      if (auto it = tagsOf_.find(d.id); it != tagsOf_.end()) {
        for (const project::Tag* t : it->second) {
          Json info = Json::object();
          info["id"] = t->tagId;
          info["name"] = t->name;
          info["dataType"] = t->dataType;
          if (!t->unit.empty()) info["unit"] = t->unit;
          info["read"] = reads;
          info["write"] = writes && t->Writable();
          tagList.push_back(std::move(info));
        }
      }
      Json info = Json::object();
      info["id"] = d.id;
      info["name"] = d.name;
      info["protocol"] = d.protocol;
      info["write"] = writes;
      info["tags"] = std::move(tagList);
      devices.push_back(std::move(info));
    }
  }
  bool publish = false;
  if (settings_.deps.publish) {
    publish = settings_.deps.canPublish ? settings_.deps.canPublish() : true;
  }
  Json body = Json::object();
  body["devices"] = std::move(devices);
  body["ok"] = true;
  body["publish"] = publish;
  body["reads"] = reads;
  return JsonReply(200, body);
}

namespace {

// Lookups over the maps the Api holds; declared here to keep the header free of them.
template <typename DeviceMap>
Checked<const project::Device*> LookUpDevice(const DeviceMap& devices, std::string_view given) {
  std::string_view key = base::TrimSpace(given);
  if (key.empty()) return Refuse(400, "\"device\" is required");
  if (auto it = devices.find(key); it != devices.end()) return it->second;
  if (auto it = devices.find(base::FoldCase(key)); it != devices.end()) return it->second;
  return Refuse(404, fmt::format("no device {} in the running design", base::Quote(given)));
}

template <typename TagMap>
Checked<const project::Tag*> LookUpTag(const TagMap& tagsOf, const project::Device& device,
                                       std::string_view given) {
  std::string_view key = base::TrimSpace(given);
  if (key.empty()) return Refuse(400, "\"tag\" is required");
  if (auto it = tagsOf.find(device.id); it != tagsOf.end()) {
    for (const project::Tag* t : it->second) {
      if (t->tagId == key || base::EqualFold(t->name, key)) return t;
    }
  }
  return Refuse(
      404, fmt::format("device {} has no tag {}", base::Quote(device.name), base::Quote(given)));
}

}  // namespace

HttpServerResponse Api::Read(const HttpServerRequest& request) const {
  auto body = DecodeRead(request.body, request.bodyTruncated);
  if (!body) return BodyError(body.error());
  if (!settings_.http.allowRead) {
    return ErrorReply(403, "reads are switched off for this interface in the design");
  }
  auto device = LookUpDevice(devices_, body->device);
  if (!device) return ErrorReply(device.error());

  std::vector<const project::Tag*> chosen;
  if (!body->tag.empty()) {
    auto tag = LookUpTag(tagsOf_, **device, body->tag);
    if (!tag) return ErrorReply(tag.error());
    chosen.push_back(*tag);
  } else if (!body->tags.empty()) {
    for (const std::string& name : body->tags) {
      auto tag = LookUpTag(tagsOf_, **device, name);
      if (!tag) return ErrorReply(tag.error());
      chosen.push_back(*tag);
    }
  } else if (auto it = tagsOf_.find((*device)->id); it != tagsOf_.end()) {
    chosen = it->second;
  }

  Json results = Json::array();
  for (const project::Tag* t : chosen) {
    ResultRecord r{.device = (*device)->name, .tag = t->name, .ok = true, .unit = t->unit};
    std::optional<tags::Value> v;
    if (settings_.deps.get) v = settings_.deps.get(t->tagId);
    if (v) {
      if (!v->value.IsNull()) r.value = tags::ToJson(v->value);
      r.quality = v->quality.Text();
      if (!v->sourceTimestamp.IsZero())
        r.timestamp = base::FormatRfc3339Nano(v->sourceTimestamp.Utc());
      r.error = v->error;
    } else {
      r.quality = "NONE";
    }
    results.push_back(r.ToJson());
  }
  Json out = Json::object();
  out["ok"] = true;
  out["results"] = std::move(results);
  return JsonReply(200, out);
}

HttpServerResponse Api::Write(const HttpServerRequest& request) const {
  auto body = DecodeWrite(request.body, request.bodyTruncated);
  if (!body) return BodyError(body.error());
  std::vector<WriteItem> items = body->writes;
  if (items.empty()) items.push_back(body->top);

  // Every write is checked before any is made.
  struct Planned {
    Found at;
    Json value;
    std::string id;
  };
  std::vector<Planned> planned;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WriteItem& item = items[i];
    auto check = [&]() -> Checked<Planned> {
      auto device = LookUpDevice(devices_, item.device);
      if (!device) return std::unexpected(device.error());
      const project::Device& d = **device;
      if (!write_.contains(d.id)) {
        return Refuse(403, fmt::format("device {} is not enabled for writes in the design: wire "
                                       "the HTTP in node into it and turn on Accept writes",
                                       base::Quote(d.name)));
      }
      auto tag = LookUpTag(tagsOf_, d, item.tag);
      if (!tag) return std::unexpected(tag.error());
      const project::Tag& t = **tag;
      if (!t.Writable()) {
        return Refuse(403, fmt::format("tag {} of {} is read-only: set its access to read/write "
                                       "in the editor",
                                       base::Quote(t.name), base::Quote(d.name)));
      }
      if (!item.value) return Refuse(400, "\"value\" is required");
      if (item.value->is_null())
        return Refuse(400, "\"value\" must be a number, true/false or text");
      return Planned{.at = {&d, &t}, .value = *item.value, .id = RequestIdOf(item.id)};
    };
    auto p = check();
    if (!p)
      return ErrorReply(p.error().status, fmt::format("writes[{}]: {}", i, p.error().message));
    planned.push_back(std::move(*p));
  }

  int status = 200;
  bool failed = false;
  const std::string user = "local API " + ClientAddress(request);
  Json results = Json::array();
  for (const Planned& p : planned) {
    ResultRecord r{
        .device = p.at.device->name, .tag = p.at.tag->name, .value = p.value, .id = p.id};
    if (failed && !body->continueOnError) {
      r.error = "not attempted";
    } else if (!settings_.deps.write) {
      r.error = "this runtime takes no writes from the local API";
      status = 502;
      failed = true;
    } else {
      base::Context ctx = request.ctx.WithTimeout(kWriteDeadline);
      if (!p.id.empty()) ctx = ctx.WithRequestId(p.id);
      if (auto st = settings_.deps.write(ctx, p.at.tag->tagId, p.value, user); st) {
        r.ok = true;
      } else {
        r.error = st.error().Message();
        failed = true;
        if (base::Is(st.error(), adapter::kWriteRefused)) {
          status = 403;
        } else if (status == 200) {
          status = 502;
        }
      }
    }
    results.push_back(r.ToJson());
  }
  Json out = Json::object();
  out["ok"] = !failed;
  out["results"] = std::move(results);
  return JsonReply(status, out);
}

HttpServerResponse Api::Publish(const HttpServerRequest& request) const {
  auto body = DecodePublish(request.body, request.bodyTruncated);
  if (!body) return BodyError(body.error());
  if (!settings_.deps.publish) return ErrorReply(502, "this runtime takes no published values");

  std::vector<std::pair<std::string, std::optional<Json>>> entries;
  for (auto& [name, value] : body->values) entries.emplace_back(name, value);
  if (!base::TrimSpace(body->tag).empty() || body->value) {
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const auto& e) { return e.first == body->tag; });
    if (same != entries.end()) {
      same->second = body->value;
    } else {
      entries.emplace_back(body->tag, body->value);
    }
  }
  if (entries.empty()) {
    return ErrorReply(400,
                      "send {\"tag\": \"name\", \"value\": ...} or {\"values\": {\"name\": value, "
                      "...}}");
  }

  // Every entry is checked before any is published.
  std::vector<std::pair<std::string, Json>> ready;
  for (const auto& [name, raw] : entries) {
    if (auto st = protocols::localapi::CheckName(name); !st) {
      return ErrorReply(400, st.error().Message());
    }
    auto value = PublishedValue(name, raw);
    if (!value) return ErrorReply(value.error());
    ready.emplace_back(std::string(base::TrimSpace(name)), std::move(*value));
  }
  std::int64_t published = 0;
  for (const auto& [name, value] : ready) {
    if (auto st = settings_.deps.publish(name, value); !st) {
      return ErrorReply(409, st.error().Message());
    }
    ++published;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["published"] = published;
  return JsonReply(200, out);
}

}  // namespace tarveloquin::localapi
