#include "iotag/iotag.hpp"

#include <utf8proc.h>

#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/codec.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::iotag {

using base::Json;
using base::ObjectReader;
using base::Status;

namespace {

// True when the file carries devices of the protocol with serial-line settings.
bool SerialLink(std::string_view protocol) {
  auto described = project::FindProtocol(protocol);
  return described && described->ioTagLink == project::IoTagLink::kSerial;
}

Json Connection(const project::Device& d) {
  Json c = Json::object();
  c["unitId"] = d.unitId;
  c["timeoutMs"] = d.limits.timeoutMs;
  if (SerialLink(d.protocol)) {
    c["serialPort"] = d.serialPort;
    c["baudRate"] = d.baud;
    c["dataBits"] = d.dataBits;
    c["stopBits"] = d.stopBits;
    c["parity"] = d.parity;
  } else {
    c["host"] = d.host;
    c["port"] = d.port;
  }
  return c;
}

// File identifiers of the project's devices, by position. The n-th device with a slug gets
// slug-n; should that be another device's slug already, counting goes on until it is free, so no
// two devices of one file share an identifier.
std::vector<std::string> FileDeviceIds(const project::Project& p) {
  std::vector<std::string> ids;
  std::unordered_map<std::string, int> seen;
  std::unordered_set<std::string> used;
  for (const project::Device& d : p.devices) {
    std::string slug = Slug(d.name);
    int n = ++seen[slug];
    std::string id = n == 1 ? slug : slug + "-" + std::to_string(n);
    while (used.contains(id)) {
      n = ++seen[slug];
      id = slug + "-" + std::to_string(n);
    }
    used.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

std::string Slug(std::string_view name) {
  std::string_view text = base::TrimSpace(name);
  std::string out;
  bool pending = false;  // a run of dropped characters since the last kept one
  while (!text.empty()) {
    base::Rune r = base::DecodeRune(text);
    text.remove_prefix(r.length);
    char32_t c =
        r.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code)))
                : r.code;
    bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    if (!keep) {
      pending = true;
      continue;
    }
    if (pending && !out.empty()) out += '-';
    pending = false;
    out += static_cast<char>(c);
  }
  return out.empty() ? "device" : out;
}

IoTagFile ExportIoTag(const project::Project& p, base::Time now) {
  IoTagFile f;
  f.schema = kSchema;
  f.version = kVersion;
  f.generator = kGenerator;
  f.generatedAt = base::FormatRfc3339(now.Utc());
  f.addressing = kAddressing;

  std::vector<std::string> ids = FileDeviceIds(p);
  std::unordered_map<std::string, std::size_t> byId;  // project id to position, first one wins
  for (std::size_t i = 0; i < p.devices.size(); i++) {
    const project::Device& d = p.devices[i];
    byId.emplace(d.id, i);
    f.devices.push_back({.deviceId = ids[i],
                         .name = d.name,
                         .description = d.description,
                         .protocol = d.protocol,
                         .connection = Connection(d)});
  }

  for (const project::Tag& t : p.tags) {
    if (t.Calculated()) continue;
    auto it = byId.find(t.source.deviceId);
    if (it == byId.end()) continue;
    const project::Device& d = p.devices[it->second];
    IoTagEntry e{
        .tagId = t.tagId,
        .name = t.name,
        .description = t.description,
        .protocol = d.protocol,
        .device = ids[it->second],
        .registerType = std::string(project::IoTagRegisterName(t.source.registerType)),
        .functionCode = project::IoTagFunctionCode(t.source.registerType),
        .address = t.source.address,
        .quantity = t.source.quantity,
        .dataType = base::AsciiUpper(t.dataType),
        .byteOrder = t.byteOrder,
        .scale = t.scale,
        .offset = t.offset,
        .unit = t.unit,
        .pollInterval = project::Interval(p, t).count(),
        .readWrite = "R",
        .group = t.group,
    };
    if (t.dataType == "bit") e.bit = t.bit;
    f.tags.push_back(std::move(e));
  }
  return f;
}

IoTagFile ExportIoTag(const project::Project& p) {
  return ExportIoTag(p, base::SystemClock().Now());
}

base::Result<IoTagFile> MigrateIoTag(std::string_view bytes) {
  auto doc = base::ParseJson(bytes);
  if (!doc) return base::Fail(base::Wrapf(doc.error(), "not valid JSON"));

  std::string schema;
  std::string version;
  ObjectReader head(*doc, "");
  head.Get("schema", schema);
  head.Get("version", version);
  if (auto st = head.Finish(); !st) return base::Fail(base::Wrapf(st.error(), "not valid JSON"));

  if (schema != kSchema)
    return base::Failf("not an io-tag.json file (schema {})", base::Quote(schema));
  std::string_view major = std::string_view(version).substr(0, version.find('.'));
  if (!major.empty() && major != "0" && major != "1") {
    return base::Failf(
        "io-tag.json version {} is newer than this gateway understands ({}); update the gateway",
        version, kVersion);
  }

  IoTagFile f;
  if (auto st = FromJson(*doc, "", f); !st) return base::Fail(st.error());
  // Files of version 0.x have the same layout.
  f.version = kVersion;
  return f;
}

// ---- the document's JSON form ----

Json ToJson(const IoTagDevice& v) {
  Json j = Json::object();
  j["deviceId"] = v.deviceId;
  j["name"] = v.name;
  j["vendor"] = v.vendor;
  j["model"] = v.model;
  j["description"] = v.description;
  j["protocol"] = v.protocol;
  j["connection"] = v.connection.is_object() ? v.connection : Json::object();
  return j;
}

Json ToJson(const Scaling& v) {
  Json j = Json::object();
  j["multiplier"] = v.multiplier;
  j["divider"] = v.divider;
  j["offset"] = v.offset;
  return j;
}

Json ToJson(const IoTagEntry& v) {
  Json j = Json::object();
  j["tagId"] = v.tagId;
  j["name"] = v.name;
  j["description"] = v.description;
  j["protocol"] = v.protocol;
  j["device"] = v.device;
  j["registerType"] = v.registerType;
  j["functionCode"] = v.functionCode;
  j["address"] = v.address;
  j["quantity"] = v.quantity;
  j["dataType"] = v.dataType;
  j["byteOrder"] = v.byteOrder;
  if (v.bit) j["bit"] = *v.bit;
  j["scale"] = v.scale;
  j["offset"] = v.offset;
  if (v.scaling) j["scaling"] = ToJson(*v.scaling);
  j["unit"] = v.unit;
  j["pollInterval"] = v.pollInterval;
  j["readWrite"] = v.readWrite;
  if (!v.group.empty()) j["group"] = v.group;
  return j;
}

Json ToJson(const IoTagFile& v) {
  Json j = Json::object();
  j["schema"] = v.schema;
  j["version"] = v.version;
  j["generator"] = v.generator;
  j["generatedAt"] = v.generatedAt;
  j["addressing"] = v.addressing;
  j["devices"] = project::codec::EncodeList(v.devices);
  j["tags"] = project::codec::EncodeList(v.tags);
  return j;
}

Json ToJson(const ImportResult& v) {
  Json j = Json::object();
  j["devices"] = v.devices;
  j["tags"] = v.tags;
  j["skipped"] = v.skipped;  // [] when empty
  return j;
}

Status FromJson(const Json& j, std::string path, IoTagDevice& out) {
  ObjectReader r(j, std::move(path));
  r.Get("deviceId", out.deviceId);
  r.Get("name", out.name);
  r.Get("vendor", out.vendor);
  r.Get("model", out.model);
  r.Get("description", out.description);
  r.Get("protocol", out.protocol);
  if (const Json* c = r.Find("connection"); c != nullptr && !c->is_null()) {
    if (c->is_object()) {
      out.connection = *c;
    } else {
      r.Mismatch("connection", "an object", *c);
    }
  }
  return r.Finish();
}

Status FromJson(const Json& j, std::string path, Scaling& out) {
  ObjectReader r(j, std::move(path));
  r.Get("multiplier", out.multiplier);
  r.Get("divider", out.divider);
  r.Get("offset", out.offset);
  return r.Finish();
}

Status FromJson(const Json& j, std::string path, IoTagEntry& out) {
  ObjectReader r(j, std::move(path));
  r.Get("tagId", out.tagId);
  r.Get("name", out.name);
  r.Get("description", out.description);
  r.Get("protocol", out.protocol);
  r.Get("device", out.device);
  r.Get("registerType", out.registerType);
  r.Get("functionCode", out.functionCode);
  r.Get("address", out.address);
  r.Get("quantity", out.quantity);
  r.Get("dataType", out.dataType);
  r.Get("byteOrder", out.byteOrder);
  r.Get("bit", out.bit);
  r.Get("scale", out.scale);
  r.Get("offset", out.offset);
  project::codec::GetRecord(r, "scaling", out.scaling);
  r.Get("unit", out.unit);
  r.Get("pollInterval", out.pollInterval);
  r.Get("readWrite", out.readWrite);
  r.Get("group", out.group);
  return r.Finish();
}

Status FromJson(const Json& j, std::string path, IoTagFile& out) {
  ObjectReader r(j, std::move(path));
  r.Get("schema", out.schema);
  r.Get("version", out.version);
  r.Get("generator", out.generator);
  r.Get("generatedAt", out.generatedAt);
  r.Get("addressing", out.addressing);
  project::codec::GetList(r, "devices", out.devices);
  project::codec::GetList(r, "tags", out.tags);
  return r.Finish();
}

}  // namespace tarveloquin::iotag
