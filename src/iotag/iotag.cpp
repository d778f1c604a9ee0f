#include "iotag/iotag.hpp"

#include <utf8proc.h>

#include <unordered_map>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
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

namespace record = base::record;

// The connection is always an object: written as {} when it holds anything else.
void WriteConnection(Json& out, std::string_view key, const IoTagDevice& v) {
  out[std::string(key)] = v.connection.is_object() ? v.connection : Json::object();
}

void ReadConnection(ObjectReader& r, std::string_view key, IoTagDevice& out) {
  const Json* c = r.Find(key);
  if (c == nullptr || c->is_null()) return;
  if (!c->is_object()) return r.Mismatch(key, "an object", *c);
  out.connection = *c;
}

constexpr auto kIoTagDeviceFields = std::tuple{
    record::Always("deviceId", &IoTagDevice::deviceId),
    record::Always("name", &IoTagDevice::name),
    record::Always("vendor", &IoTagDevice::vendor),
    record::Always("model", &IoTagDevice::model),
    record::Always("description", &IoTagDevice::description),
    record::Always("protocol", &IoTagDevice::protocol),
    record::Custom<IoTagDevice>{"connection", WriteConnection, ReadConnection},
};

constexpr auto kScalingFields = std::tuple{
    record::Always("multiplier", &Scaling::multiplier),
    record::Always("divider", &Scaling::divider),
    record::Always("offset", &Scaling::offset),
};

constexpr auto kIoTagEntryFields = std::tuple{
    record::Always("tagId", &IoTagEntry::tagId),
    record::Always("name", &IoTagEntry::name),
    record::Always("description", &IoTagEntry::description),
    record::Always("protocol", &IoTagEntry::protocol),
    record::Always("device", &IoTagEntry::device),
    record::Always("registerType", &IoTagEntry::registerType),
    record::Always("functionCode", &IoTagEntry::functionCode),
    record::Always("address", &IoTagEntry::address),
    record::Always("quantity", &IoTagEntry::quantity),
    record::Always("dataType", &IoTagEntry::dataType),
    record::Always("byteOrder", &IoTagEntry::byteOrder),
    record::IfSet("bit", &IoTagEntry::bit),
    record::Always("scale", &IoTagEntry::scale),
    record::Always("offset", &IoTagEntry::offset),
    record::IfSet("scaling", &IoTagEntry::scaling),
    record::Always("unit", &IoTagEntry::unit),
    record::Always("pollInterval", &IoTagEntry::pollInterval),
    record::Always("readWrite", &IoTagEntry::readWrite),
    record::IfSet("group", &IoTagEntry::group),
};

constexpr auto kIoTagFileFields = std::tuple{
    record::Always("schema", &IoTagFile::schema),
    record::Always("version", &IoTagFile::version),
    record::Always("generator", &IoTagFile::generator),
    record::Always("generatedAt", &IoTagFile::generatedAt),
    record::Always("addressing", &IoTagFile::addressing),
    record::Always("devices", &IoTagFile::devices),
    record::Always("tags", &IoTagFile::tags),
};

constexpr auto kImportResultFields = std::tuple{
    record::Always("devices", &ImportResult::devices), record::Always("tags", &ImportResult::tags),
    record::Always("skipped", &ImportResult::skipped),  // [] when empty
};

Json ToJson(const IoTagDevice& v) { return record::Write(v, kIoTagDeviceFields); }
Json ToJson(const Scaling& v) { return record::Write(v, kScalingFields); }
Json ToJson(const IoTagEntry& v) { return record::Write(v, kIoTagEntryFields); }
Json ToJson(const IoTagFile& v) { return record::Write(v, kIoTagFileFields); }
Json ToJson(const ImportResult& v) { return record::Write(v, kImportResultFields); }

Status FromJson(const Json& j, std::string path, IoTagDevice& out) {
  return record::Read(j, std::move(path), out, kIoTagDeviceFields);
}

Status FromJson(const Json& j, std::string path, Scaling& out) {
  return record::Read(j, std::move(path), out, kScalingFields);
}

Status FromJson(const Json& j, std::string path, IoTagEntry& out) {
  return record::Read(j, std::move(path), out, kIoTagEntryFields);
}

Status FromJson(const Json& j, std::string path, IoTagFile& out) {
  return record::Read(j, std::move(path), out, kIoTagFileFields);
}

}  // namespace tarveloquin::iotag
