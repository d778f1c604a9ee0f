#include "project/device.hpp"

#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include "base/record.hpp"
#include "project/catalogue.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kDeviceLimitsFields = std::tuple{
    record::Always("timeoutMs", &DeviceLimits::timeoutMs),
    record::Always("retries", &DeviceLimits::retries),
    record::Always("minRequestIntervalMs", &DeviceLimits::minRequestIntervalMs),
    record::Always("maxRequestsPerSecond", &DeviceLimits::maxRequestsPerSecond),
    record::Always("reconnectIntervalMs", &DeviceLimits::reconnectIntervalMs),
    record::Always("maxBackoffMs", &DeviceLimits::maxBackoffMs),
    record::Always("maxBlockSize", &DeviceLimits::maxBlockSize),
    record::Always("maxGap", &DeviceLimits::maxGap),
};

Json ToJson(const DeviceLimits& v) { return record::Write(v, kDeviceLimitsFields); }

Status FromJson(const Json& j, std::string path, DeviceLimits& out) {
  return record::Read(j, std::move(path), out, kDeviceLimitsFields);
}

// A pass phrase sent with a device: kept for the credential store, never written back.
void WriteNothing(Json&, std::string_view, const Device&) {}
void ReadSecret(base::ObjectReader& r, std::string_view key, Device& out) {
  if (!r.Has(key)) return;
  std::string value;
  r.Get(key, value);
  out.secrets[std::string(key)] = std::move(value);
}

// The settings only some protocols take, written after the shared ones. They are read after the
// shared ones too (ReadOwn), as the keys are the descriptions'.
void WriteOwn(Json& out, std::string_view, const Device& d) {
  for (const auto& [key, value] : d.own) {
    std::visit([&out, &key](const auto& v) { out[key] = v; }, value);
  }
}
void ReadNothing(base::ObjectReader&, std::string_view, Device&) {}

constexpr auto kDeviceFields = std::tuple{
    record::Always("id", &Device::id),
    record::Always("name", &Device::name),
    record::Always("description", &Device::description),
    record::Always("enabled", &Device::enabled),
    record::Always("protocol", &Device::protocol),
    record::IfSet("host", &Device::host),
    record::IfSet("port", &Device::port),
    record::IfSet("transport", &Device::transport),
    record::IfSet("serialPort", &Device::serialPort),
    record::IfSet("baud", &Device::baud),
    record::IfSet("dataBits", &Device::dataBits),
    record::IfSet("stopBits", &Device::stopBits),
    record::IfSet("parity", &Device::parity),
    record::Always("unitId", &Device::unitId),
    record::IfSet("rack", &Device::rack),
    record::IfSet("slot", &Device::slot),
    record::IfSet("targetNetId", &Device::targetNetId),
    record::IfSet("targetPort", &Device::targetPort),
    record::IfSet("sourceNetId", &Device::sourceNetId),
    record::IfSet("commonAddress", &Device::commonAddress),
    record::IfSet("originator", &Device::originator),
    record::IfSet("callingTsap", &Device::callingTsap),
    record::IfSet("calledTsap", &Device::calledTsap),
    record::IfSet("pollingAddress", &Device::pollingAddress),
    record::IfSet("address", &Device::address),
    record::IfSet("master", &Device::master),
    record::IfSet("portNumber", &Device::portNumber),
    record::IfSet("deviceAlias", &Device::deviceAlias),
    record::IfSet("interface", &Device::interface),
    record::IfSet("station", &Device::station),
    record::IfSet("mac", &Device::mac),
    record::IfSet("version", &Device::version),
    record::IfSet("community", &Device::community),
    record::IfSet("trapPort", &Device::trapPort),
    record::IfSet("trapCommunity", &Device::trapCommunity),
    record::IfSet("securityLevel", &Device::securityLevel),
    record::IfSet("authProtocol", &Device::authProtocol),
    record::IfSet("privProtocol", &Device::privProtocol),
    record::IfSet("contextName", &Device::contextName),
    record::IfSet("path", &Device::path),
    record::IfSet("securityMode", &Device::securityMode),
    record::IfSet("securityPolicy", &Device::securityPolicy),
    record::IfSet("username", &Device::username),
    record::IfSet("trustOnFirstUse", &Device::trustOnFirstUse),
    record::IfSet("tls", &Device::tls),
    record::IfSet("tlsInsecureSkipVerify", &Device::tlsInsecureSkipVerify),
    record::IfSet("clientId", &Device::clientId),
    record::IfSet("topic", &Device::topic),
    record::IfSet("qos", &Device::qos),
    record::IfSet("writeDevices", &Device::writeDevices),
    record::IfSet("hostId", &Device::hostId),
    record::IfSet("group", &Device::group),
    record::Custom<Device>{"", WriteOwn, ReadNothing},
    record::Always("limits", &Device::limits),
    record::Custom<Device>{"authPassword", WriteNothing, ReadSecret},
    record::Custom<Device>{"privPassword", WriteNothing, ReadSecret},
    record::Custom<Device>{"password", WriteNothing, ReadSecret},
    record::IfSet("pid", &Device::pid),
    record::IfSet("sequence", &Device::sequence),
    record::IfSet("script", &Device::script),
};

Json ToJson(const Device& v) { return record::Write(v, kDeviceFields); }

namespace {

// The keys of the shared settings: any other key is a protocol's own setting, or nobody's.
const std::set<std::string_view, std::less<>>& SharedKeys() {
  static const std::set<std::string_view, std::less<>> kKeys = std::apply(
      [](const auto&... field) { return std::set<std::string_view, std::less<>>{field.key...}; },
      kDeviceFields);
  return kKeys;
}

// The keys that protocols' descriptions declare, checked as the shared settings are: a value of
// the wrong kind fails the read, naming the field; null leaves the setting as it is.
Status ReadOwn(const Json& j, const std::string& path, Device& out) {
  base::ObjectReader r(j, path);
  for (auto it = j.begin(); it != j.end() && r.Ok(); ++it) {
    if (it.value().is_null() || SharedKeys().contains(it.key())) continue;
    std::optional<OwnSettingKind> kind = FindDeviceSetting(it.key());
    if (!kind) continue;  // a key nobody reads is dropped
    if (*kind == OwnSettingKind::kFlag) {
      bool flag = false;
      r.Get(it.key(), flag);
      if (r.Ok()) SetOwn(out, it.key(), flag);
    } else {
      std::int64_t number = 0;
      r.Get(it.key(), number);
      if (r.Ok()) SetOwn(out, it.key(), number);
    }
  }
  return r.Finish();
}

}  // namespace

std::int64_t OwnInteger(const Device& d, std::string_view key) {
  auto found = d.own.find(key);
  if (found == d.own.end()) return 0;
  const std::int64_t* number = std::get_if<std::int64_t>(&found->second);
  return number != nullptr ? *number : 0;
}

bool OwnFlag(const Device& d, std::string_view key) {
  auto found = d.own.find(key);
  if (found == d.own.end()) return false;
  const bool* flag = std::get_if<bool>(&found->second);
  return flag != nullptr && *flag;
}

void SetOwn(Device& d, std::string_view key, OwnSetting value) {
  const bool unset =
      std::visit([](const auto& v) { return v == std::decay_t<decltype(v)>{}; }, value);
  if (unset) {
    if (auto found = d.own.find(key); found != d.own.end()) d.own.erase(found);
    return;
  }
  d.own.insert_or_assign(std::string(key), value);
}

Status FromJson(const Json& j, std::string path, Device& out) {
  if (auto st = record::Read(j, path, out, kDeviceFields); !st) return st;
  return ReadOwn(j, path, out);
}

}  // namespace tarveloquin::project
