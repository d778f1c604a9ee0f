#include "protocols/rk512/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "protocols/rk512/address.hpp"
#include "protocols/rk512/line.hpp"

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
  return linkstream::LineSettings(kLine, c.baud, c.parity, c.dataBits, c.stopBits == 2 ? 2 : 1);
}

Client::Client(Config config)
    : StreamOrLine("rk512", {.mode = "serial",
                             .serialPort = config.serialPort,
                             .serial = SerialSettingsOf(config),
                             .lines = config.lines}),
      cfg_(RkDefaults(std::move(config))) {}

base::Error Client::OpeningFailed(base::Error cause) const {
  // The port named the RK512 way, another device holding it with other settings included.
  return base::Wrapf(
      base::Wrapf(std::move(cause), "rk512: opening serial port {}", cfg_.serialPort),
      "rk512: connecting");
}

namespace {

base::Result<std::uint8_t> RkAwaitByte(const base::Context& ctx, linkstream::LineHold& hold) {
  std::uint8_t b = 0;
  if (auto st = hold.reader.ReadFull(ctx, std::span(&b, 1)); !st)
    return base::Fail(std::move(st.error()));
  return b;
}

base::Status RkPut(const base::Context& ctx, linkstream::LineHold& hold, ByteView bytes) {
  return hold.stream.Write(ctx, bytes);
}

}  // namespace

base::Status Client::SendBlock(const base::Context& ctx, linkstream::LineHold& hold,
                               const Bytes& telegram) {
  const std::uint8_t stx = kStx;
  if (auto st = RkPut(ctx, hold, ByteView(&stx, 1)); !st)
    return base::Fail(base::Wrapf(std::move(st.error()), "rk512: sending STX"));
  auto ack = RkAwaitByte(ctx, hold);
  if (!ack) return base::Fail(base::Wrapf(std::move(ack.error()), "rk512: awaiting STX ack"));
  if (*ack == kNak) return base::Fail("rk512: partner rejected connection (NAK)");
  if (*ack != kDle) return base::Failf("rk512: unexpected STX ack 0x{:02X}", *ack);
  if (auto st = RkPut(ctx, hold, EncodeBlock(telegram)); !st)
    return base::Fail(base::Wrapf(std::move(st.error()), "rk512: sending block"));
  ack = RkAwaitByte(ctx, hold);
  if (!ack) return base::Fail(base::Wrapf(std::move(ack.error()), "rk512: awaiting block ack"));
  if (*ack == kNak) return base::Fail("rk512: partner reported a block error (NAK)");
  if (*ack != kDle) return base::Failf("rk512: unexpected block ack 0x{:02X}", *ack);
  return {};
}

base::Result<Bytes> Client::RecvBlock(const base::Context& ctx, linkstream::LineHold& hold,
                                      std::size_t maxResponse) {
  auto stx = RkAwaitByte(ctx, hold);
  if (!stx) return base::Fail(base::Wrapf(std::move(stx.error()), "rk512: awaiting STX"));
  if (*stx != kStx) return base::Failf("rk512: expected STX, got 0x{:02X}", *stx);
  const std::uint8_t dle = kDle;
  if (auto st = RkPut(ctx, hold, ByteView(&dle, 1)); !st) return base::Fail(std::move(st.error()));
  BlockDecoder decoder(maxResponse);
  for (;;) {
    const bool mid = decoder.MidSequence();
    auto b = RkAwaitByte(ctx, hold);
    if (!b) {
      if (mid) return base::Fail(std::move(b.error()));
      return base::Fail(base::Wrapf(std::move(b.error()), "rk512: reading block"));
    }
    switch (decoder.Feed(*b)) {
      case BlockDecoder::Step::kMore:
        continue;
      case BlockDecoder::Step::kDone:
        if (auto st = RkPut(ctx, hold, ByteView(&dle, 1)); !st)
          return base::Fail(std::move(st.error()));
        return decoder.Data();
      case BlockDecoder::Step::kBadBcc: {
        const std::uint8_t nak = kNak;
        (void)RkPut(ctx, hold, ByteView(&nak, 1));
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

void Client::DrainPartner(const base::Context& outer, linkstream::LineHold& hold) {
  // Every wait is the longer of the client's time-out and the partner's acknowledgement delay;
  // the whole drain lasts the settle time owed and one such wait at most (a partner that
  // chatters on would otherwise hold the line a byte at a time).
  const base::Duration wait = std::max(cfg_.timeout, kPartnerAckDelay);
  const base::Context ctx =
      outer.WithDeadline(base::DeadlineOf(outer, hold.stream.Unsettled() + wait));
  hold.stream.SetSpan(ctx, wait);
  const std::uint8_t dle = kDle;
  std::size_t taken = 0;  // bytes drained, bounded: a line that chatters on stays unsettled
  while (taken < linkstream::Reader::kSize) {
    auto b = RkAwaitByte(ctx, hold);
    if (!b) {
      // Quiet past the partner's acknowledgement delay: nothing of it is on its way any more.
      if (base::IsTimeout(b.error()) && !ctx.Done()) hold.stream.Excuse(base::Duration::zero());
      return;
    }
    ++taken;
    if (*b != kStx) continue;  // the rest of a block, or noise
    if (!RkPut(ctx, hold, ByteView(&dle, 1))) return;
    BlockDecoder decoder(linkstream::Reader::kSize);
    for (;;) {
      auto d = RkAwaitByte(ctx, hold);
      if (!d) break;  // the partner gave up its block; wait for quiet again
      ++taken;
      const BlockDecoder::Step step = decoder.Feed(*d);
      if (step == BlockDecoder::Step::kMore) continue;
      // A whole block ends the partner's send job; a bad one it sends again after the NAK.
      const std::uint8_t reply = step == BlockDecoder::Step::kDone ? kDle : kNak;
      if (step == BlockDecoder::Step::kDone || step == BlockDecoder::Step::kBadBcc) {
        (void)RkPut(ctx, hold, ByteView(&reply, 1));
      }
      break;
    }
  }
}

base::Result<Bytes> Client::Exchange(const base::Context& ctx, const Bytes& telegram,
                                     std::size_t maxResponse,
                                     std::optional<std::size_t> dataBytes) {
  if (auto st = Connect(ctx); !st) return base::Fail(std::move(st.error()));
  base::Result<Bytes> got = base::Fail("rk512: no exchange");
  auto st = Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
    // A partner that answers late sends its response in a send job of its own (an STX of its
    // own) and waits its acknowledgement delay for our DLE: our next STX would meet it, and the
    // partner would answer that one with the old response. So after a failed exchange its block
    // is taken and dropped first, until the line is quiet past that delay.
    if (hold.stream.Unsettled() > base::Duration::zero()) DrainPartner(ctx, hold);
    // Whatever is still on the line belongs to no request of ours: it is dropped before the STX.
    hold.stream.Begin(ctx, cfg_.timeout);
    hold.reader.Discard();
    if (auto sent = SendBlock(ctx, hold, telegram); !sent) {
      got = base::Fail(std::move(sent.error()));
    } else {
      got = RecvBlock(ctx, hold, maxResponse);
    }
    if (got && dataBytes) {
      // A response that does not carry the data asked for answers another request (a late one).
      auto response = ParseResponse(*got);
      if (response && response->error == 0 && response->data.size() != *dataBytes) {
        got = base::Failf("rk512: the response carries {} data bytes, the request asked for {}",
                          response->data.size(), *dataBytes);
      }
    }
    if (got) {
      hold.stream.Answered();
      return {};
    }
    hold.drop = true;
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return got;
}

base::Result<Bytes> Client::Fetch(const base::Context& ctx, std::uint8_t area, int db, int start,
                                  int words) {
  if (words <= 0) return base::Fail("rk512: length must be positive");
  if (auto st = CheckFields(db, start, words); !st) return base::Fail(std::move(st.error()));
  const std::size_t most = kResponseHeader + 2 * static_cast<std::size_t>(words) + kBlockSlack;
  auto telegram =
      Exchange(ctx, BuildFetch(area, db, start, words), most, 2 * static_cast<std::size_t>(words));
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
  const std::size_t most = kResponseHeader + 2 * static_cast<std::size_t>(words) + kBlockSlack;
  auto telegram = Exchange(ctx, BuildSend(area, db, start, words, data), most, std::nullopt);
  if (!telegram) return base::Fail(std::move(telegram.error()));
  auto response = ParseResponse(*telegram);
  if (!response) return base::Fail(std::move(response.error()));
  if (response->error != 0) return base::Fail(RkError(response->error));
  return {};
}

}  // namespace tarveloquin::protocols::rk512
