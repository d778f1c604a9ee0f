// A scripted HART-IP server for the tests: reads the client's messages, answers session initiate,
// keep alive and session close as a server does, and hands each token-passing PDU's HART frame to
// the test's field device. Every message the server read is recorded.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "protocols/hartip/frames.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::hartip::testpeer {

struct Message {
  Header header;
  Bytes body;
};

// One whole message from the client, or none when the connection ended or `wait` passed.
inline std::optional<Message> ReadMessage(
    tarveloquin::testing::PeerSession& s,
    std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  auto head = s.Read(kHeaderSize, wait);
  if (!head) return std::nullopt;
  auto header = DecodeHeader(*head);
  if (!header) {
    ADD_FAILURE() << header.error().Message();
    return std::nullopt;
  }
  Message m{.header = *header, .body = {}};
  if (header->byteCount > kHeaderSize) {
    auto body = s.Read(header->byteCount - kHeaderSize, wait);
    if (!body) return std::nullopt;
    m.body = *body;
  }
  return m;
}

// A message from the server.
inline Bytes Answer(std::uint8_t type, std::uint8_t id, std::uint8_t status, std::uint16_t seq,
                    ByteView body = {}) {
  Bytes out = EncodeMessage(id, seq, body);
  out[1] = type;
  out[3] = status;
  return out;
}
inline Bytes Response(const Message& m, ByteView body = {}, std::uint8_t status = 0) {
  return Answer(1, m.header.id, status, m.header.seq, body);
}

// The field device behind the server: a HART request frame in, the reply frame bytes out (empty:
// the server answers with an empty body, as for a device that did not answer).
using Device = std::function<Bytes(const Frame& request)>;

class Server {
 public:
  // `grantMs` is sent back in the session initiate answer (0: the offered timer stands).
  explicit Server(Device device, std::uint32_t grantMs = 0)
      : device_(std::move(device)),
        grantMs_(grantMs),
        peer_([this](tarveloquin::testing::PeerSession& s) { Serve(s); }) {}

  std::uint16_t Port() const { return peer_.Port(); }
  int Accepted() const { return peer_.Accepted(); }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // The HART frames the device got, in order.
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Replaces what the server sends for each token-passing PDU: `answer` is the server's own
  // answer to `m`; the bytes returned go out instead (empty: nothing is sent).
  using Shaper = std::function<Bytes(const Message& m, Bytes answer)>;
  void Shape(Shaper shaper) {
    std::lock_guard lock(mu_);
    shaper_ = std::move(shaper);
  }
  int CountOf(std::uint8_t id) {
    int n = 0;
    for (const Message& m : Messages()) n += m.header.id == id ? 1 : 0;
    return n;
  }

 private:
  void Serve(tarveloquin::testing::PeerSession& s) {
    while (auto m = ReadMessage(s, std::chrono::seconds(30))) {
      {
        std::lock_guard lock(mu_);
        messages_.push_back(*m);
      }
      switch (m->header.id) {
        case kIdSessionInitiate: {
          Bytes body = m->body;
          if (grantMs_ != 0 && body.size() >= 5) {
            body[1] = static_cast<std::uint8_t>(grantMs_ >> 24);
            body[2] = static_cast<std::uint8_t>(grantMs_ >> 16);
            body[3] = static_cast<std::uint8_t>(grantMs_ >> 8);
            body[4] = static_cast<std::uint8_t>(grantMs_);
          }
          s.Send(Response(*m, body, grantMs_ != 0 ? 1 : 0));
          break;
        }
        case kIdSessionClose:
          s.Send(Response(*m));
          return;
        case kIdTokenPassing: {
          auto frame = DecodeFrame(m->body);
          if (!frame) {
            ADD_FAILURE() << frame.error().Message();
            return;
          }
          Shaper shaper;
          {
            std::lock_guard lock(mu_);
            frames_.push_back(*frame);
            shaper = shaper_;
          }
          Bytes answer = Response(*m, device_(*frame));
          if (shaper) answer = shaper(*m, std::move(answer));
          if (!answer.empty()) s.Send(answer);
          break;
        }
        default:
          s.Send(Response(*m));
      }
    }
  }

  Device device_;
  std::uint32_t grantMs_;
  std::mutex mu_;
  std::vector<Message> messages_;            // guarded by mu_
  std::vector<Frame> frames_;                // guarded by mu_
  Shaper shaper_;                            // guarded by mu_
  tarveloquin::testing::ScriptedPeer peer_;  // last: stopped first
};

}  // namespace tarveloquin::protocols::hartip::testpeer
