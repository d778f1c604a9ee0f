#include <algorithm>
#include <array>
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

  void Close() override {
    conn_.Close();
    have_ = 0;
  }
  bool IsOpen() const override { return conn_.IsOpen(); }
  platform::PeerEnd PeerEnded() const override { return conn_.PeerEnded(); }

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
    have_ = 0;
    return {};
  }

  Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                         base::Duration timeout, const FrameFn& onFrame) override {
    if (auto st = Send(ctx, unit, pdu, timeout, onFrame); !st) return std::unexpected(st.error());
    for (;;) {
      if (auto answer = TakeBuffered(onFrame)) return std::move(*answer);
      // One read takes whatever arrived, header and body together when they came together.
      auto n = conn_.Read(ctx, std::span<std::uint8_t>(in_).subspan(have_), deadline_);
      if (!n) return std::unexpected(Failed(n.error(), timeout_, have_ > 0));
      have_ += *n;
    }
  }

  int Descriptor() const override { return conn_.Descriptor(); }

  Status Send(const base::Context& ctx, std::uint8_t unit, ByteView pdu, base::Duration timeout,
              const FrameFn& onFrame) override {
    if (!conn_.IsOpen()) return Failk(ErrorKind::kClosed, "not connected");
    ++tid_;
    const Bytes frame = EncodeMBAP(tid_, unit, pdu);
    timeout_ = timeout;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    if (onFrame) onFrame(Frame{true, frame, tid_, unit, pdu});
    if (auto st = conn_.Write(ctx, frame, deadline_); !st) {
      Close();
      return std::unexpected(ReadError(st.error(), timeout));
    }
    return {};
  }

  std::optional<Result<Bytes>> TakeAnswer(const FrameFn& onFrame) override {
    for (;;) {
      if (auto answer = TakeBuffered(onFrame)) return answer;
      auto n = conn_.TryRead(std::span<std::uint8_t>(in_).subspan(have_));
      if (!n) return Result<Bytes>(std::unexpected(Failed(n.error(), timeout_, have_ > 0)));
      if (*n == 0) return std::nullopt;
      have_ += *n;
    }
  }

  Error Expire() override {
    if (have_ > 0) Close();
    return Error{ErrorKind::kTimeout, 0, fmt::format("no response within {} ms", Millis(timeout_))};
  }

 private:
  // The answer to the last request at the front of what was read; none while it is incomplete.
  // Whole frames are taken before the next read; a late answer to an earlier request (one that
  // timed out) is dropped.
  std::optional<Result<Bytes>> TakeBuffered(const FrameFn& onFrame) {
    while (have_ >= kMbapHeaderSize) {
      auto h = ParseMBAPHeader(ByteView(in_.data(), kMbapHeaderSize));
      if (!h) {
        Close();
        return Result<Bytes>(
            Failk(ErrorKind::kInvalid, "received data that is not a valid Modbus TCP frame"));
      }
      const std::size_t size = kMbapHeaderSize + h->PduSize();
      if (have_ < size) return std::nullopt;
      const ByteView raw(in_.data(), size);
      Bytes body(raw.begin() + kMbapHeaderSize, raw.end());
      const bool ours = h->transaction == tid_;
      if (ours && onFrame) onFrame(Frame{false, raw, h->transaction, h->unit, body});
      // What follows the frame stays for the next one.
      std::copy(in_.begin() + static_cast<std::ptrdiff_t>(size),
                in_.begin() + static_cast<std::ptrdiff_t>(have_), in_.begin());
      have_ -= size;
      if (ours) return Result<Bytes>(std::move(body));
    }
    return std::nullopt;
  }

  // A failed read. A time-out between frames leaves the connection open (a late answer is
  // dropped by its transaction id later), and so does a cancelled wait; one in the middle of a
  // frame would leave the stream out of step, so that closes it, like every other read error.
  Error Failed(const base::Error& err, base::Duration timeout, bool midFrame) {
    Error out = ReadError(err, timeout);
    const bool betweenFrames = out.kind == ErrorKind::kTimeout || base::Is(err, base::kCanceled);
    if (midFrame || !betweenFrames) Close();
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
  std::uint16_t tid_ = 0;                             // continues across reconnections
  base::Duration timeout_{};                          // of the last request sent
  std::chrono::steady_clock::time_point deadline_{};  // of the last request sent
  // Bytes read and not yet taken. Whole frames are taken before the next read, so a read finds
  // less than one frame here and room for a whole one (7 + 253 bytes) behind it.
  std::array<std::uint8_t, 2 * (kMbapHeaderSize + 253)> in_{};
  std::size_t have_ = 0;
};

}  // namespace

Status Link::Send(const base::Context& /*ctx*/, std::uint8_t /*unit*/, ByteView /*pdu*/,
                  base::Duration /*timeout*/, const FrameFn& /*onFrame*/) {
  return Failk(ErrorKind::kInvalid, "this link only exchanges by waiting");
}

std::optional<Result<Bytes>> Link::TakeAnswer(const FrameFn& /*onFrame*/) {
  return Result<Bytes>(Failk(ErrorKind::kInvalid, "this link only exchanges by waiting"));
}

Error Link::Expire() { return Error{ErrorKind::kTimeout, 0, "no response"}; }

std::unique_ptr<Link> NewTCPLink(const LinkConfig& cfg) { return std::make_unique<TCPLink>(cfg); }

}  // namespace tarveloquin::protocols::modbus
