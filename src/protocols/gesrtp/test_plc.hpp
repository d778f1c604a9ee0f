// A scripted SRTP controller for the tests: it answers the initialisation with 0x01 and serves
// reads and writes of R (word offsets) and I (byte mode) from its memory, with the request's
// sequence number; up to eight octets come back in the reply header, more after it. A test can
// swap the answer to the next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "protocols/gesrtp/frames.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::gesrtp {

using namespace std::chrono_literals;
using testing::PeerBytes;
using testing::PeerSession;

struct SrtpMemory {
  std::mutex mu;
  std::map<std::uint32_t, std::uint16_t> r;  // word offset -> word
  std::map<std::uint32_t, std::uint8_t> i;   // octet offset -> octet
  std::vector<PeerBytes> requests;           // every request seen, data included
  std::uint8_t initReply = 0x01;
};

// A reply header with the sequence number, the statuses and `data`: in octets 44-51 when it fits,
// else after the header with its count in octets 4-5.
inline PeerBytes SrtpReply(std::uint8_t seq, const PeerBytes& data = {}, std::uint8_t major = 0,
                           std::uint8_t minor = 0) {
  PeerBytes r(kHeaderSize, 0);
  r[0] = 0x03;
  r[2] = seq;
  r[30] = seq;
  r[31] = 0xD4;
  r[42] = major;
  r[43] = minor;
  if (data.size() <= kHeaderData) {
    std::copy(data.begin(), data.end(), r.begin() + 44);
  } else {
    r[4] = static_cast<std::uint8_t>(data.size());
    r[5] = static_cast<std::uint8_t>(data.size() >> 8);
    r.insert(r.end(), data.begin(), data.end());
  }
  return r;
}

inline std::optional<PeerBytes> ReadSrtpRequest(PeerSession& s) {
  auto head = s.Read(kHeaderSize);
  if (!head) return std::nullopt;
  const std::size_t n = (*head)[4] | ((*head)[5] << 8);
  if (n > 0) {
    auto data = s.Read(n);
    if (!data) return std::nullopt;
    head->insert(head->end(), data->begin(), data->end());
  }
  return head;
}

inline std::uint16_t SrtpLe16(const PeerBytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// The controller's answer to one request from its memory.
inline PeerBytes SrtpAnswer(SrtpMemory& mem, const PeerBytes& req) {
  const std::uint8_t seq = req[2];
  const std::uint8_t code = req[43];
  const std::uint16_t offset = SrtpLe16(req, 44);
  const std::uint16_t length = SrtpLe16(req, 46);
  std::lock_guard lock(mem.mu);
  if (req[42] == kServiceRead && code == 0x08) {
    PeerBytes data;
    for (std::uint32_t k = 0; k < length; ++k) {
      const std::uint16_t w = mem.r[offset + k];
      data.push_back(static_cast<std::uint8_t>(w));
      data.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return SrtpReply(seq, data);
  }
  if (req[42] == kServiceRead && code == 0x10) {
    PeerBytes data;
    for (std::uint32_t k = 0; k < length; ++k) data.push_back(mem.i[offset + k]);
    return SrtpReply(seq, data);
  }
  if (req[42] == kServiceWrite && code == 0x08) {
    for (std::uint32_t k = 0; k < length; ++k) mem.r[offset + k] = SrtpLe16(req, 56 + 2 * k);
    return SrtpReply(seq);
  }
  return SrtpReply(seq, {}, 0x04, 0x02);
}

// Serves one connection. `answer` (when set) replaces the memory's answer to each request.
inline void ServeSrtp(PeerSession& s, SrtpMemory& mem,
                      const std::function<void(PeerSession&, const PeerBytes&)>& answer = {}) {
  if (!s.Read(kHeaderSize)) return;
  PeerBytes init(kHeaderSize, 0);
  {
    std::lock_guard lock(mem.mu);
    init[0] = mem.initReply;
  }
  if (!s.Send(init)) return;
  while (auto req = ReadSrtpRequest(s)) {
    {
      std::lock_guard lock(mem.mu);
      mem.requests.push_back(*req);
    }
    if (answer) {
      answer(s, *req);
    } else if (!s.Send(SrtpAnswer(mem, *req))) {
      return;
    }
  }
}

}  // namespace tarveloquin::protocols::gesrtp
