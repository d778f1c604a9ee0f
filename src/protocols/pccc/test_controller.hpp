// A scripted SLC 500 for the tests: it registers sessions and answers typed logical reads and
// writes (0xA2, 0xAA) and masked bit writes (0xAB) from a small data table, element by element and
// sub-element by sub-element, and lets a test replace the answer to any one command to play a
// misbehaving controller.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "protocols/enip/enip.hpp"
#include "protocols/enip/test_peer.hpp"
#include "protocols/pccc/frames.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::pccc {

// The masked bit write (read-modify-write) other PCCC clients set a bit with.
inline constexpr std::uint8_t kMaskedBitWrite = 0xAB;

// The fields of one typed logical command as the controller read them.
struct SeenCommand {
  std::uint32_t session = 0;
  std::uint64_t context = 0;
  Bytes cip;      // the Execute PCCC request
  Bytes command;  // the PCCC command inside it
  std::uint16_t tns = 0;
  std::uint8_t function = 0;
  std::uint8_t size = 0;
  int file = 0;
  std::uint8_t type = 0;
  int element = 0;
  int sub = 0;
  Bytes data;
};

// An Execute PCCC reply around a PCCC reply (CMD 0x4F, STS, TNS, then `rest`).
inline Bytes PcccCipReply(std::uint16_t tns, std::uint8_t sts, const Bytes& rest,
                          std::uint8_t cmd = kReplyCommand) {
  Bytes out = {0xCB,
               0x00,
               0x00,
               0x00,
               0x07,
               0x4D,
               0x00,
               0x01,
               0x02,
               0x03,
               0x04,
               cmd,
               sts,
               static_cast<std::uint8_t>(tns),
               static_cast<std::uint8_t>(tns >> 8)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The command's fields, read as the request builders lay them out.
inline SeenCommand SeenCommandOf(const Bytes& frame) {
  const enip::Header h = enip::DecodeHeader(frame);
  SeenCommand c{.session = h.session, .context = h.context};
  const std::size_t at = enip::kHeaderSize + enip::kRRDataSize;
  if (frame.size() > at) c.cip.assign(frame.begin() + at, frame.end());
  if (c.cip.size() < 13 + 6) return c;
  c.command.assign(c.cip.begin() + 13, c.cip.end());
  const Bytes& m = c.command;
  c.tns = m[2] | (m[3] << 8);
  c.function = m[4];
  c.size = m[5];
  std::size_t i = 6;
  auto number = [&]() {
    if (i >= m.size()) return 0;
    if (m[i] != 0xFF) return int{m[i++]};
    if (i + 2 >= m.size()) return 0;
    const int n = m[i + 1] | (m[i + 2] << 8);
    i += 3;
    return n;
  };
  c.file = number();
  if (i < m.size()) c.type = m[i++];
  c.element = number();
  if (i < m.size()) c.sub = m[i++];
  if (i < m.size()) c.data.assign(m.begin() + static_cast<std::ptrdiff_t>(i), m.end());
  return c;
}

class FakePlc {
 public:
  using Key = std::tuple<std::uint8_t, int, int>;  // file type code, file, element
  // Replaces the answer to one command: the whole reply frame to send (empty: send nothing), or
  // none to answer as the controller does. `index` counts the commands seen, from 0.
  using Override = std::function<std::optional<Bytes>(int index, const SeenCommand& command)>;
  // Whether a command ends the connection unanswered, as a controller that resets it does.
  using Drops = std::function<bool(const SeenCommand& command)>;

  explicit FakePlc(std::uint32_t session = 0x5EC0) : session_(session) {}

  void Set(std::string_view letter, int file, int element, Bytes bytes) {
    std::lock_guard lock(mu_);
    table_[{FileTypeCode(letter), file, element}] = std::move(bytes);
  }
  Bytes Get(std::string_view letter, int file, int element) {
    std::lock_guard lock(mu_);
    return table_[{FileTypeCode(letter), file, element}];
  }
  void SetOverride(Override o) {
    std::lock_guard lock(mu_);
    override_ = std::move(o);
  }
  void SetDrops(Drops d) {
    std::lock_guard lock(mu_);
    drops_ = std::move(d);
  }
  std::vector<SeenCommand> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  void Serve(tarveloquin::testing::PeerSession& s) {
    while (auto frame = enip::ReadEncapMessage(s)) {
      const enip::Header h = enip::DecodeHeader(*frame);
      if (h.command == enip::kRegisterSession) {
        s.Send(enip::RegisterReply(session_));
        continue;
      }
      if (h.command == enip::kUnRegisterSession) return;
      const SeenCommand c = SeenCommandOf(*frame);
      Override o;
      int index = 0;
      bool drop = false;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(seen_.size());
        seen_.push_back(c);
        o = override_;
        drop = drops_ && drops_(c);
      }
      if (drop) {
        s.Close();
        return;
      }
      if (o) {
        if (auto reply = o(index, c)) {
          if (!reply->empty()) s.Send(*reply);
          continue;
        }
      }
      s.Send(enip::SendRRDataFrame(h.session, h.context, Answer(c)));
    }
  }

  // The controller's answer: the element's bytes from the sub-element on, or the data written
  // there; an element it does not hold is "symbol not found".
  Bytes Answer(const SeenCommand& c) {
    std::lock_guard lock(mu_);
    auto it = table_.find({c.type, c.file, c.element});
    if (c.function != kTypedRead && c.function != kTypedWrite && c.function != kMaskedBitWrite)
      return PcccCipReply(c.tns, 0x10, {});
    if (it == table_.end()) return PcccCipReply(c.tns, kExtendedStatus, {0x05});
    Bytes& element = it->second;
    const std::size_t from = 2 * static_cast<std::size_t>(c.sub);
    const std::size_t n = c.function == kTypedRead    ? c.size
                          : c.function == kTypedWrite ? c.data.size()
                                                      : 2;
    if (from + n > element.size()) return PcccCipReply(c.tns, kExtendedStatus, {0x01});
    if (c.function == kMaskedBitWrite) {
      // The mask word names the bits to change, the value word gives them.
      if (c.data.size() < 4 || from + 2 > element.size())
        return PcccCipReply(c.tns, kExtendedStatus, {0x01});
      const int mask = c.data[0] | (c.data[1] << 8);
      const int value = c.data[2] | (c.data[3] << 8);
      int word = element[from] | (element[from + 1] << 8);
      word = (word & ~mask) | (value & mask);
      element[from] = static_cast<std::uint8_t>(word);
      element[from + 1] = static_cast<std::uint8_t>(word >> 8);
      return PcccCipReply(c.tns, 0, {});
    }
    if (c.function == kTypedRead) {
      return PcccCipReply(c.tns, 0, Bytes(element.begin() + from, element.begin() + from + n));
    }
    std::copy(c.data.begin(), c.data.end(), element.begin() + from);
    return PcccCipReply(c.tns, 0, {});
  }

 private:
  const std::uint32_t session_;
  std::mutex mu_;
  std::map<Key, Bytes> table_;
  Override override_;
  Drops drops_;
  std::vector<SeenCommand> seen_;
};

}  // namespace tarveloquin::protocols::pccc
