#include "protocols/melsecfx/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/melsecfx/line.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

// The device kind; and a number made by hand small enough that its byte and bit addresses are
// computed without overflow (the span checks then hold them to 0xFFFF).
base::Status CheckFxKind(const Address& a, bool wantBit) {
  if (a.IsBit() != wantBit) {
    return base::Failf("melsecfx: {} is a {} device", a.area, a.IsBit() ? "bit" : "word");
  }
  if (a.num < 0 || a.num > kMaxAddress) {
    return base::Failf("melsecfx: device number {} of {} passes address 0xFFFF", a.num, a.area);
  }
  return {};
}

// The fields hold four hex digits of address and two of count: nothing is sent cut.
base::Status CheckFxSpan(int byteAddr, std::int64_t count) {
  if (count > kMaxBytes)
    return base::Failf("melsecfx: {} bytes are more than {}", count, kMaxBytes);
  if (byteAddr < 0 || byteAddr + count - 1 > kMaxAddress) {
    return base::Failf("melsecfx: {} bytes at 0x{:04X} pass address 0xFFFF", count, byteAddr);
  }
  return {};
}

linkstream::Endpoint FxEndpoint(const Config& c) {
  return {.mode = c.mode,
          .host = c.host,
          .port = c.port,
          .dialTimeout = c.timeout,
          .serialPort = c.serialPort,
          .serial = linkstream::LineSettings(kLine, c.baud, c.parity, c.dataBits),
          .lines = c.lines};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config config)
    : StreamOrLine("melsecfx", FxEndpoint(config)), cfg_(std::move(config)) {}

base::Status Client::SendLocked(const base::Context& ctx, linkstream::LineHold& hold,
                                const std::string& frame) {
  hold.stream.Begin(ctx, cfg_.timeout);
  // Bytes read ahead belong to an earlier exchange.
  hold.reader.Discard();
  const linkstream::ByteView out(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  if (auto st = hold.stream.Write(ctx, out); !st) {
    hold.drop = true;
    return st;
  }
  return {};
}

base::Result<Bytes> Client::ReadLocked(const base::Context& ctx, linkstream::LineHold& hold,
                                       int byteAddr, int count) {
  if (auto st = SendLocked(ctx, hold, BuildReadAt(byteAddr, count)); !st)
    return base::Fail(std::move(st.error()));
  auto lost = [&](base::Error e) -> base::Result<Bytes> {
    hold.drop = true;
    return base::Fail(std::move(e));
  };
  // A reply is STX, the hex digits of the bytes asked for, ETX. Anything else from an STX on is
  // noise (a new STX starts the reply again), and noise is skipped, but only so much: on a serial
  // line that keeps talking no read is ever silent, so only this bound ends the exchange.
  const std::size_t digits = static_cast<std::size_t>(count) * 2;
  std::string reply;
  std::size_t noise = 0;
  for (;;) {
    std::uint8_t c = 0;
    if (auto st = hold.reader.ReadFull(ctx, std::span(&c, 1)); !st)
      return lost(base::Wrapf(std::move(st.error()), "melsecfx: reading reply"));
    if (c == kNak && reply.empty() && noise == 0) {
      // The PLC's first byte is its answer: a NAK refuses the read (an address it does not have).
      hold.stream.Answered();
      return base::Fail("melsecfx: PLC returned NAK");
    }
    if (c == kStx) {
      noise += reply.size();
      reply.assign(1, kStx);
    } else if (reply.empty()) {
      ++noise;
    } else if (c == kEtx) {
      reply.push_back(kEtx);
      break;
    } else if (base::HexDigit(static_cast<char>(c)) < 0) {
      noise += reply.size() + 1;
      reply.clear();
    } else if (reply.size() - 1 == digits) {
      // More digits than asked for: the reply is out of step.
      return lost(base::Error(
          fmt::format("melsecfx: reading reply: more than the {} hex digits asked for", digits),
          &linkstream::kTooLong));
    } else {
      reply.push_back(static_cast<char>(c));
    }
    if (noise > kMaxNoise) {
      return lost(base::Error(
          fmt::format("melsecfx: reading reply: more than {} bytes before STX", kMaxNoise),
          &linkstream::kTooLong));
    }
  }
  char sum[2] = {};
  if (auto st = hold.reader.ReadFull(ctx, std::span(reinterpret_cast<std::uint8_t*>(sum), 2)); !st)
    return lost(base::Wrapf(std::move(st.error()), "melsecfx: reading reply"));
  reply.append(sum, 2);
  // A garbled reply may be followed by the real one: the line stays out of step (nothing says
  // it was answered) and settles before the next frame. It proves no more than silence would.
  auto parsed = ParseReadReply(reply);
  if (!parsed) return base::Fail(parsed.error().WithKind(sources::kUnreadAnswer));
  return parsed;
}

base::Status Client::AckLocked(const base::Context& ctx, linkstream::LineHold& hold) {
  std::uint8_t c = 0;
  if (auto st = hold.reader.ReadFull(ctx, std::span(&c, 1)); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "melsecfx: reading ack"));
  }
  if (c == kAck || c == kNak) hold.stream.Answered();
  if (c == kAck) return {};
  if (c == kNak) return base::Fail("melsecfx: PLC returned NAK");
  // Not an answer to this write (noise, or what is left of a late reply): the line stays out of
  // step, so it passes first.
  return base::Failf("melsecfx: unexpected ack byte 0x{:02X}", c);
}

base::Status Client::WriteFrame(const base::Context& ctx, const std::string& frame) {
  return Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
    if (auto st = SendLocked(ctx, hold, frame); !st) return st;
    return AckLocked(ctx, hold);
  });
}

base::Result<Bytes> Client::ReadWords(const base::Context& ctx, const Address& a, int count) {
  if (auto st = CheckFxKind(a, false); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("melsecfx: count must be positive");
  if (auto st = CheckFxSpan(a.WordByteAddr(), std::int64_t{count} * 2); !st)
    return base::Fail(std::move(st.error()));
  base::Result<Bytes> data = base::Fail("melsecfx: no exchange");
  auto st = Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
    data = ReadLocked(ctx, hold, a.WordByteAddr(), count * 2);
    // Fewer bytes than asked would read as a shorter value, and may be another request's answer:
    // the reply proves no more than silence would, and the line settles before the next frame.
    if (data && data->size() != static_cast<std::size_t>(count) * 2) {
      data = base::Fail(
          base::Errorf("melsecfx: reply holds {} bytes, {} asked for", data->size(), count * 2)
              .WithKind(sources::kUnreadAnswer));
    }
    if (data) hold.stream.Answered();
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return data;
}

base::Result<std::vector<bool>> Client::ReadBits(const base::Context& ctx, const Address& a,
                                                 int count) {
  if (auto st = CheckFxKind(a, true); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("melsecfx: count must be positive");
  if (count > kMaxBytes * 8) {
    return base::Failf("melsecfx: {} bits are more than {}", count, kMaxBytes * 8);
  }
  const BitPlan plan = a.BitReadPlan(count);
  if (auto st = CheckFxSpan(plan.firstByte, plan.byteCount); !st)
    return base::Fail(std::move(st.error()));
  base::Result<std::vector<bool>> bits = base::Fail("melsecfx: no exchange");
  auto st = Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
    auto data = ReadLocked(ctx, hold, plan.firstByte, plan.byteCount);
    if (!data) {
      bits = base::Fail(std::move(data.error()));
      return {};
    }
    bits = BitsOf(plan, *data, count);
    // Fewer bytes than asked (more never get this far) may be another request's answer: no more
    // than silence.
    if (bits) {
      hold.stream.Answered();
    } else {
      bits = base::Fail(std::move(bits.error()).WithKind(sources::kUnreadAnswer));
    }
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return bits;
}

base::Status Client::WriteWords(const base::Context& ctx, const Address& a,
                                std::span<const std::uint8_t> data) {
  if (auto st = CheckFxKind(a, false); !st) return st;
  if (data.empty()) return base::Fail("melsecfx: no data to write");
  if (auto st = CheckFxSpan(a.WordByteAddr(), static_cast<std::int64_t>(data.size())); !st)
    return st;
  return WriteFrame(ctx, BuildWriteWords(a, data));
}

base::Status Client::WriteBit(const base::Context& ctx, const Address& a, bool on) {
  if (auto st = CheckFxKind(a, true); !st) return st;
  if (a.BitAddr() < 0 || a.BitAddr() > kMaxAddress) {
    return base::Failf("melsecfx: bit address 0x{:X} of {} passes 0xFFFF", a.BitAddr(), a.area);
  }
  return WriteFrame(ctx, BuildForceBit(a, on));
}

}  // namespace tarveloquin::protocols::melsecfx
