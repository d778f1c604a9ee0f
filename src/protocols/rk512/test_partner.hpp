// A scripted 3964R partner on a pseudo terminal for the tests (no RK512 peer exists, and this
// link's forms are its own): the test plays the partner on the master side, a step at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/rk512/frames.hpp"

namespace tarveloquin::protocols::rk512 {

class TestPartner {
 public:
  explicit TestPartner(const linkstream::TestPty& pty) : pty_(pty) {}

  // The next byte the client sends; nothing when none comes within `wait`.
  std::optional<std::uint8_t> Byte(std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
    const std::string got = pty_.Read(1, wait);
    if (got.empty()) return std::nullopt;
    return static_cast<std::uint8_t>(got[0]);
  }
  void Put(std::uint8_t b) const { pty_.Send(std::string(1, static_cast<char>(b))); }
  void Put(const Bytes& bytes) const { pty_.Send(std::string(bytes.begin(), bytes.end())); }

  // The block the client sends after its STX was acknowledged, as it was on the line (doubled
  // DLEs, DLE ETX and the block check); empty when it does not come.
  Bytes LineBlock(std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
    Bytes line;
    for (bool afterDle = false;;) {
      auto b = Byte(wait);
      if (!b) return {};
      line.push_back(*b);
      if (afterDle && *b == kEtx) {
        auto bcc = Byte(wait);
        if (!bcc) return {};
        line.push_back(*bcc);
        return line;
      }
      afterDle = !afterDle && *b == kDle;
    }
  }

  // Takes one request as a well-behaved partner does (STX, DLE, block, DLE) and returns the block
  // as it was on the line; empty when the client sent none.
  Bytes TakeRequest(std::chrono::milliseconds wait = std::chrono::seconds(3)) const {
    auto stx = Byte(wait);
    if (stx != kStx) return {};
    Put(kDle);
    Bytes line = LineBlock();
    if (!line.empty()) Put(kDle);
    return line;
  }

  // Sends `line` as the response block after the STX handshake, and waits for nothing more.
  bool Push(const Bytes& line) const {
    Put(kStx);
    if (Byte() != kDle) return false;
    Put(line);
    return true;
  }

  // Sends `line` as the response block (STX, awaits DLE, the block, awaits the client's answer)
  // and returns the client's answer to the block: DLE, NAK, or nothing.
  std::optional<std::uint8_t> Respond(const Bytes& line) const {
    Put(kStx);
    if (Byte() != kDle) return std::nullopt;
    Put(line);
    return Byte();
  }

 private:
  const linkstream::TestPty& pty_;
};

}  // namespace tarveloquin::protocols::rk512
