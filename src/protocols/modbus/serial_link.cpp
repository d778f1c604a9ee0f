#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.hpp"
#include "platform/serial.hpp"
#include "protocols/modbus/link.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

long long SerialMillis(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Steady::duration SteadyOf(base::Duration d) {
  return std::chrono::duration_cast<Steady::duration>(d);
}

class PlatformSerialLine final : public SerialLine {
 public:
  explicit PlatformSerialLine(platform::SerialPort port) : port_(std::move(port)) {}
  void Close() override { port_.Close(); }
  base::Result<std::size_t> Read(const base::Context& ctx, std::span<std::uint8_t> buf,
                                 base::SteadyTime deadline) override {
    return port_.Read(ctx, buf, deadline);
  }
  base::Status ResetInputBuffer() override { return port_.ResetInputBuffer(); }
  base::Status Write(ByteView data) override { return port_.Write(data); }

 private:
  platform::SerialPort port_;
};

// What the RTU and ASCII links share: the port, the open, the read loop and the settling of the
// line after a failed exchange. `Take` finds a complete response in the receive buffer.
//
// A serial reply carries no transaction id: a reply that comes after its exchange gave up would
// answer the next request. So after an exchange failed (a time-out, a frame that does not check,
// a reply that does not match its request, a stop while waiting) the next exchange first reads
// and discards until the line has been quiet for half the failed exchange's time-out (a station
// that answers late answers within it), at least the 3.5-character gap, and for one response
// window at most (a line that chatters on gets the request anyway: its replies are checked).
class SerialLink : public Link {
 public:
  SerialLink(LinkConfig cfg, SerialOpener opener, std::size_t chunk)
      : cfg_(std::move(cfg)),
        gap_(SilentInterval(cfg_.baud, cfg_.dataBits, cfg_.stopBits, cfg_.parity)),
        opener_(std::move(opener)),
        chunk_(chunk) {}

  // The quiet time owed stays: a port opened again may still receive the late reply.
  void Close() override {
    if (port_) port_->Close();
    port_.reset();
  }
  bool IsOpen() const override { return port_ != nullptr; }

  Status Open(const base::Context&) override {
    auto port = opener_(cfg_);
    if (!port) return std::unexpected(port.error());
    port_ = std::move(*port);
    return {};
  }

  Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                         base::Duration timeout, const FrameFn& onFrame) override {
    if (!port_) return Failk(ErrorKind::kClosed, "serial port is not open");
    if (pdu.empty()) return Failk(ErrorKind::kInvalid, "empty request");
    if (auto st = Settle(ctx, timeout); !st) return std::unexpected(st.error());
    if (auto st = BeforeSend(ctx); !st) return std::unexpected(st.error());
    if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
    // Whatever is still on the line belongs to an earlier exchange.
    (void)port_->ResetInputBuffer();
    const Bytes frame = Encode(unit, pdu);
    if (onFrame) onFrame(Frame{true, frame, -1, unit, pdu});
    if (auto st = port_->Write(frame); !st) {
      Close();
      return Failk(ErrorKind::kPort, "serial write failed: {}", st.error().Message());
    }
    lastActivity_ = Steady::now();
    // From here on a reply may come: any way out but an answer leaves the line to settle.
    owed_ = std::max(owed_, std::max(gap_, std::min<base::Duration>(timeout / 2, 1s)));
    const auto deadline = lastActivity_ + SteadyOf(timeout);
    Bytes buf;
    std::vector<std::uint8_t> chunk(chunk_);
    for (;;) {
      auto found = Take(buf, unit, pdu[0]);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        const FoundFrame& f = **found;
        if (auto st = CheckResponse(pdu, f.pdu); !st) return std::unexpected(st.error());
        owed_ = base::Duration::zero();
        if (onFrame) onFrame(Frame{false, f.raw, -1, unit, f.pdu});
        return f.pdu;
      }
      const auto now = Steady::now();
      if (now >= deadline) {
        return Failk(ErrorKind::kTimeout, "no response within {} ms", SerialMillis(timeout));
      }
      // A frame whose length the request does not tell ends with the silence after it.
      auto until = deadline;
      if (auto quiet = FrameEndsAt(buf); quiet && *quiet > now) until = std::min(until, *quiet);
      auto n = port_->Read(ctx, chunk, until);
      if (!n) {
        if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
        Close();
        return Failk(ErrorKind::kPort, "serial read failed: {}", n.error().Message());
      }
      if (*n > 0) {
        buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        lastActivity_ = Steady::now();
      }
    }
  }

 protected:
  // Waits on the line before a request is written; an error ends the exchange.
  virtual Status BeforeSend(const base::Context&) { return {}; }
  virtual Bytes Encode(std::uint8_t unit, ByteView pdu) = 0;
  virtual Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit,
                                                 std::uint8_t function) = 0;
  // When the frame begun in `buf` is complete by the silence after it; none when its length
  // alone tells.
  virtual std::optional<Steady::time_point> FrameEndsAt(const Bytes&) { return std::nullopt; }

  // Reads and discards what arrives until `until`; an error ends the exchange (the port closed
  // unless ctx stopped).
  Status Discard(const base::Context& ctx, Steady::time_point until) {
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      if (Steady::now() >= until) return {};
      auto n = port_->Read(ctx, sink, until);
      if (!n) return ReadFailed(ctx, n.error());
      if (*n == 0) return {};
      lastActivity_ = Steady::now();
    }
  }

  const LinkConfig cfg_;
  const base::Duration gap_;  // 3.5 characters of the line's settings
  Steady::time_point lastActivity_{};

 private:
  // Before the request of an exchange with `timeout`: the quiet time a failed exchange left.
  Status Settle(const base::Context& ctx, base::Duration timeout) {
    if (owed_ <= base::Duration::zero()) return {};
    const base::Duration quiet = owed_;
    const auto limit = Steady::now() + SteadyOf(std::max(timeout, quiet));
    std::array<std::uint8_t, 256> sink{};
    for (;;) {
      const auto now = Steady::now();
      if (now >= limit) break;
      auto n = port_->Read(ctx, sink, std::min(limit, now + SteadyOf(quiet)));
      if (!n) return ReadFailed(ctx, n.error());  // still owed
      if (*n == 0) break;                         // quiet for the whole time
      lastActivity_ = Steady::now();
    }
    owed_ = base::Duration::zero();
    return {};
  }

  Status ReadFailed(const base::Context& ctx, const base::Error& err) {
    if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
    Close();
    return Failk(ErrorKind::kPort, "serial read failed: {}", err.Message());
  }

  SerialOpener opener_;
  std::size_t chunk_;
  std::unique_ptr<SerialLine> port_;
  base::Duration owed_{};  // the quiet time the next exchange owes the line
};

class RTULink final : public SerialLink {
 public:
  RTULink(LinkConfig cfg, SerialOpener opener)
      : SerialLink(std::move(cfg), std::move(opener), 260) {}

 private:
  // The 3.5-character silence since the last byte sent or received, before each request, waited
  // for on the line (what arrives meanwhile is dropped with the input).
  Status BeforeSend(const base::Context& ctx) override {
    const auto quietAt = lastActivity_ + SteadyOf(gap_);
    if (quietAt <= Steady::now()) return {};
    return Discard(ctx, quietAt);
  }
  Bytes Encode(std::uint8_t unit, ByteView pdu) override { return EncodeRTU(unit, pdu); }
  Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit,
                                         std::uint8_t function) override {
    const bool quiet = Steady::now() >= QuietAt();
    return TakeRTUResponse(buf, unit, function, quiet);
  }
  std::optional<Steady::time_point> FrameEndsAt(const Bytes& buf) override {
    if (buf.empty()) return std::nullopt;
    return QuietAt();
  }
  // The silence that ends a frame, with room for the delays of adapters and drivers.
  Steady::time_point QuietAt() const { return lastActivity_ + SteadyOf(gap_ + 20ms); }
};

class ASCIILink final : public SerialLink {
 public:
  ASCIILink(LinkConfig cfg, SerialOpener opener)
      : SerialLink(std::move(cfg), std::move(opener), 520) {}

 private:
  Bytes Encode(std::uint8_t unit, ByteView pdu) override { return EncodeASCII(unit, pdu); }
  Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit, std::uint8_t) override {
    return TakeASCIIResponse(buf, unit);
  }
};

}  // namespace

Result<std::unique_ptr<SerialLine>> OpenSerial(const LinkConfig& cfg) {
  const std::string p = base::AsciiLower(cfg.parity);
  platform::SerialSettings s;
  if (p.empty() || p == "none" || p == "n") {
    s.parity = platform::Parity::kNone;
  } else if (p == "odd" || p == "o") {
    s.parity = platform::Parity::kOdd;
  } else if (p == "even" || p == "e") {
    s.parity = platform::Parity::kEven;
  } else {
    return Failk(ErrorKind::kInvalid, "unknown parity {} (use none, even or odd)",
                 base::Quote(cfg.parity));
  }
  s.baud = cfg.baud == 0 ? 9600 : cfg.baud;
  s.dataBits = cfg.dataBits == 0 ? 8 : cfg.dataBits;
  s.stopBits = cfg.stopBits == 2 ? 2 : 1;
  auto port = platform::SerialPort::Open(cfg.serialPort, s);
  if (!port) {
    return Failk(ErrorKind::kPort, "cannot open serial port {}: {}", cfg.serialPort,
                 port.error().Message());
  }
  return std::make_unique<PlatformSerialLine>(std::move(*port));
}

std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg, SerialOpener opener) {
  return std::make_unique<RTULink>(cfg, std::move(opener));
}

std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg, SerialOpener opener) {
  return std::make_unique<ASCIILink>(cfg, std::move(opener));
}

std::unique_ptr<Link> NewLink(const LinkConfig& cfg) {
  if (cfg.protocol == kProtocolRTU) return NewRTULink(cfg);
  if (cfg.protocol == kProtocolASCII) return NewASCIILink(cfg);
  return NewTCPLink(cfg);
}

base::Result<std::vector<std::string>> ListSerialPorts() { return platform::ListSerialPorts(); }

}  // namespace tarveloquin::protocols::modbus
