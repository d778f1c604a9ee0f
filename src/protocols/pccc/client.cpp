#include "protocols/pccc/client.hpp"

#include <chrono>

namespace tarveloquin::protocols::pccc {
namespace {

// The most a SendRRData reply to one command may hold: 255 data bytes, the PCCC and Execute PCCC
// headers, the requester ID, up to 255 words of additional status and the packet format. A peer
// announcing more drops the link unread.
constexpr std::size_t kMaxPcccReplyBody = 1024;

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = enip::kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(3);
  return c;
}

Client::Client(Config config)
    : cfg_(WithDefaults(std::move(config))),
      link_(enip::kPccc, {.host = cfg_.host, .port = cfg_.port, .timeout = cfg_.timeout}) {}

base::Result<Bytes> Client::RpcLocked(const base::Context& ctx, const Bytes& command) {
  auto cip = link_.ExchangeLocked(ctx, ExecutePccc(command), kMaxPcccReplyBody);
  if (!cip) return base::Fail(std::move(cip.error()));
  auto pccc = ParsePCCCReply(*cip);
  if (!pccc) return base::Fail(std::move(pccc.error()));
  // Another command's answer leaves the stream out of step: the link drops.
  if (pccc->size() >= 4) {
    const std::uint8_t cmd = (*pccc)[0];
    const std::uint16_t tns = (*pccc)[2] | ((*pccc)[3] << 8);
    if (cmd != kReplyCommand || tns != tns_) {
      link_.DropLocked();
      return base::Failf(
          "pccc: reply (CMD 0x{:02X}, TNS {}) does not match the command (CMD 0x{:02X}, TNS {})",
          cmd, tns, kReplyCommand, tns_);
    }
  }
  auto data = ParseReply(*pccc);
  if (!data) return base::Fail(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

base::Result<Bytes> Client::ReadLocked(const base::Context& ctx, const Address& a, int count) {
  // Compared by division: a count near the int range would overflow the product.
  const int element = ReadSize(a);
  if (static_cast<std::size_t>(count) > kMaxData / static_cast<std::size_t>(element)) {
    return base::Failf("pccc: {} elements of {} bytes are more than one read carries ({} bytes)",
                       count, element, kMaxData);
  }
  tns_ = NextTns(tns_);
  const auto want = static_cast<std::size_t>(count * element);
  auto data = RpcLocked(ctx, BuildReadCmd(tns_, a, static_cast<std::uint8_t>(want)));
  // The bytes of other elements than those asked for are no answer to this read.
  if (data && data->size() != want) {
    return base::Failf("pccc: the reply holds {} bytes, {} asked for", data->size(), want);
  }
  return data;
}

base::Status Client::WriteLocked(const base::Context& ctx, const Address& a, ByteView data) {
  tns_ = NextTns(tns_);
  auto got = RpcLocked(ctx, BuildWriteCmd(tns_, a, data));
  if (!got) return base::Fail(std::move(got.error()));
  return {};
}

base::Result<Bytes> Client::Read(const base::Context& ctx, const Address& a, int count) {
  if (count <= 0) return base::Fail("pccc: count must be positive");
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  return ReadLocked(ctx, a, count);
}

base::Status Client::Write(const base::Context& ctx, const Address& a, ByteView data) {
  if (data.empty()) return base::Fail("pccc: nothing to write");
  if (data.size() > kMaxData) {
    return base::Failf("pccc: {} bytes are more than one write carries ({})", data.size(),
                       kMaxData);
  }
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  return WriteLocked(ctx, a, data);
}

base::Status Client::WriteBit(const base::Context& ctx, const Address& a, bool on) {
  if (a.bit < 0 || a.bit > 15) return base::Fail("pccc: the address names no bit");
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  auto bytes = ReadLocked(ctx, a, 1);
  if (!bytes) return base::Fail(std::move(bytes.error()));
  // The value goes back whole: an F or L element's 4 bytes (its high word as read), else the
  // word, so the write is never narrower than the element.
  const std::size_t width = static_cast<std::size_t>(ValueSize(a));
  if (bytes->size() < width) {
    return base::Failf("pccc: the read of the element gave {} bytes, {} wanted", bytes->size(),
                       width);
  }
  bytes->resize(width);
  std::uint16_t word = (*bytes)[0] | ((*bytes)[1] << 8);
  const auto mask = static_cast<std::uint16_t>(1U << a.bit);
  word = on ? (word | mask) : (word & ~mask);
  (*bytes)[0] = static_cast<std::uint8_t>(word);
  (*bytes)[1] = static_cast<std::uint8_t>(word >> 8);
  return WriteLocked(ctx, a, *bytes);
}

}  // namespace tarveloquin::protocols::pccc
