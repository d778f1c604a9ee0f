#include "protocols/rk512/client.hpp"

#include <fmt/format.h>

#include <chrono>

#include "protocols/rk512/address.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

Config RkDefaults(Config c) {
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

// What the telegram cannot carry is refused before anything is sent, rather than cut.
base::Status CheckFields(int db, int start, int words) {
  if (db < 0 || db > kMaxDB) return base::Failf("rk512: data block {} is outside 0-{}", db, kMaxDB);
  if (start < 0 || start > kMaxWord)
    return base::Failf("rk512: start word {} is outside 0-{}", start, kMaxWord);
  if (words > kMaxWord) return base::Failf("rk512: {} words are more than {}", words, kMaxWord);
  return {};
}

}  // namespace

platform::SerialSettings SerialSettingsOf(const Config& c) {
  return {.baud = c.baud == 0 ? 9600 : c.baud,
          .dataBits = c.dataBits == 0 ? 8 : c.dataBits,
          .parity = linkstream::ParityOf(c.parity, linkstream::ParityRule::kB),
          .stopBits = c.stopBits == 2 ? 2 : 1};
}

Client::Client(Config config) : LinkConn("rk512"), cfg_(RkDefaults(std::move(config))) {}

base::Result<std::unique_ptr<linkstream::Stream>> Client::Open(const base::Context&) {
  auto opened = linkstream::OpenSerial(cfg_.serialPort, SerialSettingsOf(cfg_));
  if (!opened) {
    return base::Fail(base::Wrapf(
        base::Wrapf(std::move(opened.error()), "rk512: opening serial port {}", cfg_.serialPort),
        "rk512: connecting"));
  }
  return opened;
}

base::Result<std::uint8_t> Client::AwaitByte(const base::Context& ctx) {
  std::uint8_t b = 0;
  if (auto st = rd_->ReadFull(ctx, std::span(&b, 1)); !st) return base::Fail(std::move(st.error()));
  return b;
}

base::Status Client::Put(const base::Context& ctx, ByteView bytes) { return s_->Write(ctx, bytes); }

base::Status Client::SendBlockLocked(const base::Context& ctx, const Bytes& telegram) {
  const std::uint8_t stx = kStx;
  if (auto st = Put(ctx, ByteView(&stx, 1)); !st)
    return base::Fail(base::Wrapf(std::move(st.error()), "rk512: sending STX"));
  auto ack = AwaitByte(ctx);
  if (!ack) return base::Fail(base::Wrapf(std::move(ack.error()), "rk512: awaiting STX ack"));
  if (*ack == kNak) return base::Fail("rk512: partner rejected connection (NAK)");
  if (*ack != kDle) return base::Failf("rk512: unexpected STX ack 0x{:02X}", *ack);
  if (auto st = Put(ctx, EncodeBlock(telegram)); !st)
    return base::Fail(base::Wrapf(std::move(st.error()), "rk512: sending block"));
  ack = AwaitByte(ctx);
  if (!ack) return base::Fail(base::Wrapf(std::move(ack.error()), "rk512: awaiting block ack"));
  if (*ack == kNak) return base::Fail("rk512: partner reported a block error (NAK)");
  if (*ack != kDle) return base::Failf("rk512: unexpected block ack 0x{:02X}", *ack);
  return {};
}

base::Result<Bytes> Client::RecvBlockLocked(const base::Context& ctx, std::size_t maxResponse) {
  auto stx = AwaitByte(ctx);
  if (!stx) return base::Fail(base::Wrapf(std::move(stx.error()), "rk512: awaiting STX"));
  if (*stx != kStx) return base::Failf("rk512: expected STX, got 0x{:02X}", *stx);
  const std::uint8_t dle = kDle;
  if (auto st = Put(ctx, ByteView(&dle, 1)); !st) return base::Fail(std::move(st.error()));
  BlockDecoder decoder(maxResponse);
  for (;;) {
    const bool mid = decoder.MidSequence();
    auto b = AwaitByte(ctx);
    if (!b) {
      if (mid) return base::Fail(std::move(b.error()));
      return base::Fail(base::Wrapf(std::move(b.error()), "rk512: reading block"));
    }
    switch (decoder.Feed(*b)) {
      case BlockDecoder::Step::kMore:
        continue;
      case BlockDecoder::Step::kDone:
        if (auto st = Put(ctx, ByteView(&dle, 1)); !st) return base::Fail(std::move(st.error()));
        return decoder.Data();
      case BlockDecoder::Step::kBadBcc: {
        const std::uint8_t nak = kNak;
        (void)Put(ctx, ByteView(&nak, 1));
        return base::Fail("rk512: BCC mismatch");
      }
      case BlockDecoder::Step::kBadDle:
        return base::Failf("rk512: bad DLE sequence 0x{:02X}", decoder.Offending());
      case BlockDecoder::Step::kTooLong:
        return base::Fail(base::Error(
            fmt::format("rk512: reading block: more than the {} bytes a response may hold",
                        maxResponse),
            &linkstream::kTooLong));
    }
  }
}

base::Result<Bytes> Client::ExchangeLocked(const base::Context& ctx, const Bytes& telegram,
                                           std::size_t maxResponse) {
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  // Whatever is still on the line belongs to no request of ours: it is dropped before the STX.
  s_->Begin(ctx, cfg_.timeout);
  rd_->Discard();
  if (auto st = SendBlockLocked(ctx, telegram); !st) {
    CloseLocked();
    return base::Fail(std::move(st.error()));
  }
  auto response = RecvBlockLocked(ctx, maxResponse);
  if (!response) CloseLocked();
  return response;
}

base::Result<Bytes> Client::Fetch(const base::Context& ctx, std::uint8_t area, int db, int start,
                                  int words) {
  if (words <= 0) return base::Fail("rk512: length must be positive");
  if (auto st = CheckFields(db, start, words); !st) return base::Fail(std::move(st.error()));
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  const std::size_t most = kResponseHeader + 2 * static_cast<std::size_t>(words) + kBlockSlack;
  auto telegram = ExchangeLocked(ctx, BuildFetch(area, db, start, words), most);
  if (!telegram) return telegram;
  auto response = ParseResponse(*telegram);
  if (!response) return base::Fail(std::move(response.error()));
  if (response->error != 0) return base::Fail(RkError(response->error));
  return Bytes(response->data.begin(), response->data.end());
}

base::Status Client::Send(const base::Context& ctx, std::uint8_t area, int db, int start, int words,
                          ByteView data) {
  if (words <= 0 || data.empty()) return base::Fail("rk512: nothing to write");
  if (auto st = CheckFields(db, start, words); !st) return st;
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  const std::size_t most = kResponseHeader + 2 * static_cast<std::size_t>(words) + kBlockSlack;
  auto telegram = ExchangeLocked(ctx, BuildSend(area, db, start, words, data), most);
  if (!telegram) return base::Fail(std::move(telegram.error()));
  auto response = ParseResponse(*telegram);
  if (!response) return base::Fail(std::move(response.error()));
  if (response->error != 0) return base::Fail(RkError(response->error));
  return {};
}

}  // namespace tarveloquin::protocols::rk512
