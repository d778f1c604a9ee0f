// Responses as a controller answers, for the FINS tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "protocols/fins/frames.hpp"

namespace tarveloquin::protocols::fins {

// The response to `request` with `endCode` and `data`: the header with the nodes swapped, the
// request's SID and command.
inline Bytes FinsResponseTo(ByteView request, std::uint16_t endCode, ByteView data = {}) {
  Bytes r{0xC0,
          0x00,
          0x02,
          0x00,
          request[7],
          0x00,
          0x00,
          request[4],
          0x00,
          request[9],
          request[10],
          request[11],
          static_cast<std::uint8_t>(endCode >> 8),
          static_cast<std::uint8_t>(endCode)};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// A FINS/TCP packet of command 2 around a frame.
inline Bytes FinsTcpPacket(ByteView frame, std::uint32_t command = kTcpFrame) {
  const auto h = TcpHeader(command, frame.size());
  Bytes b(h.begin(), h.end());
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// A controller's memory for the tests: words of every area by area code and word number (a bit
// area code is its word area's code less 0x80), read and written by memory area reads (01 01) and
// writes (01 02), and read by multiple memory area reads (01 04) as the FINS command reference
// describes them. A word number from 32768 up is refused with end code 0x1103 (address out of
// range) for the whole request; a memory told to refuse multiple reads answers them 0x0401. The
// controller status read (06 01) finds the CPU running in run mode. It can be told to spoil its
// replies for a while, go silent or answer multiple reads for another item count.
class FinsMemory {
 public:
  // The answer to `r`, with the faults the memory is told.
  std::vector<Bytes> Answer(const Bytes& r) {
    std::vector<Bytes> out = Reply(r);
    std::lock_guard lock(mu_);
    if (silentAll_) return {};
    if (std::chrono::steady_clock::now() < spoilUntil_) {
      for (Bytes& b : out) b.resize(std::min<std::size_t>(b.size(), 13));  // no end code
    }
    return out;
  }

  // Faults: every reply cut short before its end code (a spoiled reply) until `until`; no
  // request answered; multiple reads answered for one item fewer than asked.
  void SpoilUntil(std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(mu_);
    spoilUntil_ = until;
  }
  void SilentToAll(bool on) {
    std::lock_guard lock(mu_);
    silentAll_ = on;
  }
  void AnswerOneItemFewer(bool on) {
    std::lock_guard lock(mu_);
    otherCount_ = on;
  }

  std::vector<Bytes> Reply(const Bytes& r) {
    if (r.size() < 12) return {};
    std::lock_guard lock(mu_);
    ++requests_;
    const std::uint16_t command = static_cast<std::uint16_t>(r[10] << 8 | r[11]);
    if (command == kMultipleRead) {
      if (silentMultiple_) return {};
      return {MultipleRead(r)};
    }
    if (command == kControllerStatusRead) {
      // Running in run mode with the battery bit set (which a reader masks out), no fatal or
      // non-fatal error, no message, error code 0.
      statusRequests_.emplace_back(r.begin() + 10, r.end());
      return {FinsResponseTo(r, 0, Bytes{0x05, 0x04, 0, 0, 0, 0, 0, 0, 0, 0})};
    }
    if (r.size() < 18) return {};
    const bool bits = r[12] < 0x80;
    const std::uint8_t area = bits ? static_cast<std::uint8_t>(r[12] + 0x80) : r[12];
    const int word = r[13] << 8 | r[14];
    const int bit = r[15];
    const int count = r[16] << 8 | r[17];
    if (command != kMemoryWrite && std::ranges::find(silent_, word) != silent_.end()) return {};
    if (word + count > 0x8000) return {FinsResponseTo(r, 0x1103)};
    Bytes data;
    for (int i = 0; i < count; ++i) {
      const int w = bits ? word + (bit + i) / 16 : word + i;
      std::uint16_t& cell = words_[{area, w}];
      const std::uint16_t mask = static_cast<std::uint16_t>(1u << ((bit + i) % 16));
      if (command == kMemoryWrite) {
        if (bits) {
          const bool on = r.at(18 + static_cast<std::size_t>(i)) != 0;
          cell = static_cast<std::uint16_t>(on ? cell | mask : cell & ~mask);
        } else {
          cell = static_cast<std::uint16_t>(r.at(18 + 2 * static_cast<std::size_t>(i)) << 8 |
                                            r.at(19 + 2 * static_cast<std::size_t>(i)));
        }
      } else if (bits) {
        data.push_back((cell & mask) != 0 ? 1 : 0);
      } else {
        data.push_back(static_cast<std::uint8_t>(cell >> 8));
        data.push_back(static_cast<std::uint8_t>(cell));
      }
    }
    return {FinsResponseTo(r, 0, data)};
  }

  void Set(std::uint8_t wordArea, int word, std::uint16_t value) {
    std::lock_guard lock(mu_);
    words_[{wordArea, word}] = value;
  }
  void RefuseMultipleReads() {
    std::lock_guard lock(mu_);
    refuseMultiple_ = true;
  }
  // Multiple reads, or reads of one area starting at `word`, get no answer.
  void SilentToMultipleReads() {
    std::lock_guard lock(mu_);
    silentMultiple_ = true;
  }
  void SilentAt(int word) {
    std::lock_guard lock(mu_);
    silent_.push_back(word);
  }
  // The parameters of each multiple read answered, and the count of every request.
  std::vector<Bytes> MultipleReads() {
    std::lock_guard lock(mu_);
    return multiple_;
  }
  // The command and parameters of each controller status read.
  std::vector<Bytes> StatusReads() {
    std::lock_guard lock(mu_);
    return statusRequests_;
  }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // Each item: its area code, then its word (two bytes) or its bit (one byte).
  Bytes MultipleRead(const Bytes& r) {
    if (refuseMultiple_) return FinsResponseTo(r, 0x0401);
    const std::size_t items = (r.size() - 12) / 4;
    if (items == 0 || items * 4 + 12 != r.size()) return FinsResponseTo(r, 0x1001);
    multiple_.emplace_back(r.begin() + 12, r.end());
    Bytes data;
    std::size_t lastAt = 0;
    for (std::size_t i = 0; i < items; ++i) {
      lastAt = data.size();
      const std::size_t at = 12 + 4 * i;
      const bool bits = r[at] < 0x80;
      const std::uint8_t area = bits ? static_cast<std::uint8_t>(r[at] + 0x80) : r[at];
      const int word = r[at + 1] << 8 | r[at + 2];
      if (word >= 0x8000) return FinsResponseTo(r, 0x1103);
      const std::uint16_t cell = words_[{area, word}];
      data.push_back(r[at]);
      if (bits) {
        data.push_back((cell >> (r[at + 3] % 16)) & 1);
      } else {
        data.push_back(static_cast<std::uint8_t>(cell >> 8));
        data.push_back(static_cast<std::uint8_t>(cell));
      }
    }
    if (otherCount_) data.resize(lastAt);
    return FinsResponseTo(r, 0, data);
  }

  std::mutex mu_;
  std::map<std::pair<std::uint8_t, int>, std::uint16_t> words_;
  bool refuseMultiple_ = false;
  bool silentMultiple_ = false;
  std::chrono::steady_clock::time_point spoilUntil_{};
  bool silentAll_ = false;
  bool otherCount_ = false;
  std::vector<int> silent_;
  std::vector<Bytes> multiple_;
  std::vector<Bytes> statusRequests_;
  int requests_ = 0;
};

}  // namespace tarveloquin::protocols::fins
