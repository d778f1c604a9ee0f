#include "protocols/iolink/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <utility>

#include "base/json.hpp"
#include "base/percent.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "platform/http_client.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::iolink {
namespace {

// An answer that is not the JSON a master gives does not read as one (another server on the
// port, a page of a proxy): it proves no more than silence would.
base::Error NotExpected(std::string_view detail = {}) {
  std::string text = "iolink: the master's answer is not the JSON expected";
  if (!detail.empty()) text += fmt::format(": {}", detail);
  return base::Error(std::move(text), &sources::kUnreadAnswer);
}

constexpr std::string_view kPrefix = "/iolink/v1";

// A master's text without control characters, so it cannot forge lines where it is shown.
std::string Printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) out += ch;
  }
  return out;
}

std::string Text(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A JSON number as an integer: fractions cut toward zero, anything out of range or not a number 0.
std::int64_t IntOf(const base::Json& j) {
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (!j.is_number_float()) return 0;
  const double d = j.get<double>();
  return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
}

std::vector<std::uint8_t> Bytes(const base::Json& list) {
  std::vector<std::uint8_t> out;
  if (!list.is_array()) return out;
  for (const base::Json& item : list) {
    // Each integer is cut to its low 8 bits.
    out.push_back(static_cast<std::uint8_t>(IntOf(item)));
  }
  return out;
}

base::Json ByteList(const std::vector<std::uint8_t>& bytes) {
  base::Json list = base::Json::array();
  for (std::uint8_t b : bytes) list.push_back(b);
  return list;
}

// Decodes a successful answer; an empty one gives an empty document. A document nested deeper than
// any answer of a master is refused with the rest.
base::Result<base::Json> Parse(const std::string& body) {
  if (body.empty()) return base::Json::object();
  auto doc = base::ParseJson(body);
  if (!doc) {
    return base::Fail(NotExpected(doc.error().Message()));
  }
  return std::move(*doc);
}

}  // namespace

Config Config::WithDefaults() const {
  Config c = *this;
  if (c.url.empty()) {
    const std::string host = c.host.empty() ? "127.0.0.1" : c.host;
    c.url =
        c.port == 0 || c.port == 80 ? "http://" + host : fmt::format("http://{}:{}", host, c.port);
  }
  while (!c.url.empty() && c.url.back() == '/') c.url.pop_back();
  if (c.master == 0) c.master = 1;
  if (c.portNumber == 0) c.portNumber = 1;
  if (c.deviceAlias.empty()) c.deviceAlias = fmt::format("master{}port{}", c.master, c.portNumber);
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

Client::Client(Config cfg)
    : cfg_(cfg.WithDefaults()),
      http_(std::make_unique<platform::HttpClient>(
          platform::HttpClientOptions{.timeout = cfg_.timeout, .maxBody = kMaxBody})) {}

Client::~Client() = default;

std::string Client::DevicePath() const {
  return "/devices/" + base::PercentEncode(cfg_.deviceAlias);
}

std::string Client::ParameterPath(int index, int subindex) const {
  std::string path = DevicePath() + fmt::format("/parameters/{}/value", index);
  if (subindex > 0) path += fmt::format("?subindex={}", subindex);
  return path;
}

base::Status Client::Do(const base::Context& ctx, std::string_view method, const std::string& path,
                        const std::string* body, std::string* answer) {
  platform::HttpRequest request{.method = std::string(method), .url = cfg_.url};
  request.url += kPrefix;
  request.url += path;
  if (body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  request.headers.emplace_back("Accept", "application/json");
  if (!cfg_.username.empty()) {
    request.headers.emplace_back(
        "Authorization", "Basic " + crypto::Base64Encode(cfg_.username + ":" + cfg_.password));
  }
  auto resp = http_->Do(ctx, request);
  if (!resp) {
    // No answer. The caller's context ending says nothing about the master; anything else
    // (refused or lost connection, the time limit, a reply that is not HTTP) is the master's.
    base::Error err = std::move(resp.error());
    const bool transport = !ctx.Done();
    std::string text = transport ? "iolink: connecting to the master: " : "iolink: ";
    text += err.Message();
    return base::Fail(
        base::Error::Wrap(std::move(text), std::move(err), transport ? &kTransport : nullptr));
  }
  if (resp->status >= 300) {
    // An error body gives the master's message; anything else the plain form below.
    if (auto doc = base::ParseJson(resp->body); doc && doc->is_object()) {
      std::string message = Printable(Text(*doc, "message"));
      if (!message.empty()) {
        return base::Failf("iolink: the master answered {}: {}", resp->status, message);
      }
    }
    return base::Failf("iolink: the master answered HTTP {} for {} {}", resp->status, method, path);
  }
  if (answer != nullptr) {
    // An answer that broke off (a lost connection, the time limit) is no answer: the master's
    // failure, as a lost connection before it is, unless the caller's context ended it. A write
    // needs no body, so its answer stands.
    if (!resp->bodyError.empty()) {
      std::string text = "iolink: reading the master's answer: " + resp->bodyError;
      if (auto ended = ctx.Err()) return base::Fail(base::Error::Wrap(std::move(text), *ended));
      return base::Fail(base::Error(std::move(text), &kTransport));
    }
    *answer = std::move(resp->body);
  }
  return {};
}

base::Result<Identification> Client::Identification(const base::Context& ctx) {
  std::string body;
  if (auto st = Do(ctx, "GET", DevicePath() + "/identification", nullptr, &body); !st) {
    return base::Fail(std::move(st.error()));
  }
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  if (!doc->is_object()) return base::Fail(NotExpected());
  iolink::Identification id;
  auto num = [&](const char* key) -> std::int64_t {
    auto it = doc->find(key);
    return it != doc->end() ? IntOf(*it) : 0;
  };
  id.vendorId = num("vendorId");
  id.deviceId = num("deviceId");
  id.vendorName = Text(*doc, "vendorName");
  id.productName = Text(*doc, "productName");
  id.productId = Text(*doc, "productId");
  id.productText = Text(*doc, "productText");
  id.serialNumber = Text(*doc, "serialNumber");
  id.hardwareRevision = Text(*doc, "hardwareRevision");
  id.firmwareRevision = Text(*doc, "firmwareRevision");
  id.applicationSpecificTag = Text(*doc, "applicationSpecificTag");
  id.functionTag = Text(*doc, "functionTag");
  id.locationTag = Text(*doc, "locationTag");
  return id;
}

base::Result<PortStatus> Client::PortStatus(const base::Context& ctx) {
  std::string body;
  const std::string path = fmt::format("/masters/{}/ports/{}/status", cfg_.master, cfg_.portNumber);
  if (auto st = Do(ctx, "GET", path, nullptr, &body); !st) return base::Fail(std::move(st.error()));
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  if (!doc->is_object()) return base::Fail(NotExpected());
  iolink::PortStatus ps;
  ps.statusInfo = Text(*doc, "statusInfo");
  ps.iolinkRevision = Text(*doc, "iolinkRevision");
  ps.transmissionRate = Text(*doc, "transmissionRate");
  if (auto it = doc->find("masterCycleTime"); it != doc->end() && it->is_number()) {
    ps.masterCycleTime = it->get<double>();
  }
  return ps;
}

base::Result<ProcessData> ParseProcessData(const std::string& body) {
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  if (!doc->is_object()) return base::Fail(NotExpected());
  ProcessData pd;
  auto side = [&](const char* key, std::vector<std::uint8_t>& bytes, bool& valid) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_object()) return;
    auto io = it->find("iolink");
    if (io == it->end() || !io->is_object()) return;
    if (auto v = io->find("valid"); v != io->end() && v->is_boolean()) valid = v->get<bool>();
    if (auto v = io->find("value"); v != io->end()) bytes = Bytes(*v);
  };
  side("getData", pd.input, pd.inputValid);
  side("setData", pd.output, pd.outputValid);
  return pd;
}

base::Result<ProcessData> Client::ProcessData(const base::Context& ctx) {
  std::string body;
  if (auto st = Do(ctx, "GET", DevicePath() + "/processdata/value", nullptr, &body); !st) {
    return base::Fail(std::move(st.error()));
  }
  return ParseProcessData(body);
}

base::Status Client::WriteProcessData(const base::Context& ctx,
                                      const std::vector<std::uint8_t>& bytes) {
  base::Json doc = base::Json::object();
  doc["iolink"] = base::Json::object();
  doc["iolink"]["valid"] = true;
  doc["iolink"]["value"] = ByteList(bytes);
  const std::string body = doc.dump();
  return Do(ctx, "POST", DevicePath() + "/processdata/setdata/value", &body, nullptr);
}

base::Result<std::vector<std::uint8_t>> Client::Parameter(const base::Context& ctx, int index,
                                                          int subindex) {
  std::string body;
  if (auto st = Do(ctx, "GET", ParameterPath(index, subindex), nullptr, &body); !st) {
    return base::Fail(std::move(st.error()));
  }
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  if (!doc->is_object()) return base::Fail(NotExpected());
  auto it = doc->find("value");
  return it == doc->end() ? std::vector<std::uint8_t>() : Bytes(*it);
}

base::Status Client::WriteParameter(const base::Context& ctx, int index, int subindex,
                                    const std::vector<std::uint8_t>& bytes) {
  base::Json doc = base::Json::object();
  doc["value"] = ByteList(bytes);
  const std::string body = doc.dump();
  return Do(ctx, "POST", ParameterPath(index, subindex), &body, nullptr);
}

base::Result<std::vector<std::int64_t>> Client::Masters(const base::Context& ctx) {
  std::string body;
  if (auto st = Do(ctx, "GET", "/masters", nullptr, &body); !st)
    return base::Fail(std::move(st.error()));
  if (body.empty()) return std::vector<std::int64_t>();
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  std::vector<std::int64_t> out;
  if (!doc->is_array()) return base::Fail(NotExpected());
  for (const base::Json& m : *doc) {
    auto it = m.is_object() ? m.find("masterNumber") : m.end();
    out.push_back(m.is_object() && it != m.end() ? IntOf(*it) : 0);
  }
  return out;
}

base::Result<std::vector<Port>> Client::Ports(const base::Context& ctx) {
  std::string body;
  if (auto st = Do(ctx, "GET", fmt::format("/masters/{}/ports", cfg_.master), nullptr, &body);
      !st) {
    return base::Fail(std::move(st.error()));
  }
  if (body.empty()) return std::vector<Port>();
  auto doc = Parse(body);
  if (!doc) return base::Fail(std::move(doc.error()));
  if (!doc->is_array()) return base::Fail(NotExpected());
  std::vector<Port> out;
  for (const base::Json& p : *doc) {
    if (!p.is_object()) return base::Fail(NotExpected());
    Port port;
    if (auto it = p.find("portNumber"); it != p.end()) port.portNumber = IntOf(*it);
    port.deviceAlias = Text(p, "deviceAlias");
    out.push_back(std::move(port));
  }
  return out;
}

base::Status Client::Connect(const base::Context& ctx) {
  base::Status st;
  if (cfg_.deviceAlias == "." || cfg_.deviceAlias == "..") {
    st = base::Fail(
        base::Errorf("iolink: device alias {} is not allowed", base::Quote(cfg_.deviceAlias)));
  } else if (auto id = Identification(ctx); !id) {
    st = base::Fail(std::move(id.error()));
  }
  std::lock_guard lock(mu_);
  held_ = st.has_value();
  return st;
}

bool Client::Holding(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!held_) return false;
  }
  if (Identification(ctx)) return true;
  std::lock_guard lock(mu_);
  held_ = false;
  return false;
}

void Client::Close() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  http_->CloseIdle();
}

}  // namespace tarveloquin::protocols::iolink
