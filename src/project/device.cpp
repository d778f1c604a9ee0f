#include "project/device.hpp"

#include "base/record.hpp"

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
    record::IfSet("dlmsClient", &Device::dlmsClient),
    record::IfSet("dlmsServer", &Device::dlmsServer),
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
    record::IfSet("rocGroup", &Device::rocGroup),
    record::IfSet("rocPlus", &Device::rocPlus),
    record::IfSet("witsPassive", &Device::witsPassive),
    record::Always("limits", &Device::limits),
    record::Custom<Device>{"authPassword", WriteNothing, ReadSecret},
    record::Custom<Device>{"privPassword", WriteNothing, ReadSecret},
    record::Custom<Device>{"password", WriteNothing, ReadSecret},
    record::IfSet("pid", &Device::pid),
    record::IfSet("sequence", &Device::sequence),
    record::IfSet("script", &Device::script),
};

Json ToJson(const Device& v) { return record::Write(v, kDeviceFields); }

Status FromJson(const Json& j, std::string path, Device& out) {
  return record::Read(j, std::move(path), out, kDeviceFields);
}

}  // namespace tarveloquin::project
