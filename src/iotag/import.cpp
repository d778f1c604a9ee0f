// Import of an io-tag file into a project.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/numeric.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "iotag/iotag.hpp"
#include "project/catalogue.hpp"
#include "project/normalize.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::iotag {

using base::Json;

namespace {

// A connection number with its fraction cut off; any other JSON type, or a number no integer
// holds, counts as missing.
std::optional<std::int64_t> ConnNumber(const Json& connection, std::string_view key) {
  const Json* v = base::FindKey(connection, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  if (v->is_number_float()) return base::ToInt64(v->get<double>());
  return base::JsonInt64(*v);
}

std::string ConnText(const Json& connection, std::string_view key) {
  const Json* v = base::FindKey(connection, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

project::Device NewDevice(const IoTagDevice& fd) {
  const Json& c = fd.connection;
  project::Device d;
  d.id = base::NewUuid();
  d.enabled = true;
  d.name = fd.name;
  d.description = fd.description;
  d.limits = project::kDefaultDeviceLimits;
  d.limits.timeoutMs = ConnNumber(c, "timeoutMs").value_or(1000);
  d.unitId = ConnNumber(c, "unitId").value_or(1);
  auto described = project::FindProtocol(fd.protocol);
  const bool keep = described && described->ioTagKeepsProtocol;
  // Only register tags travel in the file, so whatever spoke them, unless its description keeps
  // it, becomes a Modbus TCP device.
  d.protocol = keep ? fd.protocol : "modbus-tcp";
  if (keep && described->ioTagLink == project::IoTagLink::kSerial) {
    d.serialPort = ConnText(c, "serialPort");
    d.parity = ConnText(c, "parity");
    d.baud = ConnNumber(c, "baudRate").value_or(9600);
    d.dataBits = ConnNumber(c, "dataBits").value_or(8);
    d.stopBits = ConnNumber(c, "stopBits").value_or(1);
  } else {
    d.host = ConnText(c, "host");
    d.port = ConnNumber(c, "port").value_or(502);
  }
  return d;
}

// Maps each file device to a project device, matched by name ignoring case (the last match in the
// project wins) or newly appended. Returns the number of devices created.
std::int64_t MapDevices(project::Project& p, const std::vector<IoTagDevice>& devices,
                        std::unordered_map<std::string, std::string>& mapping) {
  std::int64_t created = 0;
  for (const IoTagDevice& fd : devices) {
    const project::Device* match = nullptr;
    for (const project::Device& d : p.devices) {
      if (base::EqualFold(d.name, fd.name)) match = &d;
    }
    if (match == nullptr) {
      p.devices.push_back(NewDevice(fd));
      match = &p.devices.back();
      created++;
    }
    mapping[fd.deviceId] = match->id;  // a later file device with the same id replaces it
  }
  return created;
}

bool AlreadyMapped(const project::Project& p, const project::Tag& t) {
  return std::any_of(p.tags.begin(), p.tags.end(), [&](const project::Tag& o) {
    return o.source.deviceId == t.source.deviceId &&
           o.source.registerType == t.source.registerType && o.source.address == t.source.address &&
           o.dataType == t.dataType;
  });
}

std::int64_t Quantity(std::string_view registerType, tags::DataType dataType,
                      std::int64_t quantity) {
  if (registerType != "holding" && registerType != "input") return 1;
  return tags::Words(dataType, quantity);
}

}  // namespace

base::Result<ImportResult> ImportIoTag(project::Project& p, std::string_view bytes,
                                       std::string_view targetDeviceId, base::Time now) {
  auto file = MigrateIoTag(bytes);
  if (!file) return base::Fail(file.error());

  ImportResult result;
  std::unordered_map<std::string, std::string> mapping;
  if (targetDeviceId.empty()) result.devices = MapDevices(p, file->devices, mapping);

  for (const IoTagEntry& e : file->tags) {
    std::string deviceId;
    if (!targetDeviceId.empty()) {
      deviceId = targetDeviceId;
    } else if (auto it = mapping.find(e.device); it != mapping.end()) {
      deviceId = it->second;
    }
    std::string_view registerType = project::RegisterTypeOfIoTagName(e.registerType);
    if (deviceId.empty() || registerType.empty()) {
      result.skipped.push_back(fmt::format("{}: unknown register type or device", e.name));
      continue;
    }
    std::optional<tags::DataType> dataType = tags::ParseDataType(e.dataType);
    if (!dataType) {
      result.skipped.push_back(fmt::format("{}: unknown data type {}", e.name, e.dataType));
      continue;
    }
    if (registerType == "coil" || registerType == "discrete") dataType = tags::DataType::kBool;

    project::Tag t;
    t.source.deviceId = deviceId;
    t.source.registerType = registerType;
    t.source.address = e.address;
    t.dataType = tags::Name(*dataType);
    if (AlreadyMapped(p, t)) {
      result.skipped.push_back(fmt::format("{}: already mapped", e.name));
      continue;
    }

    t.scale = e.scale;
    t.offset = e.offset;
    if (e.scaling && e.scaling->divider != 0) {
      t.scale = e.scaling->multiplier / e.scaling->divider;
      t.offset = e.scaling->offset;
    }
    if (t.scale == 0) t.scale = 1;

    t.source.quantity = Quantity(registerType, *dataType, e.quantity);
    auto group =
        std::find_if(p.pollGroups.begin(), p.pollGroups.end(),
                     [&](const project::PollGroup& g) { return g.intervalMs == e.pollInterval; });
    if (group != p.pollGroups.end()) {
      t.pollGroupId = group->id;
    } else {
      t.pollIntervalMs = e.pollInterval;
    }

    t.tagId = base::NewUuid();
    t.enabled = true;
    t.name = e.name;
    t.description = e.description;
    t.group = e.group;
    t.unit = e.unit;
    t.byteOrder = e.byteOrder.empty() ? std::string(tags::kDefaultByteOrder) : e.byteOrder;
    t.bit = e.bit.value_or(0);
    t.transforms = project::List<project::Transform>::Empty();
    p.tags.push_back(std::move(t));
    result.tags++;
  }

  p.updatedAt = now.Utc();
  return result;
}

base::Result<ImportResult> ImportIoTag(project::Project& p, std::string_view bytes,
                                       std::string_view targetDeviceId) {
  return ImportIoTag(p, bytes, targetDeviceId, base::SystemClock().Now());
}

}  // namespace tarveloquin::iotag
