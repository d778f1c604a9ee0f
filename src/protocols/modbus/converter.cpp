#include "protocols/modbus/converter.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "platform/tcp.hpp"
#include "project/converter_rules.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kIdleLimit = 300s;
constexpr base::Duration kWriteLimit = 10s;
constexpr auto kPollSlice = 200ms;  // how often a wait looks at the clock
constexpr std::size_t kMaxFrame = 260;
constexpr std::size_t kMaxPdu = 253;
constexpr base::Duration kTurnaround = 100ms;  // slaves' time to act on a broadcast
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kPathUnavailable = 0x0A;
constexpr std::uint8_t kTargetFailed = 0x0B;

base::Result<MbapRequest> CheckHeader(ByteView header) {
  const auto protocol = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
  const auto length = static_cast<std::uint16_t>(header[4] << 8 | header[5]);
  if (protocol != 0) return base::Failf("protocol id {} is not Modbus", protocol);
  if (length < 2 || length > 254) return base::Failf("length field {} is out of range", length);
  MbapRequest req;
  req.transaction = static_cast<std::uint16_t>(header[0] << 8 | header[1]);
  req.unit = header[6];
  req.pdu.resize(length - 1u);
  return req;
}

// The time a broadcast of `pduSize` bytes takes on the line, and the turnaround after it.
base::Duration BroadcastWait(const project::Converter& cfg, std::size_t pduSize) {
  // The 3.5-character silence gives the time of one character at the line's settings.
  const auto character = SilentInterval(static_cast<int>(cfg.baud), static_cast<int>(cfg.dataBits),
                                        static_cast<int>(cfg.stopBits), cfg.parity) *
                         2 / 7;
  // RTU: address, PDU, CRC. ASCII: ':', two hex digits per byte of address, PDU and LRC, CR LF.
  const std::size_t chars = cfg.framing == kProtocolASCII ? 2 * (pduSize + 2) + 3 : pduSize + 3;
  return std::chrono::ceil<std::chrono::milliseconds>(character *
                                                      static_cast<std::int64_t>(chars)) +
         kTurnaround;
}

Bytes ExceptionPdu(std::uint8_t function, std::uint8_t code) {
  return {static_cast<std::uint8_t>(function | 0x80), code};
}

}  // namespace

base::Result<MbapRequest> ReadMBAP(const ReadFullFn& read) {
  std::array<std::uint8_t, 7> header{};
  if (auto st = read(header); !st) return std::unexpected(st.error());
  auto req = CheckHeader(header);
  if (!req) return req;
  if (auto st = read(req->pdu); !st) return std::unexpected(st.error());
  return req;
}

base::Result<MbapRequest> ParseMBAP(ByteView datagram) {
  if (datagram.size() < 8) return base::Failf("short frame: {} bytes", datagram.size());
  auto req = CheckHeader(datagram.first(7));
  if (!req) return req;
  const std::size_t want = req->pdu.size() + 7;
  if (datagram.size() < want) {
    return base::Failf("frame says {} bytes, {} arrived", want, datagram.size());
  }
  std::copy_n(datagram.begin() + 7, req->pdu.size(), req->pdu.begin());
  return req;
}

std::uint8_t GatewayException(const Error& err) {
  switch (err.kind) {
    case ErrorKind::kException:
      return err.exception != 0 ? err.exception : kTargetFailed;
    case ErrorKind::kPort:
    case ErrorKind::kClosed:
    case ErrorKind::kRefused:
    case ErrorKind::kUnreachable:
      return kPathUnavailable;
    default:
      return kTargetFailed;
  }
}

bool ForwardedWhenReadOnly(ByteView pdu) {
  if (pdu.empty()) return false;
  switch (pdu[0]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 7:
    case 11:
    case 12:
    case 17:
    case 20:
    case 24:
      return true;
    case 43:  // only the device identification of the encapsulated interface
      return pdu.size() >= 2 && pdu[1] == 14;
    default:
      return false;
  }
}

struct Converter::Connection {
  int fd = -1;
  std::atomic<bool> done{false};
  std::optional<base::Task> task;
};

Converter::Converter(Manager& manager, diag::LogFn logf, project::Converter cfg,
                     ConverterOptions options, std::shared_ptr<Bus> bus)
    : cfg_(std::move(cfg)),
      manager_(manager),
      logf_(std::move(logf)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()),
      bus_(std::move(bus)) {}

base::Result<std::unique_ptr<Converter>> Converter::New(Manager& manager, diag::LogFn logf,
                                                        const project::Converter& cfg,
                                                        ConverterOptions options) {
  if (auto st = project::Validate(cfg); !st) return std::unexpected(st.error());
  LinkConfig link;
  link.protocol = cfg.framing.empty() ? std::string(kProtocolRTU) : cfg.framing;
  link.serialPort = cfg.serialPort;
  link.baud = static_cast<int>(cfg.baud);
  link.dataBits = static_cast<int>(cfg.dataBits);
  link.stopBits = static_cast<int>(cfg.stopBits);
  link.parity = cfg.parity;
  auto bus = manager.Acquire(link);
  if (!bus) {
    return base::Fail(base::Wrapf(ToError(bus.error()), "serial link {}", cfg.serialPort));
  }
  return std::unique_ptr<Converter>(
      new Converter(manager, std::move(logf), cfg, std::move(options), std::move(*bus)));
}

Converter::~Converter() { Stop(); }

base::Status Converter::Start(const base::Context& ctx) {
  cancel_.emplace(ctx);
  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd_ < 0) {
    cancel_->Cancel();
    return base::Fail(base::ErrnoError("eventfd", errno));
  }
  const std::string address =
      options_.listenAddress.empty() ? project::Address(cfg_) : options_.listenAddress;
  const bool udp = cfg_.transport == "udp";
  if (udp) {
    auto sock = platform::UdpSocket::Listen(cancel_->Get(), address);
    if (!sock) {
      cancel_->Cancel();
      return base::Fail(base::Wrapf(sock.error(), "listen udp {}", address));
    }
    std::lock_guard lock(mu_);
    local_ = sock->LocalAddress();
    packet_.emplace(std::move(*sock));
  } else if (auto st = ListenTCP(address); !st) {
    cancel_->Cancel();
    return base::Fail(base::Wrapf(st.error(), "listen tcp {}", address));
  }
  server_.emplace(
      udp ? "converter datagrams" : "converter accept",
      [this, udp](const base::Context& c) { udp ? ServePackets(c) : AcceptLoop(c); }, logf_,
      cancel_->Get());
  diag::Logf(logf_, "info", "converter {}: {} on {} -> {} {}{}", cfg_.name, udp ? "udp" : "tcp",
             address, cfg_.framing, cfg_.serialPort,
             cfg_.allowWrites ? " (writes forwarded)" : " (read-only)");
  return {};
}

base::Status Converter::ListenTCP(const std::string& address) {
  auto hp = platform::SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  if (int rc = getaddrinfo(host, hp->second.c_str(), &hints, &res); rc != 0) {
    return base::Failf("{}", gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::ErrnoError("socket", errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, res->ai_addr, res->ai_addrlen) != 0 || listen(fd, 16) != 0) {
    const int err = errno;
    close(fd);
    return base::Fail(base::ErrnoError("bind", err));
  }
  platform::SocketAddress local;
  local.len = sizeof local.addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local.addr), &local.len);
  std::lock_guard lock(mu_);
  listenFd_ = fd;
  local_ = local.ToString();
  return {};
}

base::Status Converter::WaitFd(const base::Context& ctx, int fd, short events, base::Instant since,
                               base::Duration limit, std::string_view op) {
  for (;;) {
    if (ctx.Done()) return base::Failf("{}: stopped", op);
    if (clock_.Steady() - since >= limit) {
      return base::Fail(
          base::Error::Wrap(std::string(op), base::Errorf("time-out"), &base::kTimeout));
    }
    std::array<pollfd, 2> fds{{{fd, events, 0}, {stopFd_, POLLIN, 0}}};
    const int n = poll(fds.data(), fds.size(), static_cast<int>(kPollSlice.count()));
    if (n < 0 && errno != EINTR) return base::Fail(base::ErrnoError(op, errno));
    if (n > 0 && fds[1].revents != 0) return base::Failf("{}: stopped", op);
    if (n > 0 && fds[0].revents != 0) return {};
  }
}

void Converter::AcceptLoop(const base::Context& ctx) {
  const int lfd = listenFd_;  // set before the task starts, closed after it ends
  for (;;) {
    {
      // Reap the connections that have ended.
      std::lock_guard lock(mu_);
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          it = conns_.erase(it);  // the task's body has returned; this joins at once
        } else {
          ++it;
        }
      }
    }
    if (auto st = WaitFd(ctx, lfd, POLLIN, clock_.Steady(), base::Duration::max(), "accept"); !st) {
      if (ctx.Done()) return;
      diag::Logf(logf_, "error", "converter {}: accept failed: {}", cfg_.name, st.error());
      return;
    }
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (ctx.Done()) return;
      diag::Logf(logf_, "error", "converter {}: accept failed: {}", cfg_.name,
                 base::ErrnoError("accept", errno));
      return;
    }
    const base::Instant accepted = clock_.Steady();  // the first request's idle time runs from here
    const std::int64_t most = cfg_.maxClients > 0 ? cfg_.maxClients : 8;
    std::unique_lock lock(mu_);
    if (clients_ >= most) {
      lock.unlock();
      close(fd);
      diag::Logf(logf_, "warning", "converter {}: refused a master, {} already connected",
                 cfg_.name, most);
      continue;
    }
    ++clients_;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    Connection* raw = conn.get();
    raw->task.emplace(
        "converter master",
        [this, raw, accepted](const base::Context& c) {
          ServeConn(c, raw->fd, accepted);
          close(raw->fd);
          {
            std::lock_guard l(mu_);
            --clients_;
          }
          raw->done = true;
        },
        logf_, ctx);
    conns_.push_back(std::move(conn));
  }
}

void Converter::ServeConn(const base::Context& ctx, int fd, base::Instant accepted) {
  // The first request's idle limit counts from admission, each later one from its own start.
  bool firstRequest = true;
  while (!ctx.Done()) {
    const base::Instant since = firstRequest ? accepted : clock_.Steady();
    firstRequest = false;
    auto read = [&](std::span<std::uint8_t> buf) -> base::Status {
      std::size_t got = 0;
      while (got < buf.size()) {
        if (auto st = WaitFd(ctx, fd, POLLIN, since, kIdleLimit, "read"); !st) return st;
        const ssize_t n = recv(fd, buf.data() + got, buf.size() - got, 0);
        if (n == 0) return base::Failf("read: end of stream");
        if (n < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          return base::Fail(base::ErrnoError("read", errno));
        }
        got += static_cast<std::size_t>(n);
      }
      return {};
    };
    auto req = ReadMBAP(read);
    if (!req) return;
    auto answer = Handle(ctx, req->unit, req->pdu);
    if (!answer) continue;
    const Bytes frame = EncodeMBAP(req->transaction, req->unit, *answer);
    const base::Instant wrote = clock_.Steady();
    std::size_t sent = 0;
    while (sent < frame.size()) {
      if (auto st = WaitFd(ctx, fd, POLLOUT, wrote, kWriteLimit, "write"); !st) return;
      const ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
}

void Converter::ServePackets(const base::Context& ctx) {
  platform::UdpSocket* sock = nullptr;
  {
    std::lock_guard lock(mu_);
    sock = &*packet_;  // closed only after this task ends
  }
  std::array<std::uint8_t, kMaxFrame> buf{};
  while (!ctx.Done()) {
    platform::UdpPeer from;
    auto n = sock->ReceiveFrom(ctx, buf, base::SteadyTime::clock::now() + 1s, from);
    if (!n) continue;  // a time-out, or a stop the loop condition sees
    auto req = ParseMBAP(ByteView(buf.data(), *n));
    if (!req) continue;
    auto answer = Handle(ctx, req->unit, req->pdu);
    if (!answer) continue;
    (void)sock->SendTo(EncodeMBAP(req->transaction, req->unit, *answer), from);
  }
}

std::optional<Bytes> Converter::Handle(const base::Context& ctx, std::uint8_t unit, ByteView pdu) {
  const std::uint8_t function = pdu.empty() ? 0 : pdu[0];
  if (!cfg_.allowWrites && !ForwardedWhenReadOnly(pdu)) {
    diag::Logf(logf_, "warning",
               "converter {}: refused function {:02X} from a master; forwarding writes is off",
               cfg_.name, function);
    return ExceptionPdu(function, kIllegalFunction);
  }
  const auto slave = project::MapUnit(cfg_, unit);
  if (!slave) return ExceptionPdu(function, kTargetFailed);
  RequestOptions opts;
  opts.timeout = std::chrono::milliseconds(cfg_.timeoutMs > 0 ? cfg_.timeoutMs : 1000);
  opts.retries = static_cast<int>(std::clamp<std::int64_t>(cfg_.retries, 0, 1000));
  opts.minInterval =
      std::chrono::milliseconds(std::max<std::int64_t>(cfg_.minRequestIntervalMs, 0));
  if (*slave == 0) {
    // A broadcast: no slave answers it, so it is sent once and the master gets no answer. The
    // bus has no send without a reply and the serial write returns once the bytes are queued,
    // so the wait must cover the frame's time on the wire and the slaves' turnaround; shorter,
    // the next request runs into the broadcast and the slaves drop both.
    opts.timeout = BroadcastWait(cfg_, pdu.size());
    opts.retries = 0;
    (void)bus_->Do(ctx, 0, pdu, opts);
    return std::nullopt;
  }
  Reply reply = bus_->Do(ctx, *slave, pdu, opts);
  if (reply.Ok()) {
    // What a master can be sent: one to 253 bytes. An ASCII slave's frame is not bounded.
    if (reply.pdu.empty() || reply.pdu.size() > kMaxPdu) {
      diag::Logf(logf_, "warning", "converter {}: slave {} answered {} bytes, not a Modbus PDU",
                 cfg_.name, static_cast<int>(*slave), reply.pdu.size());
      return ExceptionPdu(function, kTargetFailed);
    }
    return std::move(reply.pdu);
  }
  return ExceptionPdu(function, GatewayException(*reply.error));
}

std::string Converter::LocalAddress() const {
  std::lock_guard lock(mu_);
  return local_;
}

int Converter::Clients() {
  std::lock_guard lock(mu_);
  return clients_;
}

void Converter::Stop() {
  if (cancel_) cancel_->Cancel();
  if (stopFd_ >= 0) {
    const std::uint64_t one = 1;
    (void)write(stopFd_, &one, sizeof one);
  }
  if (server_) server_->Stop();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  conns.clear();  // each task ends at once on the stop and closes its connection
  {
    std::lock_guard lock(mu_);
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    if (packet_) packet_->Close();
    packet_.reset();
  }
  server_.reset();
  if (stopFd_ >= 0) close(stopFd_);
  stopFd_ = -1;
  if (bus_) manager_.Release(bus_);
  bus_.reset();
}

}  // namespace tarveloquin::protocols::modbus
