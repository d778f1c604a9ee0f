#include "protocols/abcip/client.hpp"

#include <chrono>

#include "protocols/abcip/frames.hpp"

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

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = enip::kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(3);
  return c;
}

Client::Client(Config config)
    : cfg_(WithDefaults(std::move(config))),
      link_(enip::kLogix, {.host = cfg_.host, .port = cfg_.port, .timeout = cfg_.timeout}) {}

base::Result<CipReply> Client::Request(const base::Context& ctx, ByteView request, Bytes& reply) {
  sources::ExchangeGuard lock(link_.Lock(), ctx);
  if (!lock.Held()) return base::Fail(link_.StoppedWaiting(ctx));
  auto got = link_.ExchangeLocked(ctx, UnconnectedSend(request, cfg_.slot), kMaxReplyBody);
  if (!got) return base::Fail(std::move(got.error()));
  reply = std::move(*got);
  return ParseCIPReply(reply);
}

base::Result<TagValue> Client::ReadTag(const base::Context& ctx, std::string_view tag, int count) {
  if (auto ok = CheckCount(count); !ok) return base::Fail(ok.error());
  auto path = EncodeTagPath(tag);
  if (!path) return base::Fail(std::move(path.error()));
  Bytes reply;
  auto parsed = Request(ctx, BuildReadTag(*path, static_cast<std::uint16_t>(count)), reply);
  if (!parsed) return base::Fail(std::move(parsed.error()));
  // A partial transfer is a read of what came.
  if (parsed->data.size() < 2) return base::Fail("controllogix: read reply missing type code");
  return TagValue{.type = static_cast<std::uint16_t>(parsed->data[0] | (parsed->data[1] << 8)),
                  .bytes = Bytes(parsed->data.begin() + 2, parsed->data.end())};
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
