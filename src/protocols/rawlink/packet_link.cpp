#include "protocols/rawlink/packet_link.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/receive_gate.hpp"
#include "platform/packet.hpp"

namespace tarveloquin::protocols::rawlink {
namespace {

// Frames up to a jumbo payload and a VLAN tag.
constexpr std::size_t kMaxFrame = 9216 + 4;
constexpr std::size_t kHeader = 14;

class PacketLink final : public Link {
 public:
  explicit PacketLink(platform::PacketSocket sock) : sock_(std::move(sock)), mac_(sock_.MAC()) {}
  ~PacketLink() override { (void)Close(); }

  base::Status Close() override {
    // A waiting Receive is woken through its socket's eventfd, never by closing the socket under
    // it.
    if (!gate_.Close()) return {};
    std::lock_guard send(sendMu_);
    sock_.Close();
    return {};
  }

  Mac MAC() const override { return mac_; }

  base::Result<Frame> Receive(const base::Context& ctx, base::Duration timeout) override {
    base::ReceiveGate::Pass pass(gate_, ctx);
    if (!pass.Entered()) return base::Fail(ClosedError());
    auto got = ReceiveOn(pass.Get(), std::chrono::steady_clock::now() + timeout);
    const bool closed = pass.Leave();
    if (got) return got;
    if (closed) return base::Fail(ClosedError());
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (base::Is(got.error(), base::kTimeout)) return base::Fail(NoFrameError());
    return base::Fail(base::Wrapf(got.error(), "rawlink"));
  }

  base::Status Send(std::span<const std::uint8_t> dst, std::span<const std::uint8_t> src,
                    std::uint16_t type, std::span<const std::uint8_t> payload) override {
    Bytes frame(kHeader + payload.size());
    if (dst.size() == 6) std::copy(dst.begin(), dst.end(), frame.begin());
    if (src.size() == 6) {
      std::copy(src.begin(), src.end(), frame.begin() + 6);
    } else {
      std::copy(mac_.begin(), mac_.end(), frame.begin() + 6);
    }
    frame[12] = static_cast<std::uint8_t>(type >> 8);
    frame[13] = static_cast<std::uint8_t>(type);
    std::copy(payload.begin(), payload.end(), frame.begin() + kHeader);
    std::lock_guard lock(sendMu_);
    if (gate_.Closed()) return base::Fail(ClosedError());
    if (auto sent = sock_.Send(frame); !sent) {
      return base::Fail(base::Wrapf(sent.error(), "rawlink"));
    }
    return {};
  }

 private:
  base::Result<Frame> ReceiveOn(const base::Context& ctx, base::SteadyTime deadline) {
    Bytes buf(kMaxFrame);
    for (;;) {
      auto n = sock_.Receive(ctx, buf, deadline);
      if (!n) return base::Fail(n.error());
      if (*n < kHeader) continue;
      Frame frame;
      std::copy_n(buf.begin(), 6, frame.dst.begin());
      std::copy_n(buf.begin() + 6, 6, frame.src.begin());
      frame.type = static_cast<std::uint16_t>(buf[12] << 8 | buf[13]);
      frame.data = std::make_shared<const Bytes>(buf.begin() + kHeader,
                                                 buf.begin() + static_cast<std::ptrdiff_t>(*n));
      return frame;
    }
  }

  platform::PacketSocket sock_;
  const Mac mac_;
  std::mutex sendMu_;  // one transmission at a time; taken before the gate's lock
  base::ReceiveGate gate_;
};

}  // namespace

base::Result<std::shared_ptr<Link>> OpenPacketLink(std::string_view name) {
  auto sock = platform::PacketSocket::Open(name);
  if (!sock) return base::Fail(sock.error());
  return std::shared_ptr<Link>(std::make_shared<PacketLink>(std::move(*sock)));
}

}  // namespace tarveloquin::protocols::rawlink
