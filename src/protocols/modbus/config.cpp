#include "protocols/modbus/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

std::string ParityWord(const std::string& parity) {
  return parity.empty() ? "none" : base::AsciiLower(parity);
}

}  // namespace

std::string LinkConfig::Key() const {
  if (IsSerial()) return "serial:" + serialPort + ":" + protocol;
  return fmt::format("tcp:{}:{}", base::AsciiLower(host), port);
}

std::string LinkConfig::Label() const {
  if (!IsSerial()) return fmt::format("{}:{}", host, port);
  return fmt::format("{} {}/{}/{}/{}", serialPort, baud,
                     base::AsciiUpper(ParityWord(parity).substr(0, 1)),
                     dataBits == 0 ? 8 : dataBits, stopBits == 0 ? 1 : stopBits);
}

std::string LinkConfig::SerialSettings() const {
  return fmt::format("{}/{}/{}/{}", baud, ParityWord(parity), dataBits == 0 ? 8 : dataBits,
                     stopBits == 0 ? 1 : stopBits);
}

base::Json ToJson(const LinkConfig& cfg) {
  base::Json j = base::Json::object();
  j["protocol"] = cfg.protocol;
  if (!cfg.host.empty()) j["host"] = cfg.host;
  if (cfg.port != 0) j["port"] = cfg.port;
  if (!cfg.serialPort.empty()) j["serialPort"] = cfg.serialPort;
  if (cfg.baud != 0) j["baud"] = cfg.baud;
  if (cfg.dataBits != 0) j["dataBits"] = cfg.dataBits;
  if (cfg.stopBits != 0) j["stopBits"] = cfg.stopBits;
  if (!cfg.parity.empty()) j["parity"] = cfg.parity;
  return j;
}

std::optional<std::uint32_t> IPToInt(std::string_view text) {
  const std::string s(text);
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1 || !IN6_IS_ADDR_V4MAPPED(&v6)) {
    return std::nullopt;
  }
  const std::uint8_t* b = v6.s6_addr + 12;
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace tarveloquin::protocols::modbus
