#include "protocols/directnet/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "protocols/directnet/line.hpp"
#include "sources/answered.hpp"

namespace tarveloquin::protocols::directnet {
namespace {

using namespace std::chrono_literals;

constexpr int kTries = 3;
// How long the station may take to send its EOT after the last block.
constexpr auto kEotWait = 800ms;

base::Status CheckDirectNetRange(int address, int count) {
  if (address < 0 || address > kMaxReference) {
    return base::Failf("directnet: reference address {} is outside 0-{}", address, kMaxReference);
  }
  if (count > kMaxBytes) {
    return base::Failf("directnet: {} bytes are more than the {} a transaction can describe", count,
                       kMaxBytes);
  }
  return {};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.slave == 0) c.slave = 1;
  if (c.dataType == 0) c.dataType = '1';
  if (c.timeout <= base::Duration::zero()) c.timeout = 3s;
  return c;
}

std::string DurationText(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config config)
    : StreamOrLine("directnet",
                   {.mode = "serial",
                    .serialPort = config.serialPort,
                    .serial = linkstream::LineSettings(kLine, config.baud, config.parity),
                    .lines = config.lines}),
      cfg_(std::move(config)) {}

base::Context Client::Arm(const base::Context& ctx, base::Duration d) {
  return ctx.WithDeadline(std::chrono::steady_clock::now() + d);
}

base::Result<std::uint8_t> Client::ReadByte(linkstream::LineHold& hold, const base::Context& armed,
                                            std::string_view what) {
  std::uint8_t b = 0;
  if (auto st = hold.reader.ReadFull(armed, std::span(&b, 1)); !st) {
    if (base::IsTimeout(st.error())) {
      return base::Fail(base::Wrapf(base::Error("i/o timeout", &base::kTimeout),
                                    "directnet: no {} within {}", what,
                                    DurationText(cfg_.timeout)));
    }
    return base::Fail(base::Wrapf(std::move(st.error()), "directnet: awaiting {}", what));
  }
  return b;
}

base::Status Client::Send(linkstream::LineHold& hold, const base::Context& ctx, ByteView frame,
                          std::string_view what) {
  if (auto st = hold.stream.Write(ctx, frame); !st) {
    hold.drop = true;
    return base::Fail(base::Wrapf(std::move(st.error()), "directnet: sending {}", what));
  }
  return {};
}

base::Status Client::ReadAck(linkstream::LineHold& hold, const base::Context& ctx,
                             std::string_view name) {
  const base::Context armed = Arm(ctx, cfg_.timeout);
  const std::string what = fmt::format("acknowledge of the {}", name);
  auto b = ReadByte(hold, armed, what);
  if (!b) return base::Fail(std::move(b.error()));
  if (*b == kStation) {
    auto station = ReadByte(hold, armed, what);
    if (!station) return base::Fail(std::move(station.error()));
    if (*station != static_cast<std::uint8_t>((cfg_.slave + 0x20) & 0xFF)) {
      return base::Fail(
          base::Error(fmt::format("directnet: the acknowledge of the {} names station {}, not {}",
                                  name, static_cast<int>(*station) - 0x20, cfg_.slave),
                      &kOtherStation));
    }
    b = ReadByte(hold, armed, what);
    if (!b) return base::Fail(std::move(b.error()));
  }
  switch (*b) {
    case kAck:
      return {};
    case kEot:
      return base::Failf(
          "directnet: the slave ended the transaction (EOT) instead of acknowledging the {}", name);
    case kNak:
      return base::Fail(base::Wrapf(base::Error("NAK", &kNakError),
                                    "directnet: the slave answered the {} with NAK", name));
    default:
      return base::Failf(
          "directnet: the slave answered the {} with 0x{:02X}, not ACK (06) or NAK "
          "(15)",
          name, *b);
  }
}

base::Status Client::BeginLocked(linkstream::LineHold& hold, const base::Context& ctx, bool write,
                                 int address, int count) {
  // What is still on the line belongs to an earlier transaction (after a failed one the line is
  // read until quiet first). Each wait below is bounded by its own armed deadline, so the
  // stream's silent span only has to outlast them; it is the time-out, by which the line also
  // settles after a failure, and is lengthened only for the wait for the closing EOT.
  hold.reader.Discard();
  hold.stream.Begin(ctx, cfg_.timeout);
  if (auto st = Send(hold, ctx, Enquiry(cfg_.slave), "enquiry"); !st) return st;
  if (auto st = ReadAck(hold, ctx, "enquiry"); !st) return st;
  const Bytes header = BuildHeader(cfg_.slave, write, cfg_.dataType, address, count, cfg_.masterId);
  // Up to here the only answer the station may still send late is its acknowledge of the
  // enquiry, which another station's transaction never takes for data: a wrong station character
  // fails it, and a bare ACK is followed by that station's own. From the header on, a late data
  // block carries no station, so every transaction on the line waits for it.
  hold.lateNamed = false;
  for (int attempt = 1;; ++attempt) {
    if (auto st = Send(hold, ctx, header, "header"); !st) return st;
    auto st = ReadAck(hold, ctx, "header");
    if (st || !base::Is(st.error(), kNakError) || attempt == kTries) return st;
  }
}

base::Result<Block> Client::ReadBlock(linkstream::LineHold& hold, const base::Context& ctx) {
  const base::Context armed = Arm(ctx, cfg_.timeout);
  auto first = ReadByte(hold, armed, "data block");
  if (!first) return base::Fail(std::move(first.error()));
  switch (*first) {
    case kStx:
      break;
    case kEot:
      return base::Fail("directnet: the slave ended the transaction (EOT) instead of sending data");
    case kNak:
      return base::Fail(
          "directnet: the slave refused the request (NAK), e.g. an address it does not have");
    default:
      return base::Failf("directnet: expected a data block (STX, 02), got 0x{:02X}", *first);
  }
  Bytes block{kStx};
  for (;;) {
    auto b = ReadByte(hold, armed, "rest of the data block");
    if (!b) return base::Fail(std::move(b.error()));
    block.push_back(*b);
    if (*b == kEtx || *b == kEtb) break;
    if (block.size() > kBlockChars + 1) {
      return base::Failf("directnet: data block longer than {} characters without ETB or ETX",
                         kBlockChars);
    }
  }
  for (int i = 0; i < 2; ++i) {
    auto b = ReadByte(hold, armed, "data block LRC");
    if (!b) return base::Fail(std::move(b.error()));
    block.push_back(*b);
  }
  return ParseDataBlock(block);
}

void Client::Abort(linkstream::LineHold& hold, const base::Context& ctx) {
  if (hold.drop) return;  // the port itself failed
  const std::uint8_t eot = kEot;
  if (auto st = hold.stream.Write(ctx, std::span(&eot, 1)); !st) {
    hold.drop = true;
    return;
  }
  // Whatever the station still sends of this transaction (a late acknowledge or block) must not
  // reach the next one: the line was left unanswered, so it settles before the next transaction
  // (see BeginLocked). A station that did not answer at all gives the line back (the line sees to
  // that), so its poller backs it off like a lost link.
  hold.reader.Discard();
}

namespace {

// Another station's acknowledge is no answer of this one: as after its silence, the line is given
// back (once the transaction is ended) and the station backed off.
void GiveBackForAnother(linkstream::LineHold& hold, const base::Error& err) {
  if (base::Is(err, kOtherStation)) hold.drop = true;
}

}  // namespace

base::Result<Bytes> Client::ReadLocked(linkstream::LineHold& hold, const base::Context& ctx,
                                       int address, int count) {
  if (auto st = BeginLocked(hold, ctx, false, address, count); !st)
    return base::Fail(std::move(st.error()));
  Bytes out;
  out.reserve(static_cast<std::size_t>(count));
  // The header announces the full blocks and a last one; empty blocks without end are out of step.
  const std::size_t maxBlocks = static_cast<std::size_t>(WireCount(count)) / kBlockChars + 1;
  std::size_t blocks = 0;
  for (bool last = false; !last;) {
    if (++blocks > maxBlocks) {
      return base::Fail(base::Errorf("directnet: the slave sent more than {} blocks for {} bytes",
                                     maxBlocks, count)
                            .WithKind(sources::kUnreadAnswer));
    }
    Block block;
    for (int attempt = 1;; ++attempt) {
      auto got = ReadBlock(hold, ctx);
      if (got) {
        block = std::move(*got);
        break;
      }
      if (!base::Is(got.error(), kLrcMismatch)) return base::Fail(std::move(got.error()));
      // A block that fails its check each time it is sent proves no more than silence would.
      if (attempt == kTries) {
        const std::string text = got.error().Message();
        return base::Fail(base::Error::Wrap(text, std::move(got.error()), &sources::kUnreadAnswer));
      }
      const std::uint8_t nak = kNak;
      if (auto st = Send(hold, ctx, std::span(&nak, 1), "NAK"); !st)
        return base::Fail(std::move(st.error()));
    }
    out.insert(out.end(), block.data.begin(), block.data.end());
    // A station that keeps sending blocks past what was asked is out of step.
    if (out.size() > static_cast<std::size_t>(count)) {
      return base::Fail(base::Errorf("directnet: asked for {} bytes, the slave sent more", count)
                            .WithKind(sources::kUnreadAnswer));
    }
    const std::uint8_t ack = kAck;
    if (auto st = Send(hold, ctx, std::span(&ack, 1), "acknowledge"); !st) {
      return base::Fail(std::move(st.error()));
    }
    last = block.last;
  }
  // The station closes with EOT; anything else it sends is dropped.
  std::uint8_t b = 0;
  hold.stream.SetSpan(ctx, std::max<base::Duration>(cfg_.timeout, kEotWait));
  if (hold.reader.ReadFull(Arm(ctx, kEotWait), std::span(&b, 1)) && b != kEot) {
    hold.reader.Discard();
  }
  hold.stream.SetSpan(ctx, cfg_.timeout);
  const std::uint8_t eot = kEot;
  if (auto st = Send(hold, ctx, std::span(&eot, 1), "EOT"); !st)
    return base::Fail(std::move(st.error()));
  // Data of another length than asked, each block well checked, is no answer to the request:
  // it proves no more than silence would.
  if (out.size() != static_cast<std::size_t>(count)) {
    return base::Fail(
        base::Errorf("directnet: asked for {} bytes, the slave sent {}", count, out.size())
            .WithKind(sources::kUnreadAnswer));
  }
  return out;
}

base::Status Client::WriteLocked(linkstream::LineHold& hold, const base::Context& ctx, int address,
                                 ByteView data) {
  if (auto st = BeginLocked(hold, ctx, true, address, static_cast<int>(data.size())); !st)
    return st;
  for (const Bytes& block : DataBlocks(data)) {
    for (int attempt = 1;; ++attempt) {
      if (auto st = Send(hold, ctx, block, "data block"); !st) return st;
      auto st = ReadAck(hold, ctx, "data block");
      if (st) break;
      if (!base::Is(st.error(), kNakError) || attempt == kTries) return st;
    }
  }
  const std::uint8_t eot = kEot;
  return Send(hold, ctx, std::span(&eot, 1), "EOT");
}

base::Result<Bytes> Client::ReadBytes(const base::Context& ctx, int address, int count) {
  if (count <= 0) return base::Fail("directnet: byte count must be positive");
  if (auto st = CheckDirectNetRange(address, count); !st) return base::Fail(std::move(st.error()));
  base::Result<Bytes> got = base::Fail("directnet: no transaction");
  auto st = Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        got = ReadLocked(hold, ctx, address, count);
        if (got) {
          hold.stream.Answered();
        } else {
          Abort(hold, ctx);
          GiveBackForAnother(hold, got.error());
        }
        return {};
      },
      cfg_.slave);
  if (!st) return base::Fail(std::move(st.error()));
  return got;
}

base::Status Client::WriteBytes(const base::Context& ctx, int address, ByteView data) {
  if (data.empty()) return base::Fail("directnet: nothing to write");
  if (auto st = CheckDirectNetRange(
          address, static_cast<int>(std::min<std::size_t>(data.size(), kMaxBytes + 1)));
      !st) {
    return st;
  }
  return Run(
      ctx,
      [&](linkstream::LineHold& hold) -> base::Status {
        auto st = WriteLocked(hold, ctx, address, data);
        if (st) {
          hold.stream.Answered();
        } else {
          Abort(hold, ctx);
          GiveBackForAnother(hold, st.error());
        }
        return st;
      },
      cfg_.slave);
}

}  // namespace tarveloquin::protocols::directnet
