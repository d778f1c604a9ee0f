// What identifies a Modbus link, and what every user of a bus passes with each request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tarveloquin::protocols::modbus {

inline constexpr char kProtocolTCP[] = "modbus-tcp";
inline constexpr char kProtocolRTU[] = "modbus-rtu";
inline constexpr char kProtocolASCII[] = "modbus-ascii";

struct LinkConfig {
  std::string protocol;    // "modbus-tcp", "modbus-rtu" or "modbus-ascii"; anything else is TCP
  std::string host;        // TCP host name or address
  int port = 0;            // TCP port
  std::string serialPort;  // serial port name
  int baud = 0;            // 9600 when 0
  int dataBits = 0;        // 8 when 0
  int stopBits = 0;        // 1 when 0
  std::string parity;      // "none", "even", "odd" or their first letters, any case
  base::Duration connectTimeout{};  // TCP connect time-out; 3 s when 0 or less (not serialised)

  bool IsSerial() const { return protocol == kProtocolRTU || protocol == kProtocolASCII; }
  // Buses are shared by this key: "serial:<port>:<protocol>" or "tcp:<host in lower case>:<port>".
  std::string Key() const;
  // For logs, status and traffic: "host:502" or "COM3 9600/N/8/1".
  std::string Label() const;
  // The line settings that all RTU users of one port must agree on: "9600/none/8/1".
  std::string SerialSettings() const;
};

base::Json ToJson(const LinkConfig& cfg);

struct RequestOptions {
  base::Duration timeout{};      // for one attempt's complete response; 1 s when 0 or less
  int retries = 0;               // further attempts after the first; a negative count is 0
  base::Duration minInterval{};  // least time between request starts to one unit on the bus
  // A unit that shares its bus with others and left a transaction unanswered (a time-out) is
  // held back: its requests with these options fail at once for unitBackoff, doubled after each
  // further unanswered transaction and held to unitMaxBackoff, until it answers. Zero (scans,
  // discovery, the converter's masters): the request always goes out.
  base::Duration unitBackoff{};
  base::Duration unitMaxBackoff{};
  // A link the device ended while it sat idle is closed before the request, which then ends
  // unsent with kind "closed" and Reply::foundClosed: the caller decides when to dial again (a
  // poller's fault rules). Without it the request goes out on a new link at once.
  bool tellClosed = false;
};

// An IPv4 address (dotted, or IPv4-mapped IPv6 such as "::ffff:10.0.0.1") as a number whose
// most significant byte is the first octet; nothing for anything else.
std::optional<std::uint32_t> IPToInt(std::string_view text);

}  // namespace tarveloquin::protocols::modbus
