// A controlled station for the station services' and the driver's tests, written from the
// standard: it confirms STARTDT and link tests, acknowledges every I-frame, records the ASDUs the
// client sends, answers each with what the test's responder returns, and sends what the test
// pushes meanwhile.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/asdu.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::iec104::testing {

class ReactiveStation {
 public:
  using Responder = std::function<std::vector<Bytes>(const Bytes& asdu)>;

  tarveloquin::testing::ScriptedPeer::Script Script() {
    return [this](tarveloquin::testing::PeerSession& s) { Run(s); };
  }
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  // Sends `asdu` at the station's next turn.
  void Push(Bytes asdu) {
    std::lock_guard lock(mu_);
    outbox_.push_back(std::move(asdu));
  }
  // The ASDUs the client sent, in order.
  std::vector<Bytes> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Run(tarveloquin::testing::PeerSession& s) {
    std::uint16_t ns = 0;
    std::uint16_t nr = 0;
    const auto send = [&](const Bytes& asdu) {
      const bool ok = s.Send(EncodeI(ns, nr, asdu));
      ns = static_cast<std::uint16_t>((ns + 1) & 0x7FFF);
      return ok;
    };
    for (;;) {
      std::deque<Bytes> out;
      {
        std::lock_guard lock(mu_);
        out.swap(outbox_);
      }
      for (const Bytes& a : out) {
        if (!send(a)) return;
      }
      const auto started = std::chrono::steady_clock::now();
      auto head = s.Read(2, std::chrono::milliseconds(10));
      if (!head) {
        if (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(5)) return;
        continue;
      }
      auto body = s.Read((*head)[1]);
      if (!body || body->size() < 4) return;
      const std::uint8_t c0 = (*body)[0];
      if (c0 == kStartDtAct) s.Send(EncodeU(kStartDtCon));
      if (c0 == kTestFrAct) s.Send(EncodeU(kTestFrCon));
      if ((c0 & 0x01) != 0) continue;  // S- and U-frames
      nr = static_cast<std::uint16_t>((nr + 1) & 0x7FFF);
      s.Send(EncodeS(nr));
      const Bytes asdu(body->begin() + 4, body->end());
      Responder r;
      {
        std::lock_guard lock(mu_);
        sent_.push_back(asdu);
        r = responder_;
      }
      if (!r) continue;
      for (const Bytes& a : r(asdu)) {
        if (!send(a)) return;
      }
    }
  }

  std::mutex mu_;
  Responder responder_;
  std::deque<Bytes> outbox_;
  std::vector<Bytes> sent_;
};

// An ASDU of the station: header fields, then the objects' bytes (address and element each).
inline Bytes StationASDU(TypeID type, int count, std::uint8_t cause, bool negative,
                         std::uint16_t ca, const Bytes& objects) {
  Bytes b = {static_cast<std::uint8_t>(type),
             static_cast<std::uint8_t>(count),
             static_cast<std::uint8_t>(cause | (negative ? 0x40 : 0)),
             0,
             static_cast<std::uint8_t>(ca & 0xFF),
             static_cast<std::uint8_t>(ca >> 8)};
  b.insert(b.end(), objects.begin(), objects.end());
  return b;
}

// An object: the 3-byte address, then the element.
inline Bytes Object(std::uint32_t ioa, const Bytes& element) {
  Bytes b = {static_cast<std::uint8_t>(ioa & 0xFF), static_cast<std::uint8_t>((ioa >> 8) & 0xFF),
             static_cast<std::uint8_t>((ioa >> 16) & 0xFF)};
  b.insert(b.end(), element.begin(), element.end());
  return b;
}

// The answer to a command `asdu`: the same bytes with another cause and P/N.
inline Bytes Mirror(const Bytes& asdu, std::uint8_t cause, bool negative = false) {
  Bytes b = asdu;
  b[2] = static_cast<std::uint8_t>(cause | (negative ? 0x40 : 0));
  return b;
}

inline std::uint32_t AddressOf(const Bytes& asdu) {
  return asdu[6] | (asdu[7] << 8) | (static_cast<std::uint32_t>(asdu[8]) << 16);
}

}  // namespace tarveloquin::protocols::iec104::testing
