#include "protocols/mbus/client.hpp"

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/mbus/line.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

linkstream::Endpoint EndpointOf(const Config& c) {
  return {.mode = c.mode,
          .host = c.host,
          .port = c.port,
          .dialTimeout = c.timeout,
          .serialPort = c.serialPort,
          .serial = linkstream::LineSettings(kLine, c.baud, {}),
          .lines = c.lines,
          .device = c.secondaryAddress};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

}  // namespace

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.baud == 0) c.baud = 2400;
  if (c.address == 0 && c.secondaryAddress.empty()) c.address = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (c.retries == 0) c.retries = 2;
  if (!c.lines) c.lines = std::make_shared<linkstream::Lines>();
  if (c.clock == nullptr) c.clock = &base::SystemClock();
  return c;
}

base::Status Validate(const Config& c) {
  if (c.mode == "tcp") {
    if (c.host.empty()) return base::Fail("mbus: tcp mode needs a \"host\"");
  } else if (c.mode == "serial") {
    if (c.serialPort.empty()) return base::Fail("mbus: serial mode needs a \"serialPort\"");
  } else {
    return base::Failf("mbus: unknown mode {} (use serial, tcp)", base::Quote(c.mode));
  }
  if (!c.secondaryAddress.empty()) {
    const std::string s = base::AsciiUpper(base::TrimSpace(c.secondaryAddress));
    if (s.size() != 16) {
      return base::Failf(
          "mbus: secondary address {} must be 16 hex digits (id, manufacturer, version, medium)",
          base::Quote(c.secondaryAddress));
    }
    for (char ch : s) {
      if (!IsHex(ch)) {
        return base::Failf("mbus: secondary address {} contains a non-hex character",
                           base::Quote(c.secondaryAddress));
      }
    }
    return {};
  }
  if (c.address > kMaxPrimary) {
    return base::Failf("mbus: primary address {} is above the maximum of {}", c.address,
                       kMaxPrimary);
  }
  return {};
}

Client::Client(Config config) : Client(Defaulted{WithDefaults(std::move(config))}) {}

Client::Client(Defaulted d)
    : StreamOrLine("mbus", EndpointOf(d.c)),
      cfg_(std::move(d.c)),
      clock_(*cfg_.clock),
      address_(cfg_.address) {}

std::uint8_t Client::Target() const {
  return cfg_.secondaryAddress.empty() ? address_ : kSelectAddress;
}

bool Client::Fcb() {
  sources::ExchangeGuard lock(op_);
  return fcb_;
}

void Client::LinkLost() {
  selected_ = false;
  lastAt_.reset();
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (cfg_.secondaryAddress.empty()) return InitialiseLocked(ctx);
  if (auto st = Validate(cfg_); !st) return st;
  if (auto st = StreamOrLine::Connect(ctx); !st) return st;
  selected_ = false;
  return SelectLocked(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(op_);
  StreamOrLine::Close();
  LinkLost();
}

base::Status Client::Initialise(const base::Context& ctx) {
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return InitialiseLocked(ctx);
}

base::Status Client::InitialiseLocked(const base::Context& ctx) {
  auto reply = Exchange(ctx, BuildShortFrame(kSndNke, Target()));
  if (!reply) return base::Fail(std::move(reply.error()));
  if (reply->kind != FrameKind::kAck) {
    return base::Fail("mbus: SND_NKE was answered with a frame, not an acknowledgement");
  }
  fcb_ = false;
  return {};
}

base::Status Client::SelectLocked(const base::Context& ctx) {
  if (cfg_.secondaryAddress.empty() || selected_) return {};
  const std::string hex = base::AsciiUpper(base::TrimSpace(cfg_.secondaryAddress));
  Bytes id;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = base::HexDigit(hex[i]);
    const int lo = base::HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    id.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (hex.size() != 16 || id.size() != 8) {
    return base::Failf("mbus: secondary address {} must be 16 hex digits",
                       base::Quote(cfg_.secondaryAddress));
  }
  auto frame = BuildLongFrame(kSndUd, kSelectAddress, kCiSelect, id);
  if (!frame) return base::Fail(std::move(frame.error()));
  auto reply = Exchange(ctx, *frame);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (reply->kind != FrameKind::kAck) {
    return base::Fail("mbus: the meter did not accept the secondary address selection");
  }
  selected_ = true;
  return {};
}

base::Result<Telegram> Client::ReadData(const base::Context& ctx) {
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = Validate(cfg_); !st) return base::Fail(std::move(st.error()));
  if (auto st = StreamOrLine::Connect(ctx); !st) return base::Fail(std::move(st.error()));
  if (auto st = SelectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  fcb_ = !fcb_;
  auto reply = Exchange(ctx, BuildShortFrame(WithFcb(kReqUd2, fcb_), Target()));
  if (!reply) return base::Fail(std::move(reply.error()));
  const Frame& f = *reply;
  switch (f.kind) {
    case FrameKind::kAck:
      return base::Fail("mbus: the meter acknowledged REQ_UD2 with 0xE5 instead of sending data");
    case FrameKind::kShort:
    case FrameKind::kControl:
      return base::Failf("mbus: the meter replied with no user data (C=0x{:02X}, CI=0x{:02X})", f.c,
                         f.ci);
    case FrameKind::kLong:
      break;
  }
  switch (f.ci) {
    case kCiAppError:
      return base::Failf("mbus: the meter reported an application error: {}",
                         base::HexSpaced(f.data));
    case kCiAlarm:
      return base::Failf("mbus: the meter reported an alarm status: {}", base::HexSpaced(f.data));
    case kCiVariable:
    case kCiVariableAlt: {
      auto tel = ParseVariableData(f.data);
      if (tel) {
        last_ = *tel;
        lastAt_ = clock_.Steady();
      }
      return tel;
    }
    case kCiFixed:
      return base::Fail(
          "mbus: the meter replied with the fixed data structure (CI 0x73), which this driver "
          "does not decode; it carries two bare counters with no DIF/VIF description");
    default:
      return base::Failf("mbus: unexpected CI field 0x{:02X} in the reply", f.ci);
  }
}

base::Result<Telegram> Client::ReadRecent(const base::Context& ctx, base::Duration maxAge) {
  {
    sources::ExchangeGuard lock(op_, ctx);
    if (!lock.Held()) return base::Fail(Stopped(ctx));
    if (lastAt_ && clock_.Steady() - *lastAt_ < maxAge) return last_;
  }
  return ReadData(ctx);
}

base::Result<Frame> Client::Exchange(const base::Context& ctx, const Bytes& frame) {
  if (auto st = Validate(cfg_); !st) return base::Fail(std::move(st.error()));
  const int attempts = cfg_.retries + 1;
  base::Result<Frame> got = base::Fail("mbus: no attempt made");
  if (cfg_.mode == "serial") {
    // One attempt per hold: between the repeats of a meter that does not answer, the other
    // meters' exchanges go on, and its next attempt waits outside the line until its late answer
    // can no longer come (only when its answers name it, by primary address; otherwise every
    // exchange on the line waits for the line to settle). The last failed attempt gives the line
    // back, so the poller backs the meter off.
    const std::optional<int> station =
        cfg_.secondaryAddress.empty() ? std::optional<int>(address_) : std::nullopt;
    for (int i = 0; i < attempts && !ctx.Done(); ++i) {
      auto st = Run(
          ctx,
          [&](linkstream::LineHold& hold) -> base::Status {
            got = Attempt(ctx, hold, frame);
            hold.drop = !got && i + 1 == attempts;
            return {};
          },
          station);
      if (!st) {
        // The line did not open again, or the meter's late answer outlasts the caller.
        if (i == 0) got = base::Fail(std::move(st.error()));
        break;
      }
      if (got) return got;
    }
    LinkLost();
    return got;
  }
  for (int i = 0; i < attempts; ++i) {
    bool ran = false;
    auto st = Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
      ran = true;
      got = Attempt(ctx, hold, frame);
      return {};
    });
    if (!ran) {  // the link did not open: not repeated
      LinkLost();
      return base::Fail(std::move(st.error()));
    }
    if (got) return got;
    LinkLost();
    if (ctx.Done()) break;
  }
  return got;
}

base::Result<Frame> Client::Attempt(const base::Context& ctx, linkstream::LineHold& hold,
                                    const Bytes& frame) {
  // The whole attempt, a reply of another meter passed over included, ends by now + time-out.
  const base::Context attempt = ctx.WithDeadline(base::DeadlineOf(ctx, cfg_.timeout));
  hold.stream.Begin(attempt, cfg_.timeout);
  hold.reader.Discard();
  if (auto st = hold.stream.Write(attempt, frame); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "mbus: sending request"));
  }
  const bool checkSender = cfg_.secondaryAddress.empty();
  for (;;) {
    auto reply = ReadFrame(attempt, hold.reader);
    if (!reply) {
      hold.drop = true;
      return reply;
    }
    // A frame of another meter on the line is not this meter's answer.
    if (checkSender && reply->kind != FrameKind::kAck && reply->a != address_) continue;
    hold.stream.Answered();
    return reply;
  }
}

base::Result<Frame> ReadFrame(const base::Context& ctx, linkstream::Reader& rd) {
  Bytes b(1);
  if (auto st = rd.ReadFull(ctx, b); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "mbus: reading reply"));
  }
  int len = FrameLen(b);
  if (len < 0) return base::Failf("mbus: 0x{:02X} is not a frame start byte", b[0]);
  if (len == 0) {
    b.resize(2);
    if (auto st = rd.ReadFull(ctx, std::span(b).subspan(1)); !st) {
      return base::Fail(base::Wrapf(std::move(st.error()), "mbus: reading frame length"));
    }
    len = FrameLen(b);
  }
  const std::size_t have = b.size();
  b.resize(static_cast<std::size_t>(len));
  if (auto st = rd.ReadFull(ctx, std::span(b).subspan(have)); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "mbus: reading frame body"));
  }
  return ParseFrame(b);
}

}  // namespace tarveloquin::protocols::mbus
