#include "protocols/isotcp/isotcp.hpp"

#include <algorithm>
#include <chrono>

#include "platform/host.hpp"

namespace tarveloquin::protocols::isotcp {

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
  if (length < kTpktHeaderSize) return base::Failf("{}: bad TPKT length {}", v.prefix, length);
  if (length - kTpktHeaderSize > maxBody) {
    // A well-formed reply, only longer than the request can be answered with.
    return base::Failf("{}: TPKT length {} is more than the reply can hold ({})", v.prefix, length,
                       maxBody + kTpktHeaderSize);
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

base::Result<platform::TcpConn> Connect(const base::Context& ctx, const Variant& v,
                                        const Endpoint& endpoint) {
  const std::string address = platform::JoinHostPort(endpoint.host, endpoint.port);
  const base::SteadyTime deadline = base::DeadlineOf(ctx, endpoint.timeout);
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
                             base::SteadyTime deadline, std::size_t maxBody, bool* quiet) {
  std::uint8_t header[kTpktHeaderSize];
  if (quiet != nullptr) *quiet = false;
  std::size_t came = 0;
  if (auto got = conn.ReadFull(ctx, header, deadline, &came); !got) {
    // A time-out before one byte came leaves the stream in step.
    if (quiet != nullptr) *quiet = came == 0 && base::IsTimeout(got.error());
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
                             base::SteadyTime deadline, std::size_t maxBody, bool* quiet) {
  auto body = RecvTPKT(ctx, conn, v, deadline, maxBody + kDataHeaderSize, quiet);
  if (!body) return base::Fail(std::move(body.error()));
  auto data = DataOf(v, *body);
  if (!data) return base::Fail(std::move(data.error()));
  return Bytes(data->begin(), data->end());
}

base::Result<Bytes> SelectorConnectRequest(std::span<const std::uint8_t> calling,
                                           std::span<const std::uint8_t> called) {
  // LI counts the TPDU after itself: 6 fixed bytes, 3 of the TPDU size and 2 per selector.
  const std::size_t li = 6 + 3 + 2 + calling.size() + 2 + called.size();
  if (li > 254) {
    return base::Failf("cotp: selectors of {} and {} bytes do not fit a connection request",
                       calling.size(), called.size());
  }
  Bytes out{0x03, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(li), 0xE0, 0x00, 0x00, 0x00, 0x01,
            0x00, 0xC0, 0x01, 0x0A};
  out.push_back(0xC1);
  out.push_back(static_cast<std::uint8_t>(calling.size()));
  out.insert(out.end(), calling.begin(), calling.end());
  out.push_back(0xC2);
  out.push_back(static_cast<std::uint8_t>(called.size()));
  out.insert(out.end(), called.begin(), called.end());
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

std::vector<Bytes> SegmentPackets(std::span<const std::uint8_t> message) {
  std::vector<Bytes> packets;
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMmsSegment, message.size() - done);
    Bytes p = DataPacket(message.subspan(done, n));
    done += n;
    if (done < message.size()) p[6] = 0x00;
    packets.push_back(std::move(p));
  } while (done < message.size());
  return packets;
}

base::Status SendSegmented(const base::Context& ctx, platform::TcpConn& conn,
                           std::span<const std::uint8_t> message, base::SteadyTime deadline) {
  for (const Bytes& p : SegmentPackets(message)) {
    if (auto sent = conn.Write(ctx, p, deadline); !sent) return sent;
  }
  return {};
}

base::Status BufferedReader::ReadFull(const base::Context& ctx, std::span<std::uint8_t> out,
                                      base::SteadyTime deadline) {
  std::size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      // A large remainder goes straight to its destination; a small one fills the buffer.
      if (out.size() - done >= sizeof(buf_))
        return conn_->ReadFull(ctx, out.subspan(done), deadline);
      auto got = conn_->Read(ctx, std::span<std::uint8_t>(buf_, sizeof(buf_)), deadline);
      if (!got) return base::Fail(std::move(got.error()));
      start_ = 0;
      end_ = *got;
      received_ += *got;
    }
    const std::size_t n = std::min(end_ - start_, out.size() - done);
    std::copy(buf_ + start_, buf_ + start_ + n, out.begin() + static_cast<std::ptrdiff_t>(done));
    start_ += n;
    done += n;
  }
  return {};
}

base::Result<Bytes> ReadTpktPayload(const base::Context& ctx, BufferedReader& rd,
                                    base::SteadyTime deadline) {
  std::uint8_t header[kTpktHeaderSize];
  if (auto got = rd.ReadFull(ctx, header, deadline); !got) return base::Fail(got.error());
  if (header[0] != 3) return base::Failf("tpkt: version {}", header[0]);
  const std::size_t length = (std::size_t{header[2]} << 8) | header[3];
  if (length < kTpktHeaderSize) return base::Failf("tpkt: length {}", length);
  Bytes body(length - kTpktHeaderSize);
  if (!body.empty()) {
    if (auto got = rd.ReadFull(ctx, body, deadline); !got) return base::Fail(got.error());
  }
  return body;
}

base::Result<bool> TsduJoiner::Add(std::span<const std::uint8_t> payload) {
  if (payload.size() < 3) return base::Fail("cotp: short TPDU");
  if (payload[1] != 0xF0) {
    if (payload[1] == 0x70) return base::Fail("cotp: the peer rejected the TPDU");
    return base::Failf("cotp: expected data, got TPDU 0x{:02X}", payload[1]);
  }
  const std::size_t li = payload[0];
  if (payload.size() < li + 1) return base::Fail("cotp: bad length indicator");
  const auto data = payload.subspan(li + 1);
  if (data.size() > max_ - std::min(max_, message_.size())) {
    return base::Failf("cotp: message longer than {} bytes", max_);
  }
  message_.insert(message_.end(), data.begin(), data.end());
  return (payload[2] & 0x80) != 0;
}

base::Result<Bytes> RecvTsdu(const base::Context& ctx, BufferedReader& rd,
                             base::SteadyTime deadline, std::size_t maxMessage) {
  TsduJoiner joiner(maxMessage);
  for (;;) {
    auto payload = ReadTpktPayload(ctx, rd, deadline);
    if (!payload) return base::Fail(std::move(payload.error()));
    auto done = joiner.Add(*payload);
    if (!done) return base::Fail(std::move(done.error()));
    if (*done) return joiner.Take();
  }
}

}  // namespace tarveloquin::protocols::isotcp
