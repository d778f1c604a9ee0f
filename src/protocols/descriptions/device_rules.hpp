// Connection rules and link keys that several protocols of this folder share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "project/catalogue.hpp"

namespace tarveloquin::protocols::descriptions {

inline bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

inline bool Outside(std::int64_t value, std::int64_t low, std::int64_t high) {
  return value < low || value > high;
}

// An error on "host" when the device names none.
inline void RequireHost(const project::Device& d, project::DeviceReport& report,
                        std::string_view message) {
  if (Blank(d.host)) report.Error("host", std::string(message));
}

// A device reached over a serial line or a network, reported on `field` when it names neither.
inline void RequireSerialPortOrHost(const project::Device& d, project::DeviceReport& report,
                                    std::string_view field, std::string_view message) {
  if (Blank(d.serialPort) && Blank(d.host)) report.Error(field, std::string(message));
}

// A device reached over the network on a port of no default (a serial gateway's, which the
// user sets): an error on "port" when it names a host and no serial port, and a port outside
// 1-65535 (port 0 would dial port 0 at run).
inline void RequireNetworkPort(const project::Device& d, project::DeviceReport& report) {
  if (Blank(d.serialPort) && !Blank(d.host) && Outside(d.port, 1, 65535)) {
    report.Error("port", "port must be 1-65535");
  }
}

// A serial-only protocol: an error on "serialPort" when the device names none.
inline void RequireSerialPort(const project::Device& d, project::DeviceReport& report,
                              std::string_view message) {
  if (Blank(d.serialPort)) report.Error("serialPort", std::string(message));
}

// A warning on "tlsInsecureSkipVerify" when the device speaks TLS without checking the server's
// certificate.
inline void WarnUncheckedCertificate(const project::Device& d, project::DeviceReport& report) {
  if (d.tls && d.tlsInsecureSkipVerify) {
    report.Warning("tlsInsecureSkipVerify",
                   "certificate validation is switched off; do not use this in production");
  }
}

// The endpoint keyed by the protocol's own id.
inline std::string OwnEndpointLink(const project::Device& d) {
  return project::EndpointLink(d.protocol, d);
}

// The serial line when the device names one, else the endpoint keyed by the protocol's own id.
inline std::string SerialOrEndpointLink(const project::Device& d) {
  return d.serialPort.empty() ? OwnEndpointLink(d) : project::SerialLink(d);
}

}  // namespace tarveloquin::protocols::descriptions
