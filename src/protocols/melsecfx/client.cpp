#include "protocols/melsecfx/client.hpp"

#include <fmt/format.h>

#include <chrono>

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

}  // namespace

Config WithDefaults(Config c) {
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context& ctx) {
  return linkstream::OpenLink(
      ctx,
      {.mode = cfg_.mode,
       .serialPort = cfg_.serialPort,
       .host = cfg_.host,
       .port = cfg_.port,
       .serial = {.baud = cfg_.baud == 0 ? 9600 : cfg_.baud,
                  .dataBits = cfg_.dataBits == 0 ? 7 : cfg_.dataBits,
                  .parity = linkstream::ParityOf(cfg_.parity, linkstream::ParityRule::kB),
                  .stopBits = 1},
       .timeout = cfg_.timeout},
      "melsecfx");
}

base::Status Client::SendLocked(const base::Context& ctx, const std::string& frame) {
  if (auto st = ConnectLocked(ctx); !st) return st;
  s_->Begin(ctx, cfg_.timeout);
  // Bytes read ahead belong to an earlier exchange.
  rd_->Discard();
  const linkstream::ByteView out(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  if (auto st = s_->Write(ctx, out); !st) {
    CloseLocked();
    return st;
  }
  return {};
}

base::Result<Bytes> Client::ReadLocked(const base::Context& ctx, int byteAddr, int count) {
  if (auto st = SendLocked(ctx, BuildReadAt(byteAddr, count)); !st)
    return base::Fail(std::move(st.error()));
  auto fail = [&](base::Error e) -> base::Result<Bytes> {
    CloseLocked();
    return base::Fail(std::move(e));
  };
  // Noise ahead of the STX is skipped, but only so much: on a serial line that keeps talking no
  // read is ever silent, so only this bound ends the exchange.
  std::string reply;
  for (std::size_t skipped = 0;; ++skipped) {
    std::uint8_t c = 0;
    if (auto st = rd_->ReadFull(ctx, std::span(&c, 1)); !st)
      return fail(base::Wrapf(std::move(st.error()), "melsecfx: reading reply"));
    if (c == kStx) break;
    if (skipped >= kMaxNoise) {
      return fail(base::Error(
          fmt::format("melsecfx: reading reply: more than {} bytes before STX", kMaxNoise),
          &linkstream::kTooLong));
    }
  }
  reply.push_back(kStx);
  // Two hex digits per byte asked for, then ETX: a longer reply is out of step.
  const auto most = static_cast<std::size_t>(count) * 2 + 1;
  auto body = rd_->ReadUntil(ctx, static_cast<std::uint8_t>(kEtx), most);
  if (!body) {
    if (base::Is(body.error(), linkstream::kTooLong)) {
      return fail(base::Error(
          fmt::format("melsecfx: reading reply: more than the {} hex digits asked for", count * 2),
          &linkstream::kTooLong));
    }
    return fail(base::Wrapf(std::move(body.error()), "melsecfx: reading reply"));
  }
  reply.append(body->begin(), body->end());
  char sum[2] = {};
  if (auto st = rd_->ReadFull(ctx, std::span(reinterpret_cast<std::uint8_t*>(sum), 2)); !st)
    return fail(base::Wrapf(std::move(st.error()), "melsecfx: reading reply"));
  reply.append(sum, 2);
  return ParseReadReply(reply);
}

base::Status Client::AckLocked(const base::Context& ctx) {
  std::uint8_t c = 0;
  if (auto st = rd_->ReadFull(ctx, std::span(&c, 1)); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "melsecfx: reading ack"));
  }
  if (c == kAck) return {};
  if (c == kNak) return base::Fail("melsecfx: PLC returned NAK");
  return base::Failf("melsecfx: unexpected ack byte 0x{:02X}", c);
}

base::Status Client::WriteFrame(const base::Context& ctx, const std::string& frame) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (auto st = SendLocked(ctx, frame); !st) return st;
  return AckLocked(ctx);
}

base::Result<Bytes> Client::ReadWords(const base::Context& ctx, const Address& a, int count) {
  if (auto st = CheckFxKind(a, false); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("melsecfx: count must be positive");
  if (auto st = CheckFxSpan(a.WordByteAddr(), std::int64_t{count} * 2); !st)
    return base::Fail(std::move(st.error()));
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto data = ReadLocked(ctx, a.WordByteAddr(), count * 2);
  if (!data) return data;
  // Fewer bytes than asked would read as a shorter value.
  if (data->size() != static_cast<std::size_t>(count) * 2) {
    return base::Failf("melsecfx: reply holds {} bytes, {} asked for", data->size(), count * 2);
  }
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
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  auto data = ReadLocked(ctx, plan.firstByte, plan.byteCount);
  if (!data) return base::Fail(std::move(data.error()));
  return BitsOf(plan, *data, count);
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
