#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "platform/serial.hpp"
#include "protocols/linkstream/lines.hpp"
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

// The line settings of a serial link's configuration; an unknown parity is refused.
Result<platform::SerialSettings> LineSettingsOf(const LinkConfig& cfg) {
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
  return s;
}

// What the RTU and ASCII links share: the port, the open, the read loop. `Take` finds a complete
// response in the receive buffer.
//
// The port is a line of a table of shared lines (the process's, unless a test gives its own
// opener), so a Modbus bus and the other serial drivers' devices on one port take turns on it and
// never open it twice. Each exchange holds the line; the line itself keeps the rules every serial
// driver shares (linkstream): the 3.5-character silence before each request, input pending from
// an earlier exchange dropped, and after an exchange that got no good reply (a time-out, a frame
// that does not check, a reply that does not match its request, a stop while waiting) the wait
// until a late reply can no longer come: the unit waits for the settle time before its next
// request, outside the line (replies name their unit), while the line's other units go on.
class SerialLink : public Link {
 public:
  SerialLink(LinkConfig cfg, std::shared_ptr<linkstream::Lines> lines, std::size_t chunk)
      : cfg_(std::move(cfg)),
        gap_(SilentInterval(cfg_.baud, cfg_.dataBits, cfg_.stopBits, cfg_.parity)),
        lines_(std::move(lines)),
        chunk_(chunk) {}

  // Gives the line back; a port left unsettled settles when it opens again.
  void Close() override { line_.reset(); }
  bool IsOpen() const override { return line_ != nullptr; }

  Status Open(const base::Context& ctx) override {
    auto settings = LineSettingsOf(cfg_);
    if (!settings) return std::unexpected(settings.error());
    auto taken = lines_->Take(cfg_.serialPort, *settings);
    if (!taken) {
      return Failk(ErrorKind::kPort, "cannot open serial port {}: {}", cfg_.serialPort,
                   taken.error().Message());
    }
    auto user = std::make_unique<linkstream::LineUser>(lines_, std::move(*taken));
    if (auto st = (*user)->Ensure(ctx); !st) {
      if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
      return Failk(ErrorKind::kPort, "cannot open serial port {}: {}", cfg_.serialPort,
                   st.error().Message());
    }
    line_ = std::move(user);
    return {};
  }

  Result<Bytes> Exchange(const base::Context& ctx, std::uint8_t unit, ByteView pdu,
                         base::Duration timeout, const FrameFn& onFrame) override {
    if (!line_) return Failk(ErrorKind::kClosed, "serial port is not open");
    if (pdu.empty()) return Failk(ErrorKind::kInvalid, "empty request");
    // A unit that did not answer is held back like every device of the line (a broadcast, which
    // no unit answers, never is), its repeats included; the bus backs it off meanwhile.
    const std::string who = fmt::format("modbus {}", unit);
    if (unit != 0 && lines_->HeldBack(cfg_.serialPort, who)) {
      return Failk(ErrorKind::kTimeout, "unit {}: {}", unit, linkstream::kHeldBackText);
    }
    Result<Bytes> out = Failk(ErrorKind::kClosed, "cancelled");
    linkstream::LineOutcome outcome;
    auto st = (*line_)->Do(
        ctx,
        [&](linkstream::LineHold& hold) -> base::Status {
          out = ExchangeOn(ctx, hold, unit, pdu, timeout, onFrame);
          return {};
        },
        unit, &outcome);
    if (unit != 0) lines_->Note(cfg_.serialPort, who, outcome);
    if (!st) {
      if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
      // The unit may still answer its last request late: nothing is sent before that has passed.
      if (base::IsTimeout(st.error()))
        return Failk(ErrorKind::kTimeout, "{}", st.error().Message());
      Close();
      return Failk(ErrorKind::kPort, "cannot open serial port {}: {}", cfg_.serialPort,
                   st.error().Message());
    }
    // The port itself failed: the line closed it; the bus opens the link anew.
    if (!out && out.error().kind == ErrorKind::kPort) Close();
    return out;
  }

 protected:
  virtual Bytes Encode(std::uint8_t unit, ByteView pdu) = 0;
  virtual Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit,
                                                 std::uint8_t function) = 0;
  // When the frame begun in `buf` is complete by the silence after it; none when its length
  // alone tells.
  virtual std::optional<Steady::time_point> FrameEndsAt(const Bytes&) { return std::nullopt; }
  // The unit named by `heard`, every byte since the request, when it is one whole frame that
  // checks, ended by the line's silence, of another unit than `unit`.
  virtual std::optional<std::uint8_t> OtherUnit(const Bytes& heard, std::uint8_t unit) {
    (void)heard;
    (void)unit;
    return std::nullopt;
  }
  // No frame of the line is longer.
  static constexpr std::size_t kMostHeard = 520;

  const LinkConfig cfg_;
  const base::Duration gap_;  // 3.5 characters of the line's settings
  Steady::time_point lastActivity_{};

 private:
  Result<Bytes> ExchangeOn(const base::Context& ctx, linkstream::LineHold& hold, std::uint8_t unit,
                           ByteView pdu, base::Duration timeout, const FrameFn& onFrame) {
    linkstream::Stream& stream = hold.stream;
    // Settles the line when an earlier exchange left it out of step, keeps the silence before
    // the request and drops what is still on the line.
    stream.Begin(ctx, timeout);
    if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
    if (stream.Broken()) return Failk(ErrorKind::kPort, "serial read failed");
    const Bytes frame = Encode(unit, pdu);
    if (onFrame) onFrame(Frame{true, frame, -1, unit, pdu});
    if (auto st = stream.Write(ctx, frame); !st) {
      return Failk(ErrorKind::kPort, "serial write failed: {}", st.error().Message());
    }
    lastActivity_ = Steady::now();
    const auto deadline = lastActivity_ + SteadyOf(timeout);
    Bytes buf;
    Bytes heard;  // every byte since the request, up to kMostHeard
    std::vector<std::uint8_t> chunk(chunk_);
    for (;;) {
      auto found = Take(buf, unit, pdu[0]);
      if (!found) return std::unexpected(found.error());
      if (*found) {
        const FoundFrame& f = **found;
        if (auto st = CheckResponse(pdu, f.pdu); !st) {
          // A whole frame of the unit that checks but does not answer the request (another
          // count or function): the unit has spoken. The line's other units go on after the
          // inter-frame gap; this one waits out its late answer as after a time-out, and the
          // bus takes the reply for its silence.
          hold.spoke = true;
          return std::unexpected(st.error());
        }
        stream.Answered();
        if (onFrame) onFrame(Frame{false, f.raw, -1, unit, f.pdu});
        return f.pdu;
      }
      if (auto other = OtherUnit(heard, unit); other && !lines_->LateAnswerDue(cfg_.serialPort)) {
        // A whole frame that checks, naming another unit, and the line quiet after it, while no
        // station of the line may still answer late: the unit asked sent it. It has spoken, so
        // the others go on after the gap, but not as itself: for the bus and the tag, the unit
        // did not answer.
        hold.spoke = true;
        return Failk(ErrorKind::kTimeout, "unit {} did not answer: the reply names unit {}", unit,
                     *other);
      }
      const auto now = Steady::now();
      if (now >= deadline) {
        return Failk(ErrorKind::kTimeout, "no response within {} ms", SerialMillis(timeout));
      }
      // A frame whose length the request does not tell ends with the silence after it, and so
      // does a frame of another unit.
      auto until = deadline;
      if (auto quiet = FrameEndsAt(buf.empty() ? heard : buf); quiet && *quiet > now) {
        until = std::min(until, *quiet);
      }
      stream.SetSpan(ctx, std::chrono::duration_cast<base::Duration>(until - now));
      auto n = stream.Read(ctx, chunk);
      if (!n) {
        if (ctx.Done()) return Failk(ErrorKind::kClosed, "cancelled");
        // A quiet span on a port whose device went away (an adapter pulled out) is no silence of
        // the station: the link is lost, and the line opens the port anew.
        if (base::IsTimeout(n.error()) && stream.Broken()) {
          return Failk(ErrorKind::kPort, "serial read failed: {} is gone", cfg_.serialPort);
        }
        if (base::IsTimeout(n.error())) continue;  // silent until `until`
        return Failk(ErrorKind::kPort, "serial read failed: {}", n.error().Message());
      }
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      if (heard.size() < kMostHeard) {
        heard.insert(heard.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      lastActivity_ = Steady::now();
    }
  }

  std::shared_ptr<linkstream::Lines> lines_;
  std::size_t chunk_;
  std::unique_ptr<linkstream::LineUser> line_;
};

class RTULink final : public SerialLink {
 public:
  RTULink(LinkConfig cfg, std::shared_ptr<linkstream::Lines> lines)
      : SerialLink(std::move(cfg), std::move(lines), 260) {}

 private:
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
  std::optional<std::uint8_t> OtherUnit(const Bytes& heard, std::uint8_t unit) override {
    if (heard.size() < 4 || heard.size() > 256 || heard[0] == unit || Steady::now() < QuietAt() ||
        !CheckCRC(heard)) {
      return std::nullopt;
    }
    return heard[0];
  }
  // The silence that ends a frame, with room for the delays of adapters and drivers.
  Steady::time_point QuietAt() const { return lastActivity_ + SteadyOf(gap_ + 20ms); }
};

class ASCIILink final : public SerialLink {
 public:
  ASCIILink(LinkConfig cfg, std::shared_ptr<linkstream::Lines> lines)
      : SerialLink(std::move(cfg), std::move(lines), 520) {}

 private:
  Bytes Encode(std::uint8_t unit, ByteView pdu) override { return EncodeASCII(unit, pdu); }
  Result<std::optional<FoundFrame>> Take(Bytes& buf, std::uint8_t unit, std::uint8_t) override {
    return TakeASCIIResponse(buf, unit);
  }
  // A frame ends with its CR LF: no silence to wait for.
  std::optional<std::uint8_t> OtherUnit(const Bytes& heard, std::uint8_t unit) override {
    const auto colon = std::ranges::find(heard, static_cast<std::uint8_t>(':'));
    if (colon == heard.end() || heard.size() < 2 || heard[heard.size() - 2] != '\r' ||
        heard.back() != '\n') {
      return std::nullopt;
    }
    auto decoded = DecodeASCII(ByteView(&*colon, static_cast<std::size_t>(heard.end() - colon)));
    if (!decoded || decoded->first == unit) return std::nullopt;
    return decoded->first;
  }
};

// A table of its own whose every port is the line `opener` opens (a test's fake port).
std::shared_ptr<linkstream::Lines> LinesOver(const LinkConfig& cfg, SerialOpener opener) {
  return std::make_shared<linkstream::Lines>(
      [cfg, opener = std::move(opener)](
          std::string_view port,
          const platform::SerialSettings& s) -> base::Result<std::unique_ptr<linkstream::Stream>> {
        auto line = opener(cfg);
        if (!line) return base::Fail(base::Error(line.error().msg));
        return linkstream::SerialStreamOver(std::move(*line), std::string(port), s);
      });
}

}  // namespace

std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg, SerialOpener opener) {
  return std::make_unique<RTULink>(cfg, LinesOver(cfg, std::move(opener)));
}

std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg, SerialOpener opener) {
  return std::make_unique<ASCIILink>(cfg, LinesOver(cfg, std::move(opener)));
}

std::unique_ptr<Link> NewRTULink(const LinkConfig& cfg) {
  return std::make_unique<RTULink>(cfg, linkstream::ProcessLines());
}

std::unique_ptr<Link> NewASCIILink(const LinkConfig& cfg) {
  return std::make_unique<ASCIILink>(cfg, linkstream::ProcessLines());
}

std::unique_ptr<Link> NewLink(const LinkConfig& cfg) {
  if (cfg.protocol == kProtocolRTU) return NewRTULink(cfg);
  if (cfg.protocol == kProtocolASCII) return NewASCIILink(cfg);
  return NewTCPLink(cfg);
}

base::Result<std::vector<std::string>> ListSerialPorts() { return platform::ListSerialPorts(); }

}  // namespace tarveloquin::protocols::modbus
