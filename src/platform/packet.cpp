#include "platform/packet.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tarveloquin::platform {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;

Result<PacketSocket> PacketSocket::Open(std::string_view name) {
  std::string ifname(name);
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) {
    return Fail(base::Errorf("no such network interface {}", ifname));
  }
  // Protocol 0 receives nothing until the bind below names the interface, so no frame of
  // another interface is queued meanwhile.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    const int e = errno;
    if (e == EPERM || e == EACCES) {
      return Fail(Error("raw Ethernet needs the CAP_NET_RAW capability", &kNeedsRawCapability));
    }
    return Fail(base::ErrnoError("raw socket", e));
  }
  PacketSocket s;
  s.fd_ = WaitableFd(fd, ifname);
  s.ifindex_ = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (s.ifindex_ == 0) return Fail(base::Errorf("no such network interface {}", ifname));
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.c_str(), ifname.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &req) != 0) {
    const int e = errno;
    return Fail(base::ErrnoError(fmt::format("hardware address of {}", ifname), e));
  }
  std::memcpy(s.mac_.data(), req.ifr_hwaddr.sa_data, s.mac_.size());
  int on = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) != 0) {
    const int e = errno;
    return Fail(base::ErrnoError("setsockopt PACKET_AUXDATA", e));
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = s.ifindex_;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) != 0) {
    const int e = errno;
    return Fail(base::ErrnoError(fmt::format("bind to {}", ifname), e));
  }
  if (auto opened = s.fd_.OpenWaiter(); !opened) return Fail(opened.error());
  return s;
}

Status PacketSocket::Send(std::span<const std::uint8_t> frame) {
  if (!fd_.IsOpen()) return Fail("raw socket is closed");
  std::array<std::uint8_t, kMinFrame> padded{};
  std::span<const std::uint8_t> out = frame;
  if (frame.size() < kMinFrame) {
    std::copy(frame.begin(), frame.end(), padded.begin());
    out = padded;
  }
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = ifindex_;
  to.sll_halen = 6;
  if (frame.size() >= 6) std::memcpy(to.sll_addr, frame.data(), 6);
  for (;;) {
    ssize_t n = ::sendto(fd_.Fd(), out.data(), out.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n >= 0) return {};
    const int e = errno;
    if (e == EINTR) continue;
    return Fail(base::ErrnoError(fmt::format("send on {}", fd_.Name()), e));
  }
}

Result<std::size_t> PacketSocket::Receive(const base::Context& ctx, std::span<std::uint8_t> buf,
                                          base::SteadyTime deadline) {
  if (!fd_.IsOpen()) return Fail("raw socket is closed");
  for (;;) {
    if (auto ready = fd_.WaitReadable(ctx, deadline); !ready) return Fail(ready.error());
    sockaddr_ll from{};
    iovec iov{buf.data(), buf.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(tpacket_auxdata))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_.Fd(), &msg, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      return Fail(base::ErrnoError(fmt::format("read {}", fd_.Name()), e));
    }
    // What this host sent on the interface comes back as a copy: never the wire's answer.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    std::size_t size = std::min(static_cast<std::size_t>(n), buf.size());
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA) continue;
      tpacket_auxdata aux{};
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if ((aux.tp_status & TP_STATUS_VLAN_VALID) == 0 || size < 12) continue;
      const std::uint16_t tpid =
          (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) != 0 ? aux.tp_vlan_tpid : 0x8100;
      // The kernel took the tag off: put it back behind the source address.
      const std::size_t kept = std::min(size + 4, buf.size());
      if (kept > 16) std::memmove(buf.data() + 16, buf.data() + 12, kept - 16);
      const std::uint8_t tag[4] = {static_cast<std::uint8_t>(tpid >> 8),
                                   static_cast<std::uint8_t>(tpid),
                                   static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8),
                                   static_cast<std::uint8_t>(aux.tp_vlan_tci)};
      std::memcpy(buf.data() + 12, tag, std::min<std::size_t>(4, kept - 12));
      size = kept;
    }
    return size;
  }
}

}  // namespace tarveloquin::platform
