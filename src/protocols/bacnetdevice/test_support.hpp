// Shared by the device's tests: the I-Am of device 260001 with vendor 0, an IPv4 sender, the
// request seeds and a log function that keeps its lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/udp.hpp"
#include "support/log_lines.hpp"

namespace tarveloquin::protocols::bacnetdevice {

inline constexpr const char* kIAm = "10 00 C4 02 03 F7 A1 22 05 C4 91 03 21 00";

// Keeps every line logged, as "<level> <line>".
using Logged = tarveloquin::testing::LogLines;

inline platform::UdpPeer Ipv4Peer(const std::string& ip, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
  platform::UdpPeer p;
  std::memcpy(&p.addr, &sin, sizeof sin);
  p.len = sizeof sin;
  return p;
}

// Requests of every form the device reads, as whole datagrams: the mutation pass's seeds.
inline const std::vector<const char*>& RequestSeeds() {
  static const std::vector<const char*> kSeeds{
      "81 0B 00 08 01 00 10 08",
      "81 0B 00 0E 01 00 10 08 09 00 1B 3F FF FF",
      "81 0A 00 15 01 00 10 07 3D 0B 00 4C 69 6E 65 31 2E 54 65 6D 70",
      "81 0A 00 13 01 00 10 07 09 00 1B 3F FF FF 2C 00 C0 00 01",
      "81 0A 00 11 01 04 00 05 01 0C 0C 00 00 00 01 19 55",
      "81 0A 00 13 01 04 00 05 02 0C 0C 02 03 F7 A1 19 4C 29 02",
      "81 0A 00 13 01 04 00 05 0D 0E 0C 00 00 00 01 1E 09 69 1F",
      "81 0A 00 1E 01 04 00 05 0E 0E 0C 00 00 00 01 1E 09 08 19 02 1F 0C 02 3F FF FF 1E 09 4D 1F",
      "81 0A 00 15 01 24 FF FF 00 FF 00 05 0A 0F 0C 00 00 00 01 19 55",
      "81 0A 00 0C 01 08 00 05 01 07 10 08",
      "81 04 00 17 0A 00 01 05 BA C0 01 04 00 05 01 0C 0C 00 00 00 01 19 55",
      "81 0A 00 11 01 04 08 05 09 0C 00 04 0C 00 00 00 01",
  };
  return kSeeds;
}

}  // namespace tarveloquin::protocols::bacnetdevice
