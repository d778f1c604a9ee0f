// A scripted MC protocol 3E station for the tests: it answers batch reads and writes and random
// reads in word units (a bit device read as words of 16 points) of D (word) and M (bit) as the MC
// protocol reference describes a station, and refuses other devices with end code 0x4031 and the
// refused request's error information. A random read of more than 192 points gets 0xC054, and
// one sent to a station told to refuse the command 0xC059. It can be told to spoil its replies for
// a while, go silent, end the connection on a given address or answer for another point count.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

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
  bool refuseRandom = false;
  bool silentToRandom = false;  // random reads get no answer
  int spoilRandom = 0;          // the next random reads answered one byte short (a spoiled reply)
  std::vector<std::uint32_t> silentD;  // batch reads of these D heads get no answer
  std::vector<int> randomPoints;       // the points of each random read answered
  int requests = 0;
  int connections = 0;
  // Faults for a while: every reply until then has a bad subheader; no request is answered; a
  // request naming one of these D numbers ends the connection; random reads are answered for
  // one point fewer than asked.
  std::chrono::steady_clock::time_point spoilUntil{};
  bool silent = false;
  std::vector<std::uint32_t> dropD;
  bool otherCount = false;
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

inline PeerBytes MelsecRefusal(const PeerBytes& q, std::uint16_t endCode) {
  PeerBytes info{0x00, 0xFF, 0xFF, 0x03, 0x00, q[11], q[12], q[13], q[14]};
  return MelsecResponse(endCode, info);
}

// A random read in word units: two bytes for each word point, then four for each double word.
inline PeerBytes MelsecRandomAnswer(MelsecMemory& mem, const PeerBytes& q) {
  if (mem.refuseRandom || q[13] != 0 || q[14] != 0) return MelsecRefusal(q, 0xC059);
  const int words = q[15], dwords = q[16];
  if (words + dwords > 192) return MelsecRefusal(q, 0xC054);
  if (q.size() != 17 + 4 * static_cast<std::size_t>(words + dwords)) {
    return MelsecRefusal(q, 0xC061);
  }
  std::lock_guard lock(mem.mu);
  mem.randomPoints.push_back(words + dwords);
  PeerBytes data;
  for (int p = 0; p < words + dwords; ++p) {
    const std::size_t at = 17 + 4 * static_cast<std::size_t>(p);
    const std::uint32_t head = q[at] | (q[at + 1] << 8) | (q[at + 2] << 16);
    const std::uint8_t code = q[at + 3];
    if ((code != 0x90 && code != 0xA8) || head >= 10000) return MelsecRefusal(q, 0x4031);
    for (std::uint32_t w = 0; w < (p < words ? 1u : 2u); ++w) {
      std::uint16_t value = 0;
      if (code == 0x90) {
        for (std::uint32_t b = 0; b < 16; ++b) {
          if (mem.m[head + 16 * w + b]) value = static_cast<std::uint16_t>(value | (1u << b));
        }
      } else {
        value = mem.d[head + w];
      }
      data.push_back(static_cast<std::uint8_t>(value));
      data.push_back(static_cast<std::uint8_t>(value >> 8));
    }
  }
  if (mem.spoilRandom > 0) {
    --mem.spoilRandom;
    data.pop_back();
  }
  if (mem.otherCount) data.resize(data.size() - 2);
  return MelsecResponse(0, data);
}

// What a station answers: the data of a read, an empty success for a write, or an end code with
// the refused request's error information.
inline PeerBytes MelsecAnswer(MelsecMemory& mem, const PeerBytes& q) {
  const auto command = static_cast<std::uint16_t>(q[11] | (q[12] << 8));
  {
    std::lock_guard lock(mem.mu);
    ++mem.requests;
  }
  if (command == kRandomRead) return MelsecRandomAnswer(mem, q);
  const bool bits = q[13] == 0x01;
  const std::uint32_t head = q[15] | (q[16] << 8) | (q[17] << 16);
  const std::uint8_t code = q[18];
  const int points = q[19] | (q[20] << 8);
  if ((bits && code != 0x90) || (!bits && code != 0xA8) || head + points > 10000) {
    return MelsecRefusal(q, 0x4031);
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

// Whether the station leaves the request unanswered.
inline bool MelsecSilent(MelsecMemory& mem, const PeerBytes& q) {
  std::lock_guard lock(mem.mu);
  const auto command = static_cast<std::uint16_t>(q[11] | (q[12] << 8));
  if (command == kRandomRead) return mem.silentToRandom;
  const std::uint32_t head = q[15] | (q[16] << 8) | (q[17] << 16);
  return command == kBatchRead && q[18] == 0xA8 &&
         std::ranges::find(mem.silentD, head) != mem.silentD.end();
}

// Whether the request names a D number the station ends the connection on: the head of a batch
// read or a word point of a random read.
inline bool MelsecDrops(MelsecMemory& mem, const PeerBytes& q) {
  std::lock_guard lock(mem.mu);
  auto named = [&](std::size_t at) {
    const std::uint32_t head = q[at] | (q[at + 1] << 8) | (q[at + 2] << 16);
    return q[at + 3] == 0xA8 && std::ranges::find(mem.dropD, head) != mem.dropD.end();
  };
  const auto command = static_cast<std::uint16_t>(q[11] | (q[12] << 8));
  if (command != kRandomRead) return q.size() >= 19 && named(15);
  const std::size_t points = static_cast<std::size_t>(q[15]) + q[16];
  for (std::size_t p = 0; p < points && 17 + 4 * p + 3 < q.size(); ++p) {
    if (named(17 + 4 * p)) return true;
  }
  return false;
}

// Answers every request of a connection from the memory, with the faults it is told.
inline void ServeMelsec(PeerSession& s, MelsecMemory& mem) {
  {
    std::lock_guard lock(mem.mu);
    ++mem.connections;
  }
  while (auto q = ReadMelsecRequest(s)) {
    if (MelsecDrops(mem, *q)) {
      s.Close();
      return;
    }
    bool silent = false, spoiled = false;
    {
      std::lock_guard lock(mem.mu);
      silent = mem.silent;
      spoiled = std::chrono::steady_clock::now() < mem.spoilUntil;
    }
    if (silent || MelsecSilent(mem, *q)) continue;
    PeerBytes answer = MelsecAnswer(mem, *q);
    if (spoiled) answer[0] = 0xD1;
    s.Send(answer);
  }
}

}  // namespace tarveloquin::protocols::melsec
