// Shared by the device's tests: the I-Am of device 260001 with vendor 0, and an IPv4 sender.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/udp.hpp"

namespace tarveloquin::protocols::bacnetdevice {

inline constexpr const char* kIAm = "10 00 C4 02 03 F7 A1 22 05 C4 91 03 21 00";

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

}  // namespace tarveloquin::protocols::bacnetdevice
