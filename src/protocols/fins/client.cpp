#include "protocols/fins/client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/tcp.hpp"
#include "sources/answered.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols::fins {
namespace {

base::Status CheckFinsCount(int count) {
  if (count <= 0) return base::Fail("fins: count must be positive");
  if (count > 0xFFFF) return base::Failf("fins: count {} is above 65535", count);
  return {};
}

// A reply whose end code says "done" but whose data is not the size asked for does not read as
// the answer: it proves no more than silence would.
base::Error Unread(base::Error err) { return std::move(err).WithKind(sources::kUnreadAnswer); }

}  // namespace

Config WithDefaults(Config c) {
  if (c.port == 0) c.port = kDefaultPort;
  if (c.srcNode == 0) c.srcNode = 1;
  if (c.timeout <= base::Duration::zero()) c.timeout = std::chrono::seconds(5);
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "udp" : "serial";
  return c;
}

std::uint8_t LastOctet(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return reinterpret_cast<const std::uint8_t*>(&v4.s_addr)[3];
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    return v6.s6_addr[15];
  }
  return 1;
}

base::Status Client::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  return ConnectLocked(ctx);
}

void Client::Close() {
  sources::ExchangeGuard lock(mu_);
  CloseLocked();
}

bool Client::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  if (s_ && s_->EndedWhileIdle()) CloseLocked();
  return udp_.IsOpen() || s_ != nullptr;
}

void Client::SetSidForTest(std::uint8_t sid) {
  sources::ExchangeGuard lock(mu_);
  sid_ = sid;
}

Header Client::HeaderForTest() {
  sources::ExchangeGuard lock(mu_);
  return {.da1 = destNode_, .sa1 = srcNode_, .sid = sid_};
}

void Client::CloseLocked() {
  udp_.Close();
  rd_.reset();
  if (s_) s_->Close();
  s_.reset();
}

base::Status Client::ConnectLocked(const base::Context& ctx) {
  if (udp_.IsOpen() || s_) return {};
  destNode_ = cfg_.destNode;
  if (destNode_ == 0 && !cfg_.host.empty()) destNode_ = LastOctet(cfg_.host);
  srcNode_ = cfg_.srcNode;
  if (cfg_.mode == "tcp") {
    auto stream = linkstream::DialTcp(ctx, cfg_.host, cfg_.port, cfg_.timeout);
    if (!stream) return base::Fail(base::Wrapf(std::move(stream.error()), "fins: tcp connect"));
    s_ = std::move(*stream);
    rd_ = std::make_unique<linkstream::Reader>(*s_);
    if (auto st = HandshakeLocked(ctx); !st) {
      CloseLocked();
      return st;
    }
    return {};
  }
  if (cfg_.mode == "udp") {
    const std::string address = platform::JoinHostPort(cfg_.host, cfg_.port);
    auto socket =
        platform::UdpSocket::Dial(ctx.WithDeadline(base::DeadlineOf(ctx, cfg_.timeout)), address);
    if (!socket) {
      if (base::Is(socket.error(), platform::kNameNotResolved)) {
        return base::Fail(base::Wrapf(std::move(socket.error()), "fins: resolving {}", cfg_.host));
      }
      return base::Fail(base::Wrapf(std::move(socket.error()), "fins: udp connect"));
    }
    udp_ = std::move(*socket);
    return {};
  }
  if (cfg_.mode == "serial") {
    // A bare FINS frame on a serial line is not what a controller's serial port speaks, and one
    // read cannot tell where a response ends.
    return base::Fail("fins: serial FINS is not supported; use omron-hostlink");
  }
  return base::Failf("fins: unknown mode {} (use udp, tcp, serial)", base::Quote(cfg_.mode));
}

base::Result<Bytes> Client::ReadTcpPacket(const base::Context& ctx, std::uint32_t& command) {
  std::array<std::uint8_t, kTcpHeaderSize> header{};
  if (auto st = rd_->ReadFull(ctx, header); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "fins: reading FINS/TCP header"));
  }
  auto head = ParseTcpHeader(header);
  if (!head) return base::Fail(std::move(head.error()));
  Bytes payload(head->payload);
  if (auto st = rd_->ReadFull(ctx, payload); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "fins: reading FINS/TCP payload"));
  }
  command = head->command;
  return payload;
}

base::Status Client::HandshakeLocked(const base::Context& ctx) {
  s_->Begin(ctx, cfg_.timeout);
  if (auto st = s_->Write(ctx, NodeAddressRequest()); !st) {
    return base::Fail(base::Wrapf(std::move(st.error()), "fins: node-address send"));
  }
  std::uint32_t command = 0;
  auto payload = ReadTcpPacket(ctx, command);
  if (!payload) return base::Fail(std::move(payload.error()));
  auto nodes = ParseNodeAddress(command, *payload);
  if (!nodes) return base::Fail(std::move(nodes.error()));
  srcNode_ = nodes->client;
  destNode_ = nodes->server;
  return {};
}

base::Result<Bytes> Client::TcpExchangeLocked(const base::Context& ctx, const Bytes& frame,
                                              const Echo& want) {
  s_->Begin(ctx, cfg_.timeout);
  const auto header = TcpHeader(kTcpFrame, frame.size());
  Bytes packet(header.begin(), header.end());
  packet.insert(packet.end(), frame.begin(), frame.end());
  if (auto st = s_->Write(ctx, packet); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "fins: tcp send"));
  }
  std::uint32_t command = 0;
  auto payload = ReadTcpPacket(ctx, command);
  if (!payload) {
    CloseLocked();
    return payload;
  }
  if (command != kTcpFrame) return base::Failf("fins: unexpected FINS/TCP command 0x{:X}", command);
  if (auto echo = EchoOf(*payload);
      echo && (echo->sid != want.sid || echo->command != want.command)) {
    // An answer to another request: the stream is out of step.
    CloseLocked();
    return base::Fail(
        base::Errorf("fins: response SID {} command {:04X} does not answer SID {} command {:04X}",
                     echo->sid, echo->command, want.sid, want.command)
            .WithKind(linkstream::kOutOfStep));
  }
  return payload;
}

base::Result<Bytes> Client::UdpExchangeLocked(const base::Context& ctx, const Bytes& frame,
                                              const Echo& want) {
  const base::SteadyTime deadline = base::DeadlineOf(ctx, cfg_.timeout);
  if (auto st = udp_.Send(frame); !st) {
    CloseLocked();
    return base::Fail(base::Wrapf(std::move(st.error()), "fins: udp send"));
  }
  Bytes buf(kMaxResponse);
  for (;;) {
    auto n = udp_.Receive(ctx, buf, deadline);
    if (!n) {
      CloseLocked();
      return base::Fail(base::Wrapf(std::move(n.error()), "fins: udp read"));
    }
    Bytes response(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // A late answer to an earlier request, or a stray datagram, is passed over.
    if (auto echo = EchoOf(response);
        echo && (echo->sid != want.sid || echo->command != want.command)) {
      continue;
    }
    return response;
  }
}

base::Result<Bytes> Client::RequestLocked(const base::Context& ctx, std::uint16_t command,
                                          ByteView params) {
  if (auto st = ConnectLocked(ctx); !st) return base::Fail(std::move(st.error()));
  sid_ = static_cast<std::uint8_t>(sid_ + 1);  // 255 wraps to 0
  const Header h{.da1 = destNode_, .sa1 = srcNode_, .sid = sid_};
  const Bytes frame = BuildFins(h, command, params);
  const Echo want{.sid = sid_, .command = command};
  auto response = s_ ? TcpExchangeLocked(ctx, frame, want) : UdpExchangeLocked(ctx, frame, want);
  if (!response) return response;
  auto parsed = ParseResponse(*response);
  if (!parsed) {
    if (command == kMultipleRead && CommandRefused(EndCodeOf(*response).value_or(0))) {
      return base::Fail(parsed.error().WithKind(sources::kManyRefused));
    }
    // A reply cut before its end code says no more of the unit than silence would.
    if (response->size() < kResponseFixed) {
      return base::Fail(parsed.error().WithKind(sources::kUnreadAnswer));
    }
    return base::Fail(std::move(parsed.error()));
  }
  return Bytes(parsed->begin(), parsed->end());
}

base::Result<std::vector<std::uint16_t>> Client::ReadMultiple(const base::Context& ctx,
                                                              std::span<const Address> items) {
  if (items.empty() || items.size() > static_cast<std::size_t>(kMaxMultipleItems)) {
    return base::Failf("fins: a multiple read carries 1-{} items, not {}", kMaxMultipleItems,
                       items.size());
  }
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto data = RequestLocked(ctx, kMultipleRead, MultipleReadParams(items));
  if (!data) return base::Fail(std::move(data.error()));
  // Data that does not match the items asked spoils this request, not the form.
  auto words = ParseMultipleRead(items, *data);
  if (!words) return base::Fail(words.error().WithKind(sources::kManyFailed));
  return words;
}

base::Result<std::string> Client::ReadStatus(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto data = RequestLocked(ctx, kControllerStatusRead, {});
  if (!data) return base::Fail(std::move(data.error()));
  if (data->size() < 2) {
    return base::Fail(Unread(
        base::Errorf("fins: the controller status holds {} bytes, 2 at least", data->size())));
  }
  // The status byte carries the battery and flash memory bits as well.
  const std::uint8_t run = (*data)[0] & 0x81;
  const std::string_view status = run == 0x01 ? "running" : run == 0x80 ? "standby" : "stopped";
  const std::string_view mode = (*data)[1] == 0x04   ? "run"
                                : (*data)[1] == 0x02 ? "monitor"
                                                     : "program";
  return fmt::format("{}, {} mode", status, mode);
}

base::Result<Bytes> Client::ReadWords(const base::Context& ctx, const Address& a, int count) {
  if (a.IsBit()) return base::Failf("fins: {} is a bit address; use ReadBits", a.area);
  if (auto st = CheckFinsCount(count); !st) return base::Fail(std::move(st.error()));
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto data = RequestLocked(ctx, kMemoryRead, MemoryParams(a, static_cast<std::uint16_t>(count)));
  if (!data) return data;
  if (data->size() != 2 * static_cast<std::size_t>(count)) {
    return base::Fail(Unread(
        base::Errorf("fins: response holds {} bytes, {} asked for", data->size(), 2 * count)));
  }
  return data;
}

base::Status Client::WriteWords(const base::Context& ctx, const Address& a, int count,
                                ByteView data) {
  if (a.IsBit()) return base::Failf("fins: {} is a bit address; use WriteBits", a.area);
  if (auto st = CheckFinsCount(count); !st) return st;
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto done =
      RequestLocked(ctx, kMemoryWrite, MemoryParams(a, static_cast<std::uint16_t>(count), data));
  if (!done) return base::Fail(std::move(done.error()));
  return {};
}

base::Result<std::vector<bool>> Client::ReadBits(const base::Context& ctx, const Address& a,
                                                 int count) {
  if (!a.IsBit()) return base::Failf("fins: {} is a word address; use ReadWords", a.area);
  if (auto st = CheckFinsCount(count); !st) return base::Fail(std::move(st.error()));
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto data = RequestLocked(ctx, kMemoryRead, MemoryParams(a, static_cast<std::uint16_t>(count)));
  if (!data) return base::Fail(std::move(data.error()));
  if (data->size() < static_cast<std::size_t>(count)) {
    return base::Fail(Unread(base::Error("fins: short bit data")));
  }
  std::vector<bool> bits(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (*data)[i] != 0;
  return bits;
}

base::Status Client::WriteBits(const base::Context& ctx, const Address& a,
                               const std::vector<bool>& bits) {
  if (!a.IsBit()) return base::Failf("fins: {} is a word address; use WriteWords", a.area);
  if (bits.empty()) return base::Fail("fins: no bits to write");
  if (auto st = CheckFinsCount(static_cast<int>(std::min<std::size_t>(bits.size(), 0x10000)));
      !st) {
    return st;
  }
  Bytes data;
  data.reserve(bits.size());
  for (bool on : bits) data.push_back(on ? 1 : 0);
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "fins", "the link"));
  auto done = RequestLocked(ctx, kMemoryWrite,
                            MemoryParams(a, static_cast<std::uint16_t>(bits.size()), data));
  if (!done) return base::Fail(std::move(done.error()));
  return {};
}

}  // namespace tarveloquin::protocols::fins
