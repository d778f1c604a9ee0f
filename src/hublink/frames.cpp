#include "hublink/frames.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/url.hpp"

namespace tarveloquin::hublink {

namespace {

constexpr std::size_t kMaxLogMessageBytes = 2000;

// Reads a record with `read`; any error leaves the whole record at zero.
template <typename Record, typename Read>
Record DecodeRecord(const base::Json& d, Read read) {
  if (!d.is_object()) return Record{};
  Record rec;
  base::ObjectReader r(d, "d");
  read(r, rec);
  if (!r.Finish()) return Record{};
  return rec;
}

void PutOptional(base::Json& j, const char* key, const std::optional<double>& v) {
  if (v) j[key] = *v;
}

}  // namespace

std::string EncodeFrame(const Frame& frame) {
  base::Json j = base::Json::object();
  j["t"] = frame.t;
  if (frame.id != 0) j["id"] = frame.id;
  if (!frame.d.is_null()) j["d"] = frame.d;
  std::string out = base::WriteJson(j);
  out.push_back('\n');
  return out;
}

std::optional<Frame> DecodeFrame(std::string_view message) {
  auto parsed = base::ParseJson(message);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Frame f;
  base::ObjectReader r(*parsed, "frame");
  r.Get("t", f.t);
  r.Get("id", f.id);
  if (!r.Finish()) return std::nullopt;
  if (const base::Json* d = r.Find("d")) f.d = *d;
  return f;
}

base::Json HealthJson(const Health& h) {
  base::Json j = base::Json::object();
  PutOptional(j, "cpu", h.cpu);
  PutOptional(j, "mem", h.mem);
  PutOptional(j, "disk", h.disk);
  j["uptimeSec"] = h.uptimeSec;
  return j;
}

base::Json HelloJson(const Hello& h) {
  base::Json j = base::Json::object();
  j["protocol"] = h.protocol;
  j["runtimeVersion"] = h.runtimeVersion;
  j["installedVersion"] = h.installedVersion;
  j["autoAccept"] = h.autoAccept;
  j["platform"] = h.platform;
  j["hostname"] = h.hostname;
  j["features"] = h.features;
  j["health"] = HealthJson(h.health);
  return j;
}

base::Json SampleJson(const Sample& s) {
  base::Json j = base::Json::object();
  j["t"] = s.t;
  PutOptional(j, "cpu", s.cpu);
  PutOptional(j, "mem", s.mem);
  PutOptional(j, "disk", s.disk);
  return j;
}

base::Json LogLinesJson(const std::vector<LogLine>& lines) {
  base::Json list = base::Json::array();
  for (const auto& l : lines) {
    base::Json j = base::Json::object();
    j["id"] = l.id;
    j["t"] = l.t;
    j["level"] = l.level;
    j["m"] = l.m;
    list.push_back(std::move(j));
  }
  base::Json out = base::Json::object();
  out["lines"] = std::move(list);
  return out;
}

Logs DecodeLogs(const base::Json& d) {
  return DecodeRecord<Logs>(d, [](base::ObjectReader& r, Logs& rec) {
    r.Get("level", rec.level);
    r.Get("forSec", rec.forSec);
    r.Get("tail", rec.tail);
  });
}

Watch DecodeWatch(const base::Json& d) {
  return DecodeRecord<Watch>(d, [](base::ObjectReader& r, Watch& rec) {
    r.Get("everyMs", rec.everyMs);
    r.Get("forSec", rec.forSec);
  });
}

HistoryRequest DecodeHistoryRequest(const base::Json& d) {
  return DecodeRecord<HistoryRequest>(
      d, [](base::ObjectReader& r, HistoryRequest& rec) { r.Get("sinceSec", rec.sinceSec); });
}

Nudge DecodeNudge(const base::Json& d) {
  return DecodeRecord<Nudge>(d, [](base::ObjectReader& r, Nudge& rec) { r.Get("what", rec.what); });
}

TunnelRequest DecodeTunnelRequest(const base::Json& d) {
  return DecodeRecord<TunnelRequest>(
      d, [](base::ObjectReader& r, TunnelRequest& rec) { r.Get("tunnel", rec.tunnel); });
}

int LevelRank(std::string_view level) {
  if (level == "debug") return 0;
  if (level == "warning") return 2;
  if (level == "error") return 3;
  return 1;
}

std::string CutMessage(std::string_view message) {
  if (message.size() <= kMaxLogMessageBytes) return std::string(message);
  std::string out(base::CutUtf8(message, kMaxLogMessageBytes));
  out += "…";
  return out;
}

base::Status CheckURL(std::string_view url) {
  // The address goes into the sentence as it may be logged: without user-info or query.
  const std::string shown = base::Quote(platform::RedactUrl(url));
  auto parts = platform::ParseUrl(url);
  if (!parts) return base::Failf("the hub's address {} is not a URL", shown);
  if (parts->scheme == "wss") return {};
  if (parts->scheme == "ws") {
    if (platform::IsLoopbackHost(parts->host)) return {};
    return base::Failf("the hub's address {} is not encrypted (ws); only wss is dialled", shown);
  }
  return base::Failf("the hub's address {} is not a WebSocket address (wss://…)", shown);
}

}  // namespace tarveloquin::hublink
