#include "project/normalize.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "project/catalogue.hpp"
#include "project/converter_rules.hpp"

namespace tarveloquin::project {

namespace {

void NewIdIfEmpty(std::string& id) {
  if (id.empty()) id = base::NewUuid();
}

template <typename T>
void PresentIfAbsent(List<T>& list) {
  if (list.IsNull()) list.MakePresent();
}

void NormalizeDevice(Device& d) {
  NewIdIfEmpty(d.id);
  DeviceLimits& l = d.limits;
  if (l.timeoutMs < 1) l.timeoutMs = kDefaultDeviceLimits.timeoutMs;
  if (l.minRequestIntervalMs < 0) l.minRequestIntervalMs = 0;
  if (l.reconnectIntervalMs < 1) l.reconnectIntervalMs = kDefaultDeviceLimits.reconnectIntervalMs;
  if (l.maxBackoffMs < 1) l.maxBackoffMs = kDefaultDeviceLimits.maxBackoffMs;
  if (l.maxBlockSize < 1) l.maxBlockSize = kDefaultDeviceLimits.maxBlockSize;
  auto described = FindProtocol(d.protocol);
  if (described && described->applyDefaults) described->applyDefaults(d);
}

void NormalizeTag(Tag& t) {
  NewIdIfEmpty(t.tagId);
  if (t.byteOrder.empty()) t.byteOrder = "ABCD";
  // Only an exact zero counts as "no scale"; NaN compares unequal and stays.
  if (t.scale == 0) t.scale = 1;
  PresentIfAbsent(t.transforms);
}

void NormalizeDestination(Destination& d) {
  NewIdIfEmpty(d.id);
  if (d.storeForward.maxSizeMb < 1) {
    bool enabled = d.storeForward.enabled;
    d.storeForward = kDefaultStoreForward;
    d.storeForward.enabled = enabled;
  }
}

void NormalizeRoute(Route& r) {
  NewIdIfEmpty(r.id);
  if (r.publishMode.empty()) r.publishMode = "on-change-heartbeat";
  if (r.payloadMode.empty()) r.payloadMode = "individual";
  if (r.deadband.type.empty()) r.deadband.type = "none";
  if (r.heartbeatMs < 1) r.heartbeatMs = 60000;
  if (r.periodMs < 1) r.periodMs = 10000;
}

void NormalizeAlarm(Alarm& a) {
  NewIdIfEmpty(a.id);
  if (a.severity.empty()) a.severity = "warning";
  PresentIfAbsent(a.destinationIds);
}

}  // namespace

void Normalize(Project& p) {
  if (p.format.empty()) p.format = std::string(kFormat);
  if (p.version == 0) p.version = kVersion;
  NewIdIfEmpty(p.id);

  // Converters never get identifiers here.
  for (Converter& c : p.converters) Normalize(c);

  if (p.settings.staleAfterIntervals < 1) p.settings.staleAfterIntervals = 3;
  if (p.settings.logLevel.empty()) p.settings.logLevel = "info";

  PresentIfAbsent(p.devices);
  PresentIfAbsent(p.tags);
  PresentIfAbsent(p.destinations);
  PresentIfAbsent(p.routes);

  if (p.localApi && base::TrimSpace(p.localApi->http.listen).empty()) {
    p.localApi->http.listen = std::string(kDefaultLocalApiListen);
  }

  PresentIfAbsent(p.alarms);
  for (Alarm& a : p.alarms) NormalizeAlarm(a);

  // Only a project without any poll group gets the defaults; its own groups are left alone.
  if (p.pollGroups.empty()) p.pollGroups = DefaultPollGroups();

  for (Device& d : p.devices) NormalizeDevice(d);
  for (Tag& t : p.tags) NormalizeTag(t);
  for (Destination& d : p.destinations) NormalizeDestination(d);
  for (Route& r : p.routes) NormalizeRoute(r);
}

base::Result<Project> ParseFile(std::string_view path, std::string_view text) {
  auto p = Parse(text);
  if (!p) return base::Failf("{} is not valid JSON: {}", path, p.error().Message());
  if (p->format != kFormat) {
    return base::Fail(
        base::Error(fmt::format("{} is not an Veltrane project", path), &kNotAProject));
  }
  Normalize(*p);
  return std::move(*p);
}

std::string_view IoTagRegisterName(std::string_view registerType) {
  for (const auto& r : kRegisterTypes) {
    if (r.registerType == registerType) return r.ioTagName;
  }
  return {};
}

int IoTagFunctionCode(std::string_view registerType) {
  for (const auto& r : kRegisterTypes) {
    if (r.registerType == registerType) return r.functionCode;
  }
  return 0;
}

std::string_view RegisterTypeOfIoTagName(std::string_view ioTagName) {
  for (const auto& r : kRegisterTypes) {
    if (r.ioTagName == ioTagName) return r.registerType;
  }
  return {};
}

}  // namespace tarveloquin::project
