#include "protocols/isotcp/isotcp.hpp"

#include <algorithm>
#include <chrono>

namespace tarveloquin::protocols::isotcp {

std::string DialAddress(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Bytes ConnectRequest(std::uint16_t localTsap, std::uint16_t remoteTsap) {
  return {0x03,
          0x00,
          0x00,
          0x16,
          0x11,
          0xE0,
          0x00,
          0x00,
          0x00,
          0x01,
          0x00,
          0xC0,
          0x01,
          0x0A,
          0xC1,
          0x02,
          static_cast<std::uint8_t>(localTsap >> 8),
          static_cast<std::uint8_t>(localTsap),
          0xC2,
          0x02,
          static_cast<std::uint8_t>(remoteTsap >> 8),
          static_cast<std::uint8_t>(remoteTsap)};
}

Bytes DataPacket(std::span<const std::uint8_t> message) {
  const std::size_t total = message.size() + kTpktHeaderSize + kDataHeaderSize;
  Bytes out(total);
  out[0] = 0x03;
  out[2] = static_cast<std::uint8_t>(total >> 8);
  out[3] = static_cast<std::uint8_t>(total);
  out[4] = 0x02;
  out[5] = 0xF0;
  out[6] = 0x80;
  std::copy(message.begin(), message.end(), out.begin() + kTpktHeaderSize + kDataHeaderSize);
  return out;
}

base::Result<std::size_t> BodyLength(const Variant& v, std::span<const std::uint8_t> header,
                                     std::size_t maxBody) {
  if (header.size() < kTpktHeaderSize)
    return base::Failf("{}: bad TPKT length {}", v.prefix, header.size());
  if (header[0] != 3) return base::Failf("{}: bad TPKT version {}", v.prefix, header[0]);
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  if (length < kTpktHeaderSize || length - kTpktHeaderSize > maxBody) {
    return base::Failf("{}: bad TPKT length {}", v.prefix, length);
  }
  return length - kTpktHeaderSize;
}

bool IsConfirm(std::span<const std::uint8_t> body) { return body.size() >= 2 && body[1] == 0xD0; }

base::Result<std::span<const std::uint8_t>> DataOf(const Variant& v,
                                                   std::span<const std::uint8_t> body) {
  if (body.size() < kDataHeaderSize || body[1] != 0xF0) {
    return base::Failf("{}: expected COTP DT TPDU", v.prefix);
  }
  return body.subspan(kDataHeaderSize);
}

base::SteadyTime DeadlineOf(const base::Context& ctx, base::Duration timeout) {
  base::SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  if (auto own = ctx.Deadline()) deadline = std::min(deadline, *own);
  return deadline;
}

base::Result<platform::TcpConn> Connect(const base::Context& ctx, const Variant& v,
                                        const Endpoint& endpoint) {
  const std::string address = DialAddress(endpoint.host, endpoint.port);
  const base::SteadyTime deadline = DeadlineOf(ctx, endpoint.timeout);
  auto dialled = platform::TcpConn::Dial(ctx.WithDeadline(deadline), endpoint.host, endpoint.port,
                                         endpoint.timeout);
  if (!dialled)
    return base::Fail(
        base::Wrapf(std::move(dialled.error()), "{}: connecting to {}", v.prefix, address));
  platform::TcpConn conn = std::move(*dialled);
  (void)conn.SetNoDelay(true);
  const Bytes cr = ConnectRequest(endpoint.localTsap, endpoint.remoteTsap);
  if (auto sent = conn.Write(ctx, cr, deadline); !sent) {
    conn.Close();
    return base::Fail(base::Wrapf(std::move(sent.error()), "{}: {}", v.prefix, v.crFailed));
  }
  // A confirm carries a few parameters; nothing longer is read.
  auto body = RecvTPKT(ctx, conn, v, deadline, 256);
  if (!body) {
    conn.Close();
    return base::Fail(std::move(body.error()));
  }
  if (!IsConfirm(*body)) {
    conn.Close();
    return base::Failf("{}: {}", v.prefix, v.refused);
  }
  return conn;
}

base::Status Send(const base::Context& ctx, platform::TcpConn& conn,
                  std::span<const std::uint8_t> message, base::SteadyTime deadline) {
  if (message.size() > kMaxBody - kDataHeaderSize) {
    return base::Failf("message of {} bytes does not fit one TPKT", message.size());
  }
  return conn.Write(ctx, DataPacket(message), deadline);
}

base::Result<Bytes> RecvTPKT(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                             base::SteadyTime deadline, std::size_t maxBody) {
  std::uint8_t header[kTpktHeaderSize];
  if (auto got = conn.ReadFull(ctx, header, deadline); !got) {
    return base::Fail(base::Wrapf(std::move(got.error()), "{}: reading TPKT header", v.prefix));
  }
  auto length = BodyLength(v, header, maxBody);
  if (!length) return base::Fail(std::move(length.error()));
  Bytes body(*length);
  if (!body.empty()) {
    if (auto got = conn.ReadFull(ctx, body, deadline); !got) {
      return base::Fail(base::Wrapf(std::move(got.error()), "{}: reading TPKT body", v.prefix));
    }
  }
  return body;
}

base::Result<Bytes> RecvData(const base::Context& ctx, platform::TcpConn& conn, const Variant& v,
                             base::SteadyTime deadline, std::size_t maxBody) {
  auto body = RecvTPKT(ctx, conn, v, deadline, maxBody + kDataHeaderSize);
  if (!body) return base::Fail(std::move(body.error()));
  auto data = DataOf(v, *body);
  if (!data) return base::Fail(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

}  // namespace tarveloquin::protocols::isotcp
