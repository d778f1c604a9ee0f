#include "protocols/enip/enip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/host.hpp"

namespace tarveloquin::protocols::enip {
namespace {

void PutLE(Bytes& out, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t GetLE(ByteView in, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | in[at + i];
  return value;
}

// A RegisterSession reply carries 4 bytes of data; nothing much longer is read.
constexpr std::size_t kMaxRegisterBody = 64;

}  // namespace

Bytes EncodeHeader(const Header& h) {
  Bytes out(kHeaderSize);
  PutLE(out, 0, h.command, 2);
  PutLE(out, 2, h.length, 2);
  PutLE(out, 4, h.session, 4);
  PutLE(out, 8, h.status, 4);
  PutLE(out, 12, h.context, 8);
  PutLE(out, 20, h.options, 4);
  return out;
}

Header DecodeHeader(ByteView bytes) {
  return {.command = static_cast<std::uint16_t>(GetLE(bytes, 0, 2)),
          .length = static_cast<std::uint16_t>(GetLE(bytes, 2, 2)),
          .session = static_cast<std::uint32_t>(GetLE(bytes, 4, 4)),
          .status = static_cast<std::uint32_t>(GetLE(bytes, 8, 4)),
          .context = GetLE(bytes, 12, 8),
          .options = static_cast<std::uint32_t>(GetLE(bytes, 20, 4))};
}

Bytes RegisterSessionRequest() {
  Bytes out = EncodeHeader({.command = kRegisterSession, .length = 4});
  out.insert(out.end(), {0x01, 0x00, 0x00, 0x00});
  return out;
}

Bytes UnRegisterSessionRequest(std::uint32_t session) {
  return EncodeHeader({.command = kUnRegisterSession, .session = session});
}

Bytes SendRRDataFrame(std::uint32_t session, std::uint64_t context, ByteView cip) {
  Bytes out = EncodeHeader({.command = kSendRRData,
                            .length = static_cast<std::uint16_t>(kRRDataSize + cip.size()),
                            .session = session,
                            .context = context});
  out.resize(kHeaderSize + kRRDataSize);
  const std::size_t d = kHeaderSize;
  PutLE(out, d + 4, 5, 2);  // time-out
  PutLE(out, d + 6, 2, 2);  // item count
  PutLE(out, d + 8, kNullAddressItem, 2);
  PutLE(out, d + 12, kUnconnectedDataItem, 2);
  PutLE(out, d + 14, cip.size(), 2);
  out.insert(out.end(), cip.begin(), cip.end());
  return out;
}

base::Result<ByteView> UnwrapSendRRData(const Variant& v, ByteView body) {
  if (body.size() < 8) return base::Failf("{}: SendRRData body too short", v.prefix);
  if (v.checksItemCount) {
    const auto count = GetLE(body, 6, 2);
    if (count != 2) return base::Failf("{}: expected 2 CPF items, got {}", v.prefix, count);
  }
  std::size_t at = 8;
  std::optional<ByteView> data;
  for (int item = 0; item < 2; ++item) {
    if (body.size() - at < 4) return base::Failf("{}: truncated CPF item", v.prefix);
    const auto type = GetLE(body, at, 2);
    const std::size_t length = GetLE(body, at + 2, 2);
    at += 4;
    if (length > body.size() - at) return base::Failf("{}: CPF item overruns packet", v.prefix);
    if (type == kUnconnectedDataItem) data = body.subspan(at, length);
    at += length;
  }
  if (!data) return base::Failf("{}: {}", v.prefix, v.noDataItem);
  return *data;
}

base::Result<Message> RecvEncap(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                                base::SteadyTime deadline, std::size_t maxBody) {
  std::uint8_t header[kHeaderSize];
  if (auto got = conn.ReadFull(ctx, header, deadline); !got) {
    return base::Fail(
        base::Wrapf(std::move(got.error()), "{}: reading encapsulation header", v.prefix));
  }
  Message m{.header = DecodeHeader(header)};
  if (m.header.length > maxBody) {
    return base::Failf("{}: encapsulation length {} is more than the reply can hold ({})", v.prefix,
                       m.header.length, maxBody);
  }
  m.body.resize(m.header.length);
  if (!m.body.empty()) {
    if (auto got = conn.ReadFull(ctx, m.body, deadline); !got) {
      return base::Fail(
          base::Wrapf(std::move(got.error()), "{}: reading encapsulation body", v.prefix));
    }
  }
  return m;
}

base::Status Connect(const base::Context& ctx, const Variant& v, const Endpoint& endpoint,
                     Session& s) {
  if (s.conn.IsOpen()) return {};
  s.handle = 0;
  const base::SteadyTime deadline = base::DeadlineOf(ctx, endpoint.timeout);
  auto dialled = platform::TcpConn::Dial(ctx.WithDeadline(deadline), endpoint.host, endpoint.port,
                                         endpoint.timeout);
  if (!dialled) {
    const std::string named = v.namesDialledAddress
                                  ? platform::JoinHostPort(endpoint.host, endpoint.port)
                                  : endpoint.host;
    return base::Fail(
        base::Wrapf(std::move(dialled.error()), "{}: connecting to {}", v.prefix, named));
  }
  s.conn = std::move(*dialled);
  (void)s.conn.SetNoDelay(true);
  auto fail = [&s](base::Error err) {
    s.conn.Close();
    s.handle = 0;
    return base::Fail(std::move(err));
  };
  if (auto sent = s.conn.Write(ctx, RegisterSessionRequest(), deadline); !sent) {
    return fail(base::Wrapf(std::move(sent.error()), "{}: {}", v.prefix, v.registerSend));
  }
  auto reply = RecvEncap(ctx, s.conn, v, deadline, kMaxRegisterBody);
  if (!reply) return fail(std::move(reply.error()));
  if (reply->header.status != 0 || reply->header.session == 0) {
    return fail(base::Errorf("{}: RegisterSession failed (status 0x{:08X})", v.prefix,
                             reply->header.status));
  }
  s.handle = reply->header.session;
  return {};
}

base::Result<Bytes> Exchange(const base::Context& ctx, const Variant& v, const Endpoint& endpoint,
                             Session& s, ByteView cip, std::size_t maxReplyBody) {
  // The header's length field is 16 bits: a longer request would go out cut.
  constexpr std::size_t kMaxRequest = 0xFFFF - kRRDataSize;
  if (cip.size() > kMaxRequest) {
    return base::Failf("{}: a request of {} bytes is more than one SendRRData carries ({})",
                       v.prefix, cip.size(), kMaxRequest);
  }
  if (auto connected = Connect(ctx, v, endpoint, s); !connected)
    return base::Fail(std::move(connected.error()));
  std::uint64_t context = 0;
  if (v.countsContext) context = ++s.context;
  const base::SteadyTime deadline = base::DeadlineOf(ctx, endpoint.timeout);
  auto drop = [&s](base::Error err) {
    s.conn.Close();
    s.handle = 0;
    return base::Fail(std::move(err));
  };
  if (auto sent = s.conn.Write(ctx, SendRRDataFrame(s.handle, context, cip), deadline); !sent) {
    return drop(base::Wrapf(std::move(sent.error()), "{}: send", v.prefix));
  }
  auto reply = RecvEncap(ctx, s.conn, v, deadline, maxReplyBody);
  if (!reply) return drop(std::move(reply.error()));
  // Another request's answer, or a frame nobody asked for, leaves the stream out of step.
  const Header& h = reply->header;
  if (h.command != kSendRRData || h.session != s.handle || h.context != context) {
    return drop(base::Errorf(
        "{}: reply (command 0x{:04X}, session 0x{:08X}, sender context {}) does not match the "
        "request (command 0x{:04X}, session 0x{:08X}, sender context {})",
        v.prefix, h.command, h.session, h.context, kSendRRData, s.handle, context));
  }
  if (h.status != 0) return base::Failf("{}: encapsulation status 0x{:08X}", v.prefix, h.status);
  auto data = UnwrapSendRRData(v, reply->body);
  if (!data) return base::Fail(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

void Close(const Endpoint& endpoint, Session& s) {
  if (s.conn.IsOpen() && s.handle != 0) {
    const base::SteadyTime deadline = std::chrono::steady_clock::now() + endpoint.timeout;
    (void)s.conn.Write(base::Context(), UnRegisterSessionRequest(s.handle), deadline);
  }
  s.conn.Close();
  s.handle = 0;
}

}  // namespace tarveloquin::protocols::enip
