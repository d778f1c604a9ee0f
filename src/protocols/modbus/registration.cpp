// Modbus TCP, RTU and ASCII devices: the source descriptors and the driver factory, registered
// at program start (their descriptions are in description.cpp).
#include "adapter/registry.hpp"
#include "base/registry.hpp"
#include "protocols/modbus/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

adapter::Field Number(std::string key, std::string label, bool required,
                      std::optional<base::Json> defaultValue, std::string group = {}) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = required,
          .defaultValue = std::move(defaultValue),
          .group = std::move(group)};
}

adapter::Field Select(std::string key, std::string label, base::Json defaultValue,
                      std::vector<std::string> options) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "select",
          .defaultValue = std::move(defaultValue),
          .options = std::move(options)};
}

// The nine fields every Modbus protocol shares, after its connection fields.
void AddShared(std::vector<adapter::Field>& fields) {
  const std::string rate = "Rate limiting";
  const std::string read = "Read optimization";
  fields.push_back(Number("unitId", "Unit ID", true, 1));
  fields.push_back(Number("limits.timeoutMs", "Timeout (ms)", false, 1000, rate));
  fields.push_back(Number("limits.retries", "Retries", false, 1, rate));
  fields.push_back(
      Number("limits.minRequestIntervalMs", "Minimum request interval (ms)", false, 20, rate));
  fields.push_back(
      Number("limits.maxRequestsPerSecond", "Maximum requests per second", false, 20, rate));
  fields.push_back(
      Number("limits.reconnectIntervalMs", "Reconnect interval (ms)", false, 2000, rate));
  fields.push_back(Number("limits.maxBackoffMs", "Maximum backoff (ms)", false, 60000, rate));
  fields.push_back(Number("limits.maxBlockSize", "Maximum block size", false, 100, read));
  fields.push_back(Number("limits.maxGap", "Bridge gaps up to (registers)", false, 0, read));
}

std::vector<adapter::Field> SerialFields(bool ascii) {
  std::vector<adapter::Field> fields;
  fields.push_back(
      {.key = "serialPort", .label = "Serial port", .type = "string", .required = true});
  fields.push_back(Select("baud", "Baud rate", 9600,
                          {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"}));
  fields.push_back(ascii ? Select("dataBits", "Data bits", 7, {"7", "8"})
                         : Select("dataBits", "Data bits", 8, {"8", "7"}));
  fields.push_back(Select("stopBits", "Stop bits", 1, {"1", "2"}));
  fields.push_back(ascii ? Select("parity", "Parity", "even", {"even", "odd", "none"})
                         : Select("parity", "Parity", "none", {"none", "even", "odd"}));
  AddShared(fields);
  return fields;
}

std::vector<adapter::Field> TcpFields() {
  std::vector<adapter::Field> fields;
  fields.push_back({.key = "host", .label = "Host / IP", .type = "string", .required = true});
  fields.push_back(Number("port", "Port", true, 502));
  AddShared(fields);
  return fields;
}

adapter::Descriptor Describe(std::string name, std::string title, std::string description,
                             std::vector<adapter::Field> fields) {
  return {.name = std::move(name),
          .title = std::move(title),
          .version = "1.0.0",
          .description = std::move(description),
          .capabilities = {.connect = true, .discover = true, .read = true, .write = true},
          .configSchema = std::move(fields)};
}

const bool kRegistered =
    base::MustRegister(sources::RegisterWith(sources::DriverKind<DeviceSettings>{
        .addressing = sources::Addressing::kRegister,
        .protocols = {kProtocolTCP, kProtocolRTU, kProtocolASCII},
        .parse = [](const project::Device& d) -> base::Result<DeviceSettings> {
          return SettingsOf(d);
        },
        .make = NewDriver})) &&
    base::MustRegister(adapter::RegisterSource(Describe(
        kProtocolTCP, "Modbus TCP",
        "Polls Modbus TCP devices with FC01-FC04. Writes coils (FC05) and holding registers "
        "(FC06 / FC16) of tags marked writable.",
        TcpFields()))) &&
    base::MustRegister(adapter::RegisterSource(Describe(
        kProtocolRTU, "Modbus RTU",
        "Polls Modbus RTU slaves with FC01-FC04. Slaves on one serial port share one bus. Writes "
        "coils (FC05) and holding registers (FC06 / FC16) of tags marked writable.",
        SerialFields(false)))) &&
    base::MustRegister(adapter::RegisterSource(Describe(
        kProtocolASCII, "Modbus ASCII",
        "Polls Modbus ASCII slaves with FC01-FC04. Hex characters between ':' and CR LF, checked "
        "with an LRC. Writes coils (FC05) and holding registers (FC06 / FC16) of tags marked "
        "writable.",
        SerialFields(true))));

}  // namespace
}  // namespace tarveloquin::protocols::modbus
