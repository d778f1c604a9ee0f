// A scripted MC protocol 3E station for the tests: it answers batch reads and writes of D (word)
// and M (bit) as the MC protocol reference describes a station, and refuses other devices with
// end code 0x4031 and the refused request's error information.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "protocols/melsec/frames.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::melsec {

using namespace std::chrono_literals;
using testing::PeerBytes;
using testing::PeerSession;

// The memory of the scripted station.
struct MelsecMemory {
  std::mutex mu;
  std::map<std::uint32_t, std::uint16_t> d;
  std::map<std::uint32_t, bool> m;
};

inline std::optional<PeerBytes> ReadMelsecRequest(PeerSession& s,
                                                  std::chrono::milliseconds wait = 5s) {
  auto head = s.Read(kHeaderSize, wait);
  if (!head) return std::nullopt;
  auto body = s.Read(BodyLength(*head), wait);
  if (!body) return std::nullopt;
  head->insert(head->end(), body->begin(), body->end());
  return head;
}

inline PeerBytes MelsecResponse(std::uint16_t endCode, const PeerBytes& data = {}) {
  const std::size_t length = 2 + data.size();
  PeerBytes out{0xD0,
                0x00,
                0x00,
                0xFF,
                0xFF,
                0x03,
                0x00,
                static_cast<std::uint8_t>(length),
                static_cast<std::uint8_t>(length >> 8),
                static_cast<std::uint8_t>(endCode),
                static_cast<std::uint8_t>(endCode >> 8)};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// What a station answers: the data of a read, an empty success for a write, or an end code with
// the refused request's error information.
inline PeerBytes MelsecAnswer(MelsecMemory& mem, const PeerBytes& q) {
  const auto command = static_cast<std::uint16_t>(q[11] | (q[12] << 8));
  const bool bits = q[13] == 0x01;
  const std::uint32_t head = q[15] | (q[16] << 8) | (q[17] << 16);
  const std::uint8_t code = q[18];
  const int points = q[19] | (q[20] << 8);
  if ((bits && code != 0x90) || (!bits && code != 0xA8) || head + points > 10000) {
    PeerBytes info{0x00, 0xFF, 0xFF, 0x03, 0x00, q[11], q[12], q[13], q[14]};
    return MelsecResponse(0x4031, info);
  }
  std::lock_guard lock(mem.mu);
  PeerBytes data;
  for (int i = 0; i < points; ++i) {
    const std::uint32_t at = head + static_cast<std::uint32_t>(i);
    if (command == kBatchRead && bits) {
      if (i % 2 == 0) data.push_back(0);
      if (mem.m[at]) data.back() |= (i % 2 == 0) ? 0x10 : 0x01;
    } else if (command == kBatchRead) {
      data.push_back(static_cast<std::uint8_t>(mem.d[at]));
      data.push_back(static_cast<std::uint8_t>(mem.d[at] >> 8));
    } else if (bits) {
      mem.m[at] = (q[21 + i / 2] & ((i % 2 == 0) ? 0x10 : 0x01)) != 0;
    } else {
      mem.d[at] = static_cast<std::uint16_t>(q[21 + 2 * i] | (q[22 + 2 * i] << 8));
    }
  }
  return MelsecResponse(0, data);
}

// Answers every request of a connection from the memory.
inline void ServeMelsec(PeerSession& s, MelsecMemory& mem) {
  while (auto q = ReadMelsecRequest(s)) s.Send(MelsecAnswer(mem, *q));
}

}  // namespace tarveloquin::protocols::melsec
