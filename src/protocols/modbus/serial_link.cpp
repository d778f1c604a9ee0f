#include <algorithm>
#include <chrono>

#include "base/clock.hpp"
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

// Serial reads wait at most this long at a time, so the deadline, the RTU silence rule and
// cancellation are checked often.
constexpr auto kReadSlice = 25ms;

class PlatformSerialLine final : public SerialLine {
 public:
  explicit PlatformSerialLine(platform::SerialPort port) : port_(std::move(port)) {}
  void Close() override { port_.Close(); }
  base::Result<std::size_t> Read(std::span<std::uint8_t> buf) override { return port_.Read(buf); }
  base::Status ResetInputBuffer() override { return port_.ResetInputBuffer(); }
  void SetReadTimeout(std::chrono::milliseconds timeout) override { port_.SetReadTimeout(timeout); }
  base::Status Write(ByteView data) override { return port_.Write(data); }

 private:
  platform::SerialPort port_;
};

// What the RTU and ASCII links share: the port, the open and the read loop. `Take` finds a
// complete response in the receive buffer.
class SerialLink : public Link {
 public:
  SerialLink(LinkConfig cfg, SerialOpener opener, std::size_t chunk)
      : cfg_(std::move(cfg)), opener_(std::move(opener)), chunk_(chunk) {}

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
    BeforeSend(ctx);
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
    const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
    Bytes buf;
    std::vector<std::uint8_t> chunk(chunk_);
    for (;;) {
      auto found = Take(buf, unit, pdu[0]);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        const FoundFrame& f = **found;
        if (onFrame) onFrame(Frame{false, f.raw, -1, unit, f.pdu});
        return f.pdu;
      }
      if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
      const auto left = deadline - Steady::now();
      if (left <= Steady::duration::zero()) {
        return Failk(ErrorKind::kTimeout, "no response within {} ms", SerialMillis(timeout));
      }
      port_->SetReadTimeout(std::min(std::chrono::ceil<std::chrono::milliseconds>(left),
                                     std::chrono::milliseconds(kReadSlice)));
      auto n = port_->Read(chunk);
      if (!n) {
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
  virtual void BeforeSend(const base::Context&) {}
  virtual Bytes Encode(std::uint8_t unit, ByteView pdu) = 0;
  virtual Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit,
                                                 std::uint8_t function) = 0;

  const LinkConfig cfg_;
  Steady::time_point lastActivity_{};

 private:
  SerialOpener opener_;
  std::size_t chunk_;
  std::unique_ptr<SerialLine> port_;
};

class RTULink final : public SerialLink {
 public:
  RTULink(LinkConfig cfg, SerialOpener opener)
      : SerialLink(std::move(cfg), std::move(opener), 260),
        silent_(SilentInterval(cfg_.baud, cfg_.dataBits, cfg_.stopBits, cfg_.parity)) {}

 private:
  // The 3.5-character silence since the last byte sent or received, before each request.
  void BeforeSend(const base::Context& ctx) override {
    const auto quietAt = lastActivity_ + std::chrono::duration_cast<Steady::duration>(silent_);
    const auto wait = quietAt - Steady::now();
    if (wait > Steady::duration::zero()) base::SystemClock().Sleep(ctx, wait);
  }
  Bytes Encode(std::uint8_t unit, ByteView pdu) override { return EncodeRTU(unit, pdu); }
  Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit,
                                         std::uint8_t function) override {
    const bool quiet = Steady::now() - lastActivity_ >= silent_ + 20ms;
    return TakeRTUResponse(buf, unit, function, quiet);
  }

  const base::Duration silent_;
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
