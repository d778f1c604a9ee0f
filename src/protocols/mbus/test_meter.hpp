// Scripted meters for the M-Bus tests: the frames a meter answers with and a reader of the
// master's frames on a pseudo terminal or a scripted TCP session.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/mbus/frames.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mbus::testmeter {

// The fixed header of the test telegrams: id 12345678, manufacturer ABB, version 1, water.
inline constexpr std::string_view kHeader = "78 56 34 12 42 04 01 07 2A 00 00 00";

// User data: the header and the records (hex).
inline Bytes UserData(std::string_view records) {
  return tarveloquin::testing::BytesFromHex(std::string(kHeader) + " " + std::string(records));
}

// RSP_UD of meter `address` (C 08h) carrying `data`.
inline std::string Reply(std::uint8_t address, const Bytes& data, std::uint8_t ci = kCiVariable) {
  const Bytes f = BuildLongFrame(0x08, address, ci, data).value();
  return std::string(f.begin(), f.end());
}

// A telegram whose records are energy (int32 Wh) = value, volume (int32, 10^-3 m3) = value and
// the bus address.
inline std::string ValueReply(std::uint8_t address, std::uint32_t value) {
  auto le = [](std::uint32_t v) {
    return fmt::format("{:02X} {:02X} {:02X} {:02X}", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                       v >> 24);
  };
  return Reply(address, UserData(fmt::format("04 03 {} 04 13 {} 01 7A {:02X}", le(value), le(value),
                                             address)));
}

inline const std::string kAckByte = "\xE5";

// One frame the master sent, read whole by its start byte; nullopt when none came in time.
template <typename ReadN>
std::optional<Bytes> ReadMasterFrame(ReadN&& read) {
  auto first = read(1);
  if (!first) return std::nullopt;
  Bytes f = *first;
  int len = FrameLen(f);
  if (len == 0) {
    auto l = read(1);
    if (!l) return std::nullopt;
    f.push_back((*l)[0]);
    len = FrameLen(f);
  }
  if (len < 0) return f;
  if (static_cast<std::size_t>(len) > f.size()) {
    auto rest = read(static_cast<std::size_t>(len) - f.size());
    if (!rest) return std::nullopt;
    f.insert(f.end(), rest->begin(), rest->end());
  }
  return f;
}

inline std::optional<Bytes> ReadFrom(const linkstream::TestPty& pty,
                                     std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  return ReadMasterFrame([&](std::size_t n) -> std::optional<Bytes> {
    const std::string got = pty.Read(n, wait);
    if (got.size() != n) return std::nullopt;
    return Bytes(got.begin(), got.end());
  });
}

inline std::optional<Bytes> ReadFrom(tarveloquin::testing::PeerSession& s,
                                     std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  return ReadMasterFrame([&](std::size_t n) { return s.Read(n, wait); });
}

}  // namespace tarveloquin::protocols::mbus::testmeter
