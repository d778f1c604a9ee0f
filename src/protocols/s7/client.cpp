#include "protocols/s7/client.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "protocols/isotcp/isotcp.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

// Header, parameters of a read and the data item header, with room for a reply that holds a few
// bytes more than asked (answered as a short read); a longer one drops the link unread.
constexpr std::size_t kAckFixed = 12 + 2 + 4 + 8;

// The item of `count` bytes from byte `start` of an area.
Item ByteItem(int count, int db, Area area, int start) {
  return {.transport = kTsByte,
          .count = static_cast<std::uint16_t>(count),
          .db = static_cast<std::uint16_t>(db),
          .area = area,
          .address = static_cast<std::uint32_t>(start) * 8};
}

base::Status CheckTCArea(Area area) {
  if (IsTimerCounter(area)) return {};
  return base::Failf("s7: area 0x{:02X} is not a timer/counter area", area);
}

// Addresses past the wire fields are refused before anything is sent.
base::Status CheckFields(int db, std::int64_t lastByte) {
  if (db < 0 || db > kMaxDB) return base::Failf("s7: data block {} is outside 0-{}", db, kMaxDB);
  if (lastByte > kMaxByte)
    return base::Failf("s7: byte {} is past the last byte {}", lastByte, kMaxByte);
  return {};
}

// What an answer that does not parse as the ack of a job of `count` items (two or more) says
// about the form: a refusal (error class 0x81, the job not taken in this context, or an ack laid
// out for another function or item count), or a failure of this job only (any other error class:
// resources, supplies; a reply that is no well-formed ack), whose items are then read alone.
const base::ErrorKind& ManyAnswerKind(ByteView reply, std::size_t count) {
  constexpr std::size_t kHeader = 12;
  if (reply.size() < kHeader || reply[0] != 0x32 || reply[1] != 0x03) return sources::kManyFailed;
  if (reply[10] == 0x81) return sources::kManyRefused;
  if (reply[10] != 0 || reply[11] != 0) return sources::kManyFailed;
  const std::size_t params = (std::size_t{reply[6]} << 8) | reply[7];
  if (params >= 2 && kHeader + params <= reply.size() &&
      (reply[kHeader] != 0x04 || reply[kHeader + 1] != count)) {
    return sources::kManyRefused;
  }
  return sources::kManyFailed;
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = isotcp::kDefaultPort;
  if (c.connType == 0) c.connType = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (c.localTsap == 0) c.localTsap = 0x0100;
  if (c.remoteTsap == 0) {
    c.remoteTsap = static_cast<std::uint16_t>((c.connType << 8) | ((c.rack * 32 + c.slot) & 0xFF));
  }
  return c;
}

Client::Client(Config config)
    : cfg_(WithDefaults(std::move(config))),
      link_(isotcp::kS7, {.host = cfg_.host,
                          .port = cfg_.port,
                          .timeout = cfg_.timeout,
                          .localTsap = cfg_.localTsap,
                          .remoteTsap = cfg_.remoteTsap}) {}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  return ConnectLocked(ctx);
}

int Client::PDUSize() {
  sources::ExchangeGuard lock(link_.Lock());
  return link_.ConnectedLocked() ? pduSize_ : 0;
}

void Client::SetSequenceForTest(std::uint16_t seq) {
  sources::ExchangeGuard lock(link_.Lock());
  seq_ = seq;
}

std::uint16_t Client::NextSeq() {
  seq_ = seq_ == 65535 ? 1 : static_cast<std::uint16_t>(seq_ + 1);
  return seq_;
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (link_.ConnectedLocked()) return {};
  if (auto opened = link_.OpenLocked(ctx); !opened) return opened;
  late_.reset();
  silentLast_ = false;
  const std::uint16_t reference = NextSeq();
  auto reply = RpcLocked(ctx, BuildSetup(reference), reference, 64);
  if (!reply) {
    link_.DropLocked();
    return base::Fail(base::Wrapf(std::move(reply.error()), "s7: setup communication"));
  }
  auto ack = ParseAck(*reply);
  if (!ack) {
    link_.DropLocked();
    return base::Fail(base::Wrapf(std::move(ack.error()), "s7: setup communication"));
  }
  auto granted = ParseSetup(ack->params);
  if (!granted) {
    link_.DropLocked();
    return base::Fail(std::move(granted.error()));
  }
  // A grant above what was asked is not trusted: requests stay within the size asked for.
  pduSize_ = std::min(*granted, kRequestedPdu);
  return {};
}

base::Result<Bytes> Client::RpcLocked(const base::Context& ctx, const Bytes& message,
                                      std::uint16_t reference, std::size_t maxReply,
                                      bool keepIfQuiet) {
  const base::SteadyTime deadline = link_.DeadlineLocked(ctx);
  if (auto sent = link_.SendLocked(ctx, message, deadline); !sent) return base::Fail(sent.error());
  for (;;) {
    bool quiet = false;
    auto reply = link_.RecvLocked(ctx, deadline, maxReply, &quiet);
    if (!reply) {
      // A PLC that sent not one byte in time keeps its link once: its late reply is read past
      // by its reference. A second silence in a row ends the link.
      if (quiet && keepIfQuiet && !silentLast_ && !ctx.Done()) {
        silentLast_ = true;
        late_ = reference;
      } else {
        link_.DropLocked();
      }
      return reply;
    }
    // A reply to another request (or none at all) leaves the stream out of step.
    if (reply->size() < 6) {
      link_.DropLocked();
      return base::Failf("s7: reply of {} bytes carries no reference", reply->size());
    }
    const std::uint16_t got = static_cast<std::uint16_t>(((*reply)[4] << 8) | (*reply)[5]);
    if (got != reference && late_ == got) {
      late_.reset();
      continue;
    }
    if (got != reference) {
      link_.DropLocked();
      return base::Failf("s7: reply reference {} does not match request {}", got, reference);
    }
    silentLast_ = false;
    return reply;
  }
}

base::Result<Ack> Client::RequestLocked(const base::Context& ctx,
                                        const std::function<Bytes(std::uint16_t)>& build,
                                        std::size_t maxReply, Bytes& reply, bool keepIfQuiet) {
  if (auto connected = ConnectLocked(ctx); !connected)
    return base::Fail(std::move(connected.error()));
  const std::uint16_t reference = NextSeq();
  auto got = RpcLocked(ctx, build(reference), reference, maxReply, keepIfQuiet);
  if (!got) return base::Fail(std::move(got.error()));
  reply = std::move(*got);
  return ParseAck(reply);
}

base::Status CheckAreaRead(Area area, int db, int start, int size) {
  if (auto ok = CheckByteArea(area); !ok) return ok;
  if (size <= 0) return base::Fail("s7: read size must be positive");
  if (auto ok = CheckFields(db, std::int64_t{start} + size - 1); !ok || start < 0) {
    return ok ? base::Failf("s7: start byte {} is negative", start) : ok;
  }
  return {};
}

base::Status CheckTCRead(Area area, int first, int count) {
  if (auto ok = CheckTCArea(area); !ok) return ok;
  if (count <= 0) return base::Fail("s7: count must be positive");
  if (first < 0 || std::int64_t{first} + count - 1 > kMaxTimerCounter) {
    return base::Failf("s7: timer/counter numbers must lie in 0-{}", kMaxTimerCounter);
  }
  return {};
}

base::Result<Bytes> Client::ReadArea(const base::Context& ctx, Area area, int db, int start,
                                     int size) {
  if (auto ok = CheckAreaRead(area, db, start, size); !ok) return base::Fail(ok.error());
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected)
    return base::Fail(std::move(connected.error()));
  Bytes out;
  out.reserve(static_cast<std::size_t>(size));
  for (int done = 0; done < size;) {
    const int chunk = std::min(MaxChunk(kReadOverhead), size - done);
    const Item item = ByteItem(chunk, db, area, start + done);
    Bytes reply;
    auto ack = RequestLocked(
        ctx, [&](std::uint16_t ref) { return BuildRead(ref, item); },
        kAckFixed + static_cast<std::size_t>(chunk), reply);
    if (!ack) return base::Fail(std::move(ack.error()));
    auto bytes = ParseReadData(ack->data);
    if (!bytes) return base::Fail(std::move(bytes.error()));
    if (bytes->size() != static_cast<std::size_t>(chunk)) {
      return base::Failf("s7: short read: want {} bytes, got {}", chunk, bytes->size());
    }
    out.insert(out.end(), bytes->begin(), bytes->end());
    done += chunk;
  }
  return out;
}

base::Status Client::WriteArea(const base::Context& ctx, Area area, int db, int start,
                               ByteView data) {
  if (auto ok = CheckByteArea(area); !ok) return ok;
  if (data.empty()) return base::Fail("s7: no data to write");
  if (start < 0) return base::Failf("s7: start byte {} is negative", start);
  if (auto ok = CheckFields(db, std::int64_t{start} + static_cast<std::int64_t>(data.size()) - 1);
      !ok)
    return ok;
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected) return connected;
  const int size = static_cast<int>(data.size());
  for (int done = 0; done < size;) {
    const int chunk = std::min(MaxChunk(kWriteOverhead), size - done);
    const Item item = ByteItem(chunk, db, area, start + done);
    Bytes reply;
    auto ack = RequestLocked(
        ctx,
        [&](std::uint16_t ref) {
          return BuildWrite(
              ref, item, kDataBytes, static_cast<std::uint16_t>(chunk * 8),
              data.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(chunk)));
        },
        64, reply);
    if (!ack) return base::Fail(std::move(ack.error()));
    if (auto ok = ParseWriteData(ack->data); !ok) return ok;
    done += chunk;
  }
  return {};
}

base::Status Client::WriteBit(const base::Context& ctx, Area area, int db, int byte, int bit,
                              bool value) {
  if (auto ok = CheckByteArea(area); !ok) return ok;
  if (bit < 0 || bit > 7) return base::Failf("s7: bit index {} out of range 0..7", bit);
  if (byte < 0) return base::Failf("s7: start byte {} is negative", byte);
  if (auto ok = CheckFields(db, byte); !ok) return ok;
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  const Item item{
      .transport = kTsBit,
      .count = 1,
      .db = static_cast<std::uint16_t>(db),
      .area = area,
      .address = static_cast<std::uint32_t>(byte) * 8 + static_cast<std::uint32_t>(bit)};
  const std::uint8_t one = value ? 0x01 : 0x00;
  Bytes reply;
  auto ack = RequestLocked(
      ctx, [&](std::uint16_t ref) { return BuildWrite(ref, item, kDataBit, 1, ByteView(&one, 1)); },
      64, reply);
  if (!ack) return base::Fail(std::move(ack.error()));
  return ParseWriteData(ack->data);
}

base::Result<std::vector<std::uint16_t>> Client::ReadTC(const base::Context& ctx, Area area,
                                                        int first, int count) {
  if (auto ok = CheckTCRead(area, first, count); !ok) return base::Fail(ok.error());
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected)
    return base::Fail(std::move(connected.error()));
  std::vector<std::uint16_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int done = 0; done < count;) {
    const int chunk = std::min(MaxChunk(kReadOverhead) / 2, count - done);
    const Item item{.transport = area,
                    .count = static_cast<std::uint16_t>(chunk),
                    .area = area,
                    .address = static_cast<std::uint32_t>(first + done)};
    Bytes reply;
    auto ack = RequestLocked(
        ctx, [&](std::uint16_t ref) { return BuildRead(ref, item); },
        kAckFixed + 2 * static_cast<std::size_t>(chunk), reply);
    if (!ack) return base::Fail(std::move(ack.error()));
    auto bytes = ParseReadData(ack->data);
    if (!bytes) return base::Fail(std::move(bytes.error()));
    if (bytes->size() != 2 * static_cast<std::size_t>(chunk)) {
      return base::Failf("s7: short timer/counter read: want {} bytes, got {}", 2 * chunk,
                         bytes->size());
    }
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
      out.push_back(static_cast<std::uint16_t>(((*bytes)[i] << 8) | (*bytes)[i + 1]));
    }
    done += chunk;
  }
  return out;
}

base::Result<std::vector<base::Result<Bytes>>> Client::ReadItems(const base::Context& ctx,
                                                                 std::span<const Item> items) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected)
    return base::Fail(std::move(connected.error()));
  std::vector<base::Result<Bytes>> out;
  out.reserve(items.size());
  for (std::size_t first = 0; first < items.size();) {
    // As many items as the request and its reply hold within the PDU.
    std::size_t count = 0;
    std::size_t request = kReadJobFixed;
    std::size_t reply = kReadReplyFixed;
    while (first + count < items.size() && count < kMaxReadItems) {
      const std::size_t data = ItemBytes(items[first + count]);
      const std::size_t more = kReadReplyItem + data + data % 2;
      if (count > 0 && (request + kReadJobItem > static_cast<std::size_t>(pduSize_) ||
                        reply + more > static_cast<std::size_t>(pduSize_))) {
        break;
      }
      request += kReadJobItem;
      reply += more;
      ++count;
    }
    const std::span<const Item> job = items.subspan(first, count);
    Bytes answer;
    // A job left silent ends the link, as it always did: its tags then count as the ones the
    // many-tag read lost the link on, which the fault rules find and read apart.
    auto ack = RequestLocked(
        ctx, [&](std::uint16_t ref) { return BuildReadItems(ref, job); }, reply + 8, answer,
        /*keepIfQuiet=*/false);
    base::Result<std::vector<base::Result<ByteView>>> parsed =
        !ack         ? base::Fail(ack.error())
        : count == 1 ? std::vector<base::Result<ByteView>>{ParseReadData(ack->data)}
                     // as a read alone
                     : ParseReadItems(ack->params, ack->data, job);
    if (!parsed) {
      // An exchange that failed leaves nothing to ask on; an answer out of shape stays with its
      // job, and for several items refuses the form or fails this call.
      if (answer.empty()) {
        while (out.size() < items.size()) out.push_back(base::Fail(parsed.error()));
        return out;
      }
      if (count > 1) return base::Fail(parsed.error().WithKind(ManyAnswerKind(answer, count)));
      parsed = std::vector<base::Result<ByteView>>{base::Fail(std::move(parsed.error()))};
    }
    for (auto& item : *parsed) {
      if (item) {
        out.push_back(Bytes(item->begin(), item->end()));
      } else {
        out.push_back(base::Fail(std::move(item.error())));
      }
    }
    first += count;
  }
  return out;
}

base::Status Client::WriteTC(const base::Context& ctx, Area area, int first,
                             const std::vector<std::uint16_t>& words) {
  if (auto ok = CheckTCArea(area); !ok) return ok;
  if (words.empty()) return base::Fail("s7: no values to write");
  if (first < 0 ||
      std::int64_t{first} + static_cast<std::int64_t>(words.size()) - 1 > kMaxTimerCounter) {
    return base::Failf("s7: timer/counter numbers must lie in 0-{}", kMaxTimerCounter);
  }
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  if (auto connected = ConnectLocked(ctx); !connected) return connected;
  const int count = static_cast<int>(words.size());
  for (int done = 0; done < count;) {
    const int chunk = std::min(MaxChunk(kWriteOverhead) / 2, count - done);
    Bytes data;
    for (int i = 0; i < chunk; ++i) {
      const std::uint16_t w = words[static_cast<std::size_t>(done + i)];
      data.push_back(static_cast<std::uint8_t>(w >> 8));
      data.push_back(static_cast<std::uint8_t>(w));
    }
    const Item item{.transport = area,
                    .count = static_cast<std::uint16_t>(chunk),
                    .area = area,
                    .address = static_cast<std::uint32_t>(first + done)};
    Bytes reply;
    auto ack = RequestLocked(
        ctx,
        [&](std::uint16_t ref) {
          return BuildWrite(ref, item, kDataOctets, static_cast<std::uint16_t>(2 * chunk), data);
        },
        64, reply);
    if (!ack) return base::Fail(std::move(ack.error()));
    if (auto ok = ParseWriteData(ack->data); !ok) return ok;
    done += chunk;
  }
  return {};
}

}  // namespace tarveloquin::protocols::s7
