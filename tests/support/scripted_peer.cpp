#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <condition_variable>

namespace tarveloquin::testing {
namespace {

base::SteadyTime In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::uint16_t PortOfLocal(std::string_view local) {
  std::uint16_t port = 0;
  const std::string_view digits = local.substr(local.rfind(':') + 1);
  std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return port;
}

}  // namespace

std::optional<PeerBytes> PeerSession::Read(std::size_t n, std::chrono::milliseconds wait) {
  PeerBytes buf(n);
  if (n == 0) return buf;
  if (idle_ > std::chrono::milliseconds::zero()) wait = std::min(wait, idle_);
  if (!conn_.ReadFull(ctx_, buf, In(wait))) return std::nullopt;
  return buf;
}

std::optional<PeerBytes> PeerSession::ReadTpkt(std::chrono::milliseconds wait) {
  auto header = Read(4, wait);
  if (!header) return std::nullopt;
  const std::size_t length = (std::size_t{(*header)[2]} << 8) | (*header)[3];
  if (length < 4) return header;
  auto body = Read(length - 4, wait);
  if (!body) return std::nullopt;
  header->insert(header->end(), body->begin(), body->end());
  return header;
}

bool PeerSession::Send(std::span<const std::uint8_t> bytes) {
  return conn_.IsOpen() && conn_.Write(ctx_, bytes, In(std::chrono::seconds(5))).has_value();
}

bool PeerSession::SendSplit(std::span<const std::uint8_t> bytes, int pieces,
                            std::chrono::milliseconds gap) {
  const std::size_t step = std::max<std::size_t>(1, bytes.size() / std::max(1, pieces));
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    if (at > 0) Silence(gap);
    if (!Send(bytes.subspan(at, std::min(step, bytes.size() - at)))) return false;
  }
  return true;
}

bool PeerSession::Trickle(std::span<const std::uint8_t> bytes, std::chrono::milliseconds gap) {
  return SendSplit(bytes, static_cast<int>(bytes.size()), gap);
}

void PeerSession::Silence(std::chrono::milliseconds d) {
  const base::SteadyTime until = In(d);
  while (!ctx_.Done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<base::Duration>(std::chrono::milliseconds(5),
                                                         until - std::chrono::steady_clock::now()));
  }
}

void PeerSession::SendCut(std::span<const std::uint8_t> bytes, std::size_t keep) {
  Send(bytes.first(std::min(keep, bytes.size())));
  conn_.Close();
}

ScriptedPeer::ScriptedPeer(Script script) : script_(std::move(script)) {
  auto listening = platform::TcpListener::Listen("127.0.0.1:0");
  if (!listening) {
    ADD_FAILURE() << "scripted peer: " << listening.error().Message();
    return;
  }
  listener_ = std::move(*listening);
  port_ = PortOfLocal(listener_.LocalAddress());
  thread_ = std::thread([this] { Run(); });
}

ScriptedPeer::~ScriptedPeer() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  listener_.Close();
}

void ScriptedPeer::Run() {
  const base::Context ctx = stop_.Get();
  while (!ctx.Done()) {
    auto accepted = listener_.Accept(ctx);
    if (!accepted) return;
    accepted_.fetch_add(1);
    PeerSession session(std::move(*accepted), ctx, std::chrono::milliseconds(idleMs_.load()));
    script_(session);
    session.Close();
  }
}

ScriptedUdpPeer::ScriptedUdpPeer(Script script, std::chrono::milliseconds delay)
    : script_(std::move(script)), delay_(delay) {
  auto bound = platform::UdpSocket::Listen(stop_.Get(), "127.0.0.1:0");
  if (!bound) {
    ADD_FAILURE() << "scripted UDP peer: " << bound.error().Message();
    return;
  }
  socket_ = std::move(*bound);
  port_ = PortOfLocal(socket_.LocalAddress());
  thread_ = std::thread([this] { Run(); });
}

ScriptedUdpPeer::~ScriptedUdpPeer() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
  socket_.Close();
}

void ScriptedUdpPeer::Run() {
  const base::Context& ctx = stop_.Get();
  PeerBytes buf(65536);
  while (!ctx.Done()) {
    platform::UdpPeer from;
    auto got = socket_.ReceiveFrom(ctx, buf, In(std::chrono::seconds(3600)), from);
    if (!got) {
      if (ctx.Done()) return;
      continue;
    }
    received_.fetch_add(1);
    for (const PeerBytes& reply :
         script_(PeerBytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got)))) {
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      (void)socket_.SendTo(reply, from);
    }
  }
}

}  // namespace tarveloquin::testing
