// A scripted CP for the tests (no packaged Fetch/Write peer exists): it confirms the connection
// and answers each request as the test says.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "protocols/fetchwrite/frames.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::fetchwrite {

inline const tarveloquin::testing::PeerBytes kFwCc = {0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0,
                                                      0x00, 0x01, 0x00, 0x01, 0x00};

// An acknowledgement with op code `op`, error number `error` and data behind it.
inline Bytes FwAck(std::uint8_t op, std::uint8_t error, const Bytes& data = {}) {
  Bytes ack = {0x53,  0x35, 0x10, 0x01, 0x03, op,   0x0F, 0x03,
               error, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00};
  ack.insert(ack.end(), data.begin(), data.end());
  return ack;
}

// A CP that confirms the connection and answers every request with `answer` (the request's
// message, without TPKT and DT headers); an empty answer is silence. The requests it saw are kept.
class ScriptedCp {
 public:
  using Answer = std::function<Bytes(const Bytes& request)>;
  explicit ScriptedCp(Answer answer)
      : answer_(std::move(answer)),
        peer_([this](tarveloquin::testing::PeerSession& s) { Serve(s); }) {}

  std::uint16_t Port() const { return peer_.Port(); }
  int Accepted() const { return peer_.Accepted(); }
  std::vector<Bytes> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(tarveloquin::testing::PeerSession& s) {
    auto cr = s.ReadTpkt();
    if (!cr) return;
    {
      std::lock_guard lock(mu_);
      crs_.push_back(*cr);
    }
    s.Send(kFwCc);
    while (auto packet = s.ReadTpkt()) {
      const Bytes request(packet->begin() + 7, packet->end());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      const Bytes reply = answer_(request);
      if (reply.empty()) continue;  // silent: waits for the next request or the close
      s.Send(isotcp::DataPacket(reply));
    }
  }

  Answer answer_;
  std::mutex mu_;
  std::vector<Bytes> requests_, crs_;
  tarveloquin::testing::ScriptedPeer peer_;
};

}  // namespace tarveloquin::protocols::fetchwrite
