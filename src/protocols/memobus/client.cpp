#include "protocols/memobus/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <optional>

#include "base/text.hpp"
#include "protocols/memobus/line.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

constexpr int kMaxReadBits = 2000;
// The one-byte count field of the frames this client builds.
constexpr int kMaxOneByteCount = 127;
// The longest reply PDU: an extended read of 127 registers (function, byte count, 254 bytes).
constexpr std::size_t kMaxReplyPdu = 2 + 2 * kMaxOneByteCount;
// The longest ASCII line: ':', the digits of station, PDU and LRC, CR LF.
constexpr std::size_t kMaxAsciiLine = 1 + 2 * (kMaxReplyPdu + 2) + 2;
// The largest MBAP length: the unit identifier and the PDU.
constexpr std::size_t kMaxMbapLength = 1 + kMaxReplyPdu;
// MBAP frames of other transactions passed over in one attempt; a serial line whose bytes keep
// coming is never silent, so only this bound ends such an attempt there.
constexpr int kMaxSkippedFrames = 16;

Framing FramingOf(const Config& c) {
  if (c.framing == "ascii") return Framing::kASCII;
  if (c.framing == "tcp") return Framing::kTCP;
  return Framing::kRTU;
}

Address MemobusMW(int word) { return Address{.type = RegisterType::kMW, .word = word}; }

// A hand-made address gets the parser's limits.
base::Status CheckMemobusAddress(const Address& a) { return Validate(a); }

bool DeadlinePassed(const base::Context& ctx) {
  auto d = ctx.Deadline();
  return d && base::SteadyTime::clock::now() >= *d;
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.framing.empty()) c.framing = c.serialPort.empty() ? "tcp" : "rtu";
  if (c.baud == 0) c.baud = 19200;
  if (c.parity.empty()) c.parity = "E";
  if (c.port == 0) c.port = 502;
  if (c.slave == 0) c.slave = 1;
  if (c.timeoutSec <= 0) c.timeoutSec = 5;
  if (c.retries <= 0) c.retries = 2;
  return c;
}

base::Status Validate(const Config& c) {
  if (c.framing == "rtu" || c.framing == "ascii") {
    if (c.serialPort.empty() && c.host.empty()) {
      return base::Failf(
          "memobus: {} framing needs a \"serialPort\" (or a \"host\" for a serial device server)",
          c.framing);
    }
  } else if (c.framing == "tcp") {
    if (c.host.empty() && c.serialPort.empty()) {
      return base::Fail("memobus: tcp framing needs a \"host\"");
    }
  } else {
    return base::Failf("memobus: unknown framing {} (use rtu, ascii, tcp)", base::Quote(c.framing));
  }
  if (c.slave == 0 || c.slave > kMaxSlave) {
    return base::Failf("memobus: slave must be 1-{}, got {}", kMaxSlave, c.slave);
  }
  return {};
}

Client::Client(Config config) : Client(Defaulted{}, WithDefaults(std::move(config))) {}

Client::Client(Defaulted /*unused*/, Config c)
    : StreamOrLine("memobus", {.mode = c.serialPort.empty() ? "tcp" : "serial",
                               .host = c.host,
                               // A port outside 1-65535 is refused before anything dials.
                               .port = static_cast<std::uint16_t>(std::clamp(c.port, 0, 65535)),
                               .dialTimeout = std::chrono::seconds(c.timeoutSec),
                               .serialPort = c.serialPort,
                               .serial = linkstream::LineSettings(kLine, c.baud, c.parity),
                               .lines = c.lines}),
      cfg_(std::move(c)) {}

base::Status Client::CheckSettings() const {
  if (auto st = Validate(cfg_); !st) return st;
  if (cfg_.serialPort.empty() && (cfg_.port < 1 || cfg_.port > 65535)) {
    return base::Failf("memobus: port must be 1-65535, got {}", cfg_.port);
  }
  return {};
}

base::Status Client::Connect(const base::Context& ctx) {
  if (auto st = CheckSettings(); !st) return st;
  return StreamOrLine::Connect(ctx);
}

base::Result<Reply> Client::ReadTcpReply(const base::Context& ctx, linkstream::Reader& rd) {
  for (int skipped = 0;; ++skipped) {
    Bytes frame(serialframe::kMbapHeaderSize);
    if (auto st = rd.ReadFull(ctx, frame); !st) {
      return base::Fail(base::Wrapf(std::move(st.error()), "memobus: reading MBAP header"));
    }
    const std::size_t length = serialframe::ReadMBAPHeader(frame)->length;
    if (length == 0) return base::Failf("memobus: MBAP length is {}", length);
    // The peer's word: a length no reply can have is not read, and the link is dropped.
    if (length > kMaxMbapLength) {
      return base::Fail(
          base::Error(fmt::format("memobus: MBAP length {} is above the {} of any reply", length,
                                  kMaxMbapLength),
                      &linkstream::kTooLong));
    }
    frame.resize(serialframe::kMbapHeaderSize + length - 1);
    if (auto st = rd.ReadFull(ctx, std::span(frame).subspan(serialframe::kMbapHeaderSize)); !st) {
      return base::Fail(base::Wrapf(std::move(st.error()), "memobus: reading TCP reply"));
    }
    auto reply = ParseTCP(frame);
    if (!reply) return reply;
    if (reply->transaction == transaction_) return reply;
    // A late reply to an earlier request: passed over within the attempt's time.
    if (skipped >= kMaxSkippedFrames) {
      return base::Failf("memobus: {} replies to other transactions, none to {}", skipped + 1,
                         transaction_);
    }
  }
}

base::Result<Reply> Client::ReadRtuReply(const base::Context& ctx, linkstream::Reader& rd) {
  Bytes frame(3);
  if (auto st = rd.ReadFull(ctx, frame); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "memobus: reading RTU reply"));
  }
  const auto length = ExpectedReplyLen(frame[1], frame[2]);
  if (!length) return base::Fail(CannotSize(frame[1]));
  frame.resize(*length);
  if (auto st = rd.ReadFull(ctx, std::span(frame).subspan(3)); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "memobus: reading RTU reply body"));
  }
  return ParseRTU(frame);
}

base::Result<Reply> Client::ReadReply(const base::Context& ctx, linkstream::Reader& rd,
                                      const Bytes& pdu) {
  const Framing framing = FramingOf(cfg_);
  base::Result<Reply> reply;
  if (framing == Framing::kTCP) {
    reply = ReadTcpReply(ctx, rd);
  } else if (framing == Framing::kASCII) {
    auto line = rd.ReadUntil(ctx, '\n', kMaxAsciiLine);
    if (!line) {
      return base::Fail(base::Wrapf(std::move(line.error()), "memobus: reading ASCII reply"));
    }
    reply = ParseASCII(*line);
  } else {
    reply = ReadRtuReply(ctx, rd);
  }
  if (!reply || reply->pdu.size() <= 1) return reply;
  // A reply that names another station or function answers some other request (a late one on a
  // serial line, or another master's): never taken as this one's.
  const std::uint8_t function = pdu[0];
  if (framing != Framing::kTCP && reply->station != cfg_.slave) {
    return base::Failf("memobus: reply from station {}, want {}", reply->station, cfg_.slave);
  }
  if ((reply->pdu[0] & 0x7F) != function) {
    return base::Failf("memobus: reply to function 0x{:02X}, want 0x{:02X}", reply->pdu[0] & 0x7F,
                       function);
  }
  // Without a transaction identifier, the reply's counts and echoes are what tie it to the
  // request: a late answer to another read of the same function differs in them.
  if (framing != Framing::kTCP) {
    if (auto st = CheckAnswers(pdu, reply->pdu); !st) return base::Fail(std::move(st.error()));
  }
  return reply;
}

base::Result<Bytes> Client::Attempt(const base::Context& ctx, linkstream::LineHold& hold,
                                    const Bytes& pdu) {
  const Framing framing = FramingOf(cfg_);
  // On a serial line Begin first settles a line that an earlier attempt left out of step.
  hold.stream.Begin(ctx, std::chrono::seconds(cfg_.timeoutSec));
  Bytes frame;
  if (framing == Framing::kTCP) {
    ++transaction_;  // every attempt gets its own identifier
    frame = serialframe::EncodeMBAP(transaction_, cfg_.slave, pdu);
  } else {
    // What was read ahead belongs to an earlier exchange.
    hold.reader.Discard();
    frame = framing == Framing::kASCII ? serialframe::EncodeASCII(cfg_.slave, pdu)
                                       : serialframe::EncodeRTU(cfg_.slave, pdu);
  }
  if (auto st = hold.stream.Write(ctx, frame); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "memobus: sending request"));
  }
  auto reply = ReadReply(ctx, hold.reader, pdu);
  if (!reply) return base::Fail(std::move(reply.error()));
  return std::move(reply->pdu);
}

base::Result<Bytes> Client::TransactLocked(const base::Context& ctx, const Bytes& pdu) {
  if (auto st = CheckSettings(); !st) return base::Fail(std::move(st.error()));
  std::optional<base::Error> last;
  std::optional<Bytes> answer;
  int attempt = 0;
  while (!answer) {
    if (attempt > cfg_.retries) return base::Fail(std::move(*last));
    if (ctx.Done() || DeadlinePassed(ctx)) {
      base::Error cause = ctx.Err().value_or(
          base::Error("the caller's deadline has passed", &base::kDeadlineExceeded));
      if (last) return base::Fail(std::move(*last));
      return base::Fail(base::Wrapf(std::move(cause), "memobus: request not sent"));
    }
    // One attempt per hold: between the repeats of a station that does not answer, the line's
    // other devices go on, and this station's next attempt waits for its late answer outside the
    // line (the line knows an unanswered frame by itself; see linkstream::Line::Do).
    const bool serial = !cfg_.serialPort.empty();
    auto st = Run(
        ctx,
        [&](linkstream::LineHold& hold) -> base::Status {
          auto reply = Attempt(ctx, hold, pdu);
          ++attempt;
          if (reply) {
            hold.stream.Answered();
            answer = std::move(*reply);
            return {};
          }
          last = std::move(reply.error());
          // On TCP the link is out of step and the next attempt dials again. A station that does
          // not answer on a serial line is not asked again: it gives the line back, so the poller
          // backs it off like a lost link and the line's other stations keep their rate; repeats
          // are for answers that came garbled. The last attempt gives the line back too.
          if (!hold.stream.IsSerial() || base::IsTimeout(*last) || attempt > cfg_.retries ||
              ctx.Done() || DeadlinePassed(ctx)) {
            hold.drop = true;
            if (hold.stream.IsSerial()) attempt = cfg_.retries + 1;
          }
          return {};
        },
        serial ? std::optional<int>(cfg_.slave) : std::nullopt);
    // The link did not open (not repeated), or the station's late answer outlasts the caller.
    if (!st) return base::Fail(last ? std::move(*last) : std::move(st.error()));
  }
  if (auto st = CheckException(*answer); !st) return base::Fail(std::move(st.error()));
  return std::move(*answer);
}

base::Result<Bytes> Client::Transact(const base::Context& ctx, const Bytes& pdu) {
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return TransactLocked(ctx, pdu);
}

base::Result<std::vector<std::uint16_t>> Client::ReadWordsLocked(const base::Context& ctx,
                                                                 const Address& a, int count) {
  auto reply = TransactLocked(
      ctx, ReadWordsPdu(a.IsInput() ? kReadInput : (cfg_.extended ? kReadHoldingExt : kReadHolding),
                        a.word, count));
  if (!reply) return base::Fail(std::move(reply.error()));
  return ParseWordsReply(*reply, count);
}

base::Result<std::vector<std::uint16_t>> Client::ReadWords(const base::Context& ctx,
                                                           const Address& a, int count) {
  if (auto st = CheckMemobusAddress(a); !st) return base::Fail(std::move(st.error()));
  if (count <= 0) return base::Fail("memobus: count must be positive");
  const int limit = cfg_.extended && !a.IsInput() ? 252 : 125;
  if (count > limit) {
    return base::Failf("memobus: {} registers exceeds the {} the controller allows per message",
                       count, limit);
  }
  if (count > kMaxOneByteCount) {
    return base::Failf(
        "memobus: {} registers needs the wide byte-count field of the extended frame layout, "
        "which this driver does not implement (the documented {}-register maximum requires "
        "Yaskawa's SIE-C815-13.60E frame definition); split the read into blocks of {} or fewer",
        count, limit, kMaxOneByteCount);
  }
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return ReadWordsLocked(ctx, a, count);
}

base::Result<std::vector<bool>> Client::ReadBits(const base::Context& ctx, const Address& a,
                                                 int count) {
  if (auto st = CheckMemobusAddress(a); !st) return base::Fail(std::move(st.error()));
  if (count < 1 || count > kMaxReadBits) {
    return base::Failf("memobus: bit count must be 1-{}, got {}", kMaxReadBits, count);
  }
  // The bit address must fit its 16-bit field, or another bit would be read.
  const int bitAddress = a.word * 16 + a.bit;
  if (bitAddress + count - 1 > 0xFFFF) {
    return base::Failf("memobus: the bits of {} lie past the bit functions' reach; read MW{:05d}",
                       a.String(), a.word);
  }
  const std::uint8_t function = a.type == RegisterType::kIB
                                    ? (cfg_.extended ? kReadInputBitsExt : kReadInputBits)
                                    : kReadCoils;
  auto reply = Transact(ctx, ReadBitsPdu(function, bitAddress, count));
  if (!reply) return base::Fail(std::move(reply.error()));
  return ParseBitsReply(*reply, count);
}

base::Status Client::WriteWordsLocked(const base::Context& ctx, const Address& a,
                                      std::span<const std::uint16_t> words) {
  const Bytes pdu =
      words.size() == 1 && !cfg_.extended
          ? WriteRegisterPdu(a.word, words[0])
          : WriteRegistersPdu(cfg_.extended ? kWriteRegistersExt : kWriteRegisters, a.word, words);
  auto reply = TransactLocked(ctx, pdu);
  if (!reply) return base::Fail(std::move(reply.error()));
  return {};
}

base::Status Client::WriteWords(const base::Context& ctx, const Address& a,
                                std::span<const std::uint16_t> words) {
  if (a.IsInput()) {
    return base::Fail(base::Error::Wrap(
        fmt::format("memobus: {} is an input register and is read-only", NameOf(a.type)),
        sources::ReadOnlyError()));
  }
  if (auto st = CheckMemobusAddress(a); !st) return st;
  if (words.empty()) return base::Fail("memobus: nothing to write");
  const std::size_t limit = cfg_.extended ? 251 : 100;
  if (words.size() > limit) {
    return base::Failf("memobus: {} registers exceeds the {} the controller allows per message",
                       words.size(), limit);
  }
  if (words.size() > static_cast<std::size_t>(kMaxOneByteCount)) {
    return base::Failf(
        "memobus: {} registers needs the wide byte-count field of the extended frame layout, "
        "which this driver does not implement; split the write into blocks of {} or fewer",
        words.size(), kMaxOneByteCount);
  }
  // The last register must exist: the frame would carry the rest past the end of the area.
  if (a.word + static_cast<int>(words.size()) - 1 > kMaxMWord) {
    return base::Failf("memobus: {} registers from {} run past MW{:05d}", words.size(), a.String(),
                       kMaxMWord);
  }
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return WriteWordsLocked(ctx, a, words);
}

base::Status Client::WriteBit(const base::Context& ctx, const Address& a, bool on) {
  if (a.type != RegisterType::kMB) {
    return base::Fail(
        base::Error::Wrap(fmt::format("memobus: only MB bits are writable, got {}", NameOf(a.type)),
                          sources::ReadOnlyError()));
  }
  if (auto st = CheckMemobusAddress(a); !st) return st;
  sources::ExchangeGuard lock(op_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  if (!a.NeedsReadModifyWrite()) {
    auto reply = TransactLocked(ctx, WriteBitPdu(a.word * 16 + a.bit, on));
    if (!reply) return base::Fail(std::move(reply.error()));
    return {};
  }
  const Address mw = MemobusMW(a.word);
  auto word = ReadWordsLocked(ctx, mw, 1);
  if (!word) {
    return base::Fail(base::Wrapf(std::move(word.error()),
                                  "memobus: reading {} before a read-modify-write bit update",
                                  mw.String()));
  }
  const auto mask = static_cast<std::uint16_t>(1u << a.bit);
  const std::uint16_t value = on ? static_cast<std::uint16_t>((*word)[0] | mask)
                                 : static_cast<std::uint16_t>((*word)[0] & ~mask);
  const std::uint16_t one[] = {value};
  return WriteWordsLocked(ctx, mw, one);
}

base::Result<std::int32_t> Client::ReadLong(const base::Context& ctx, const Address& a) {
  auto words = ReadWords(ctx, MemobusMW(a.word), 2);
  if (!words) return base::Fail(std::move(words.error()));
  return static_cast<std::int32_t>(static_cast<std::uint32_t>((*words)[1]) << 16 | (*words)[0]);
}

base::Status Client::WriteLong(const base::Context& ctx, const Address& a, std::int32_t value) {
  const auto v = static_cast<std::uint32_t>(value);
  const std::uint16_t halves[] = {static_cast<std::uint16_t>(v & 0xFFFF),
                                  static_cast<std::uint16_t>(v >> 16)};
  return WriteWords(ctx, MemobusMW(a.word), halves);
}

base::Result<float> Client::ReadFloat(const base::Context& ctx, const Address& a) {
  auto v = ReadLong(ctx, a);
  if (!v) return base::Fail(std::move(v.error()));
  return std::bit_cast<float>(static_cast<std::uint32_t>(*v));
}

base::Status Client::WriteFloat(const base::Context& ctx, const Address& a, float value) {
  return WriteLong(ctx, a, static_cast<std::int32_t>(std::bit_cast<std::uint32_t>(value)));
}

base::Result<std::uint16_t> Client::Loopback(const base::Context& ctx, std::uint16_t value) {
  auto reply = Transact(ctx, LoopbackPdu(value));
  if (!reply) return base::Fail(std::move(reply.error()));
  auto echo = ParseLoopbackReply(*reply);
  if (!echo) return echo;
  if (*echo != value) {
    return base::Failf("memobus: loopback echoed 0x{:04X}, sent 0x{:04X}", *echo, value);
  }
  return echo;
}

}  // namespace tarveloquin::protocols::memobus
