#include "protocols/fetchwrite/client.hpp"

#include <chrono>

#include "protocols/fetchwrite/address.hpp"
#include "protocols/isotcp/isotcp.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

Config FwDefaults(Config c) {
  if (c.port == 0) c.port = isotcp::kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  return c;
}

// What the telegram cannot carry is refused before anything is sent, rather than cut.
base::Status CheckRequest(std::uint8_t area, int db, int start, int length) {
  if (area < 1 || area > 8) return base::Failf("fetchwrite: invalid area 0x{:02X}", area);
  if (length <= 0) return base::Fail("fetchwrite: length must be positive");
  if (db < 0 || db > kMaxDB)
    return base::Failf("fetchwrite: data block {} is outside 0-{}", db, kMaxDB);
  if (start < 0 || start > kMaxStart)
    return base::Failf("fetchwrite: start {} is outside 0-{}", start, kMaxStart);
  if (length > kMaxStart)
    return base::Failf("fetchwrite: length {} is more than {}", length, kMaxStart);
  return {};
}

}  // namespace

Client::Client(Config config)
    : cfg_(FwDefaults(std::move(config))),
      link_(isotcp::kFetchWrite, {.host = cfg_.host,
                                  .port = cfg_.port,
                                  .timeout = cfg_.timeout,
                                  .localTsap = cfg_.localTsap,
                                  .remoteTsap = cfg_.remoteTsap}) {}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  return link_.OpenLocked(ctx);
}

base::Result<Bytes> Client::ExchangeLocked(const base::Context& ctx, const Bytes& request,
                                           std::string_view what, std::size_t maxReply, Ack& ack) {
  if (auto opened = link_.OpenLocked(ctx); !opened) return base::Fail(std::move(opened.error()));
  const base::SteadyTime deadline = link_.DeadlineLocked(ctx);
  if (auto sent = link_.SendLocked(ctx, request, deadline, what); !sent) {
    return base::Fail(std::move(sent.error()));
  }
  auto reply = link_.RecvLocked(ctx, deadline, maxReply);
  if (!reply) return reply;
  auto parsed = ParseAck(*reply);
  if (!parsed) {
    link_.DropLocked();
    return base::Fail(std::move(parsed.error()));
  }
  ack = *parsed;
  return reply;
}

base::Result<Bytes> Client::Fetch(const base::Context& ctx, std::uint8_t area, int db, int start,
                                  int length) {
  if (auto ok = CheckRequest(area, db, start, length); !ok)
    return base::Fail(std::move(ok.error()));
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  // Two bytes a word at most, and a few spare: a longer reply is not read.
  const std::size_t most = kHeaderSize + 2 * static_cast<std::size_t>(length) + kReplySlack;
  Ack ack;
  auto reply =
      ExchangeLocked(ctx, BuildHeader(kOpFetch, area, db, start, length), "FETCH", most, ack);
  if (!reply) return reply;
  if (ack.op != kOpFetchAck)
    return base::Failf("fetchwrite: expected FETCH ack, got opcode 0x{:02X}", ack.op);
  if (ack.error != 0) return base::Fail(AckError(ack.error));
  return Bytes(reply->begin() + kHeaderSize, reply->end());
}

base::Status Client::Write(const base::Context& ctx, std::uint8_t area, int db, int start,
                           int length, ByteView data) {
  if (area < 1 || area > 8) return base::Failf("fetchwrite: invalid area 0x{:02X}", area);
  if (length <= 0 || data.empty()) return base::Fail("fetchwrite: nothing to write");
  if (auto ok = CheckRequest(area, db, start, length); !ok) return ok;
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  Ack ack;
  auto reply = ExchangeLocked(ctx, BuildWrite(area, db, start, length, data), "WRITE",
                              kHeaderSize + kReplySlack, ack);
  if (!reply) return base::Fail(std::move(reply.error()));
  if (ack.op != kOpWriteAck)
    return base::Failf("fetchwrite: expected WRITE ack, got opcode 0x{:02X}", ack.op);
  if (ack.error != 0) return base::Fail(AckError(ack.error));
  return {};
}

}  // namespace tarveloquin::protocols::fetchwrite
