// Test helpers that play a ROC device: its answers (to host unit 1 group 0) and the requests a
// client sent, read whole from a scripted connection or a pseudo terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/roc/frames.hpp"

namespace tarveloquin::protocols::roc::testdevice {

// The answer of unit/group to host unit 1 group 0.
inline Bytes Answer(std::uint8_t unit, std::uint8_t group, std::uint8_t opcode, Bytes data) {
  return BuildMessage({.dstUnit = 1,
                       .dstGroup = 0,
                       .srcUnit = unit,
                       .srcGroup = group,
                       .opcode = opcode,
                       .data = std::move(data)})
      .value();
}

// A read answer of one parameter: count 1, the TLP and the value bytes.
inline Bytes ReadAnswerData(const TLP& t, Bytes value) {
  Bytes d{1, t.type, t.logical, t.parameter};
  d.insert(d.end(), value.begin(), value.end());
  return d;
}

// Reads one whole message with `read(n)` (exactly n bytes, or nothing) and decodes it.
inline std::optional<Message> ReadRequest(
    const std::function<std::optional<Bytes>(std::size_t)>& read) {
  auto head = read(kHeaderSize);
  if (!head) return std::nullopt;
  auto rest = read(static_cast<std::size_t>((*head)[5]) + 2);
  if (!rest) return std::nullopt;
  head->insert(head->end(), rest->begin(), rest->end());
  auto m = ParseMessage(*head);
  if (!m) return std::nullopt;
  return *m;
}

inline std::optional<Message> PtyRequest(const linkstream::TestPty& pty,
                                         std::chrono::milliseconds wait = std::chrono::seconds(3)) {
  return ReadRequest([&](std::size_t n) -> std::optional<Bytes> {
    const std::string got = pty.Read(n, wait);
    if (got.size() != n) return std::nullopt;
    return Bytes(got.begin(), got.end());
  });
}

inline bool PtySend(const linkstream::TestPty& pty, const Bytes& b) {
  return pty.Send(std::string(b.begin(), b.end()));
}

}  // namespace tarveloquin::protocols::roc::testdevice
