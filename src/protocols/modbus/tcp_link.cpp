#include <chrono>

#include "platform/tcp.hpp"
#include "protocols/modbus/link.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;

long long Millis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class TCPLink final : public Link {
 public:
  explicit TCPLink(LinkConfig cfg) : cfg_(std::move(cfg)) {}

  void Close() override { conn_.Close(); }
  bool IsOpen() const override { return conn_.IsOpen(); }

  Status Open(const base::Context& ctx) override {
    base::Duration timeout =
        cfg_.connectTimeout > base::Duration::zero() ? cfg_.connectTimeout : base::Duration(3s);
    if (cfg_.port < 0 || cfg_.port > 65535) {
      return Failk(ErrorKind::kInvalid, "port {} out of range", cfg_.port);
    }
    auto conn =
        platform::TcpConn::Dial(ctx, cfg_.host, static_cast<std::uint16_t>(cfg_.port), timeout);
    if (!conn) return std::unexpected(Classify(conn.error()));
    // Neither option is needed for a working exchange; a socket that refuses them still serves.
    (void)conn->SetNoDelay(true);
    (void)conn->SetKeepAlive(15s);
    conn_ = std::move(*conn);
    return {};
  }

  Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                         base::Duration timeout, const FrameFn& onFrame) override {
    if (!conn_.IsOpen()) return Failk(ErrorKind::kClosed, "not connected");
    ++tid_;
    const Bytes frame = EncodeMBAP(tid_, unit, pdu);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    if (onFrame) onFrame(Frame{true, frame, tid_, unit, pdu});
    if (auto st = conn_.Write(ctx, frame, deadline); !st) {
      conn_.Close();
      return std::unexpected(ReadError(st.error(), timeout));
    }
    std::uint8_t header[kMbapHeaderSize];
    Bytes response;
    for (;;) {
      std::size_t got = 0;
      if (auto st = conn_.ReadFull(ctx, header, deadline, &got); !st) {
        return std::unexpected(Failed(st.error(), timeout, got > 0));
      }
      auto h = ParseMBAPHeader(header);
      if (!h) {
        conn_.Close();
        return Failk(ErrorKind::kInvalid, "received data that is not a valid Modbus TCP frame");
      }
      response.assign(kMbapHeaderSize + h->PduSize(), 0);
      std::copy(std::begin(header), std::end(header), response.begin());
      auto body = std::span<std::uint8_t>(response).subspan(kMbapHeaderSize);
      if (auto st = conn_.ReadFull(ctx, body, deadline); !st) {
        return std::unexpected(Failed(st.error(), timeout, true));
      }
      // A late answer to an earlier request that timed out: drop it and read on.
      if (h->transaction != tid_) continue;
      if (onFrame) onFrame(Frame{false, response, h->transaction, h->unit, body});
      return Bytes(body.begin(), body.end());
    }
  }

 private:
  // A failed read. A time-out between frames leaves the connection open (a late answer is
  // dropped by its transaction id later), and so does a cancelled wait; one in the middle of a
  // frame would leave the stream out of step, so that closes it, like every other read error.
  Error Failed(const base::Error& err, base::Duration timeout, bool midFrame) {
    Error out = ReadError(err, timeout);
    const bool betweenFrames = out.kind == ErrorKind::kTimeout || base::Is(err, base::kCanceled);
    if (midFrame || !betweenFrames) conn_.Close();
    return out;
  }

  static Error ReadError(const base::Error& err, base::Duration timeout) {
    if (base::Is(err, base::kCanceled)) return Error{ErrorKind::kClosed, 0, "cancelled"};
    if (base::IsTimeout(err)) {
      return Error{ErrorKind::kTimeout, 0,
                   fmt::format("no response within {} ms", Millis(timeout))};
    }
    return Classify(err);
  }

  const LinkConfig cfg_;
  platform::TcpConn conn_;
  std::uint16_t tid_ = 0;  // continues across reconnections
};

}  // namespace

std::unique_ptr<Link> NewTCPLink(const LinkConfig& cfg) { return std::make_unique<TCPLink>(cfg); }

}  // namespace tarveloquin::protocols::modbus
