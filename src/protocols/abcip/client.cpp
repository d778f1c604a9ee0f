#include "protocols/abcip/client.hpp"

#include <chrono>
#include <utility>

#include "protocols/abcip/frames.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

// The most a SendRRData reply to one request may hold: an unconnected message carries at most
// about 500 bytes of CIP reply; the common packet format, the reply headers and up to 255 words
// of additional status come on top. A peer announcing more drops the link unread.
constexpr std::size_t kMaxReplyBody = 2048;

// The element count of a request goes out in 16 bits.
base::Status CheckCount(int count) {
  if (count < 1) return base::Fail("controllogix: count must be positive");
  if (count > 0xFFFF) return base::Fail("controllogix: count must be at most 65535");
  return {};
}

// What the reply to a Read Tag of one atomic element takes at most (reply header, type code and
// up to 8 bytes), and what it adds to a packet's reply with its offset.
constexpr std::size_t kReadReplyEstimate = 4 + 2 + 8;

// The value of a Read Tag reply. A partial transfer is a read of what came.
base::Result<TagValue> ValueOf(base::Result<CipReply> parsed) {
  if (!parsed) return base::Fail(std::move(parsed.error()));
  if (parsed->data.size() < 2) return base::Fail("controllogix: read reply missing type code");
  return TagValue{.type = static_cast<std::uint16_t>(parsed->data[0] | (parsed->data[1] << 8)),
                  .bytes = Bytes(parsed->data.begin() + 2, parsed->data.end())};
}

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = enip::kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(3);
  return c;
}

Client::Client(Config config)
    : cfg_(WithDefaults(std::move(config))),
      link_(enip::kLogix, {.host = cfg_.host, .port = cfg_.port, .timeout = cfg_.timeout}) {}

base::Status Client::Send(const base::Context& ctx, ByteView request, Bytes& reply) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  auto got = link_.ExchangeLocked(ctx, UnconnectedSend(request, cfg_.slot), kMaxReplyBody);
  if (!got) return base::Fail(std::move(got.error()));
  reply = std::move(*got);
  return {};
}

base::Result<CipReply> Client::Request(const base::Context& ctx, ByteView request, Bytes& reply) {
  if (auto sent = Send(ctx, request, reply); !sent) return base::Fail(std::move(sent.error()));
  return ParseCIPReply(reply);
}

namespace {

// The mark of a tag of a packet not answered yet.
constexpr base::ErrorKind kUnread{"not read"};

}  // namespace

base::Result<TagValue> Client::ReadTag(const base::Context& ctx, std::string_view tag, int count) {
  if (auto ok = CheckCount(count); !ok) return base::Fail(ok.error());
  auto path = EncodeTagPath(tag);
  if (!path) return base::Fail(std::move(path.error()));
  Bytes reply;
  return ValueOf(Request(ctx, BuildReadTag(*path, static_cast<std::uint16_t>(count)), reply));
}

base::Result<std::string> Client::ReadIdentity(const base::Context& ctx) {
  static constexpr std::uint8_t kGetIdentity[] = {0x01, 0x02, 0x20, 0x01, 0x24, 0x01};
  Bytes reply;
  auto got = Request(ctx, kGetIdentity, reply);
  if (!got) return base::Fail(std::move(got.error()));
  // Vendor, device type, product code, revision, status and serial number come before the name.
  constexpr std::size_t kNameAt = 14;
  const ByteView data = got->data;
  if (data.size() <= kNameAt || data.size() < kNameAt + 1 + data[kNameAt]) return std::string();
  return std::string(data.begin() + kNameAt + 1, data.begin() + kNameAt + 1 + data[kNameAt]);
}

base::Result<std::vector<base::Result<TagValue>>> Client::ReadTags(
    const base::Context& ctx, std::span<const std::string* const> tags) {
  std::vector<base::Result<TagValue>> out(tags.size());
  std::vector<Bytes> requests(tags.size());
  std::vector<std::size_t> pending;  // the tags with a path, in order
  pending.reserve(tags.size());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    auto path = EncodeTagPath(*tags[i]);
    if (!path) {
      out[i] = base::Fail(std::move(path.error()));
      continue;
    }
    requests[i] = BuildReadTag(*path, 1);
    pending.push_back(i);
  }
  // Packets in the tags' order, each as long as both it and its reply fit an unconnected
  // message.
  for (std::size_t next = 0; next < pending.size();) {
    std::size_t n = 1;
    std::size_t bytes = requests[pending[next]].size();
    while (next + n < pending.size()) {
      const std::size_t size = requests[pending[next + n]].size();
      const std::size_t k = n + 1;
      if (MultipleServiceSize(k, bytes + size) > kMaxUnconnectedMessage ||
          4 + 2 + k * (2 + kReadReplyEstimate) > kMaxUnconnectedMessage) {
        break;
      }
      bytes += size;
      n = k;
    }
    const auto batch = std::span<const std::size_t>(pending).subspan(next, n);
    for (std::size_t i : batch) out[i] = base::Fail(base::Error("not read", &kUnread));
    if (auto ok = ReadBatch(ctx, requests, batch, out); !ok) {
      if (Connected() || ctx.Done()) return base::Fail(ok.error());
      // The link went down: the tags not read get its error; those read keep their values.
      for (std::size_t k = next; k < pending.size(); ++k) {
        auto& one = out[pending[k]];
        if (k >= next + n || (!one && base::Is(one.error(), kUnread))) one = base::Fail(ok.error());
      }
      return out;
    }
    next += n;
  }
  return out;
}

base::Status Client::ReadBatch(const base::Context& ctx, std::span<const Bytes> requests,
                               std::span<const std::size_t> batch,
                               std::vector<base::Result<TagValue>>& out) {
  Bytes reply;
  if (batch.size() == 1) {
    if (auto sent = Send(ctx, requests[batch[0]], reply); !sent) return sent;
    out[batch[0]] = ValueOf(ParseCIPReply(reply));
    return {};
  }
  std::vector<Bytes> items;
  items.reserve(batch.size());
  for (std::size_t i : batch) items.push_back(requests[i]);
  if (auto sent = Send(ctx, BuildMultipleService(items), reply); !sent) return sent;
  auto parsed = ParseMultipleReply(reply, items);
  // A reply that is no packet's answer fails this call, not the form.
  if (!parsed) return base::Fail(parsed.error().WithKind(sources::kManyFailed));
  // "Service not supported" refuses the packet, whether the controller or the module that
  // routes to it says so (inside the Unconnected Send's reply).
  if (parsed->status == kServiceNotSupportedStatus) {
    return base::Fail(CipError(parsed->status).WithKind(sources::kManyRefused));
  }
  if (parsed->service == kUnconnectedSendService) {
    // The route failed: each tag alone would have met the same.
    for (std::size_t i : batch) out[i] = base::Fail(CipError(parsed->status));
    return {};
  }
  if (parsed->status == kReplyTooLargeStatus) {
    const std::size_t half = batch.size() / 2;
    if (auto ok = ReadBatch(ctx, requests, batch.first(half), out); !ok) return ok;
    return ReadBatch(ctx, requests, batch.subspan(half), out);
  }
  if (parsed->status != 0 && parsed->status != kEmbeddedServiceErrorStatus) {
    // Another error of the packet (resources, say) fails this call, not the form.
    return base::Fail(CipError(parsed->status).WithKind(sources::kManyFailed));
  }
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const ByteView one = parsed->replies[k];
    // A reply the packet had no room for in full is read alone, as it would be.
    if (one.size() >= 4 && (one[2] == kPartialTransferStatus || one[2] == kReplyTooLargeStatus)) {
      if (auto ok = ReadBatch(ctx, requests, batch.subspan(k, 1), out); !ok) return ok;
      continue;
    }
    out[batch[k]] = ValueOf(ParseCIPReply(one));
  }
  return {};
}

base::Status Client::WriteTag(const base::Context& ctx, std::string_view tag, std::uint16_t type,
                              int count, ByteView data) {
  if (auto ok = CheckCount(count); !ok) return base::Fail(ok.error());
  auto path = EncodeTagPath(tag);
  if (!path) return base::Fail(std::move(path.error()));
  Bytes reply;
  auto parsed =
      Request(ctx, BuildWriteTag(*path, type, static_cast<std::uint16_t>(count), data), reply);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  if (parsed->partial)
    return base::Fail(base::Error(std::string(kPartialTransfer.name), &kPartialTransfer));
  return {};
}

}  // namespace tarveloquin::protocols::abcip
