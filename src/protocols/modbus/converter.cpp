#include "protocols/modbus/converter.hpp"

#include <algorithm>
#include <array>

#include "platform/tcp.hpp"
#include "project/converter_rules.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxFrame = 260;
constexpr std::size_t kMaxPdu = 253;
constexpr base::Duration kTurnaround = 100ms;  // slaves' time to act on a broadcast
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kPathUnavailable = 0x0A;
constexpr std::uint8_t kTargetFailed = 0x0B;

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
    case 8:  // only return query data, the line check; the other sub-functions act on the slave
      return pdu.size() >= 3 && pdu[1] == 0 && pdu[2] == 0;
    case 43:  // only the device identification of the encapsulated interface
      return pdu.size() >= 2 && pdu[1] == 14;
    default:
      return false;
  }
}

Converter::Converter(Manager& manager, diag::LogFn logf, project::Converter cfg,
                     ConverterOptions options, std::shared_ptr<Bus> bus)
    : cfg_(std::move(cfg)),
      manager_(manager),
      logf_(std::move(logf)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()),
      tcp_(
          MbapServerOptions{.maxClients = cfg_.maxClients,
                            .clock = &clock_,
                            .logf = logf_,
                            .taskName = "converter master"},
          [this](const base::Context& ctx, std::uint8_t unit, ByteView pdu) {
            return Handle(ctx, unit, pdu);
          },
          [this](std::int64_t most) {
            diag::Logf(logf_, "warning", "converter {}: refused a master, {} already connected",
                       cfg_.name, most);
          }),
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
  } else {
    auto listener = platform::TcpListener::Listen(address);
    if (!listener) {
      cancel_->Cancel();
      // The listener's own errors already say "listen tcp <address>: ".
      const std::string prefix = fmt::format("listen tcp {}: ", address);
      if (listener.error().Message().starts_with(prefix)) return base::Fail(listener.error());
      return base::Fail(base::Wrapf(listener.error(), "listen tcp {}", address));
    }
    std::lock_guard lock(mu_);
    local_ = listener->LocalAddress();
    listener_.emplace(std::move(*listener));
  }
  server_.emplace(
      udp ? "converter datagrams" : "converter accept",
      [this, udp](const base::Context& c) {
        if (udp) {
          ServePackets(c);
          return;
        }
        // The listener is set before this task starts and closed after it ends. When accepting
        // fails, the masters connected keep being served until the converter stops.
        if (auto st = tcp_.Serve(c, *listener_); !st) {
          diag::Logf(logf_, "error", "converter {}: accept failed: {}", cfg_.name, st.error());
        }
      },
      logf_, cancel_->Get());
  diag::Logf(logf_, "info", "converter {}: {} on {} -> {} {}{}", cfg_.name, udp ? "udp" : "tcp",
             address, cfg_.framing, cfg_.serialPort,
             cfg_.allowWrites ? " (writes forwarded)" : " (read-only)");
  return {};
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

int Converter::Clients() { return tcp_.Clients(); }

void Converter::Stop() {
  if (cancel_) cancel_->Cancel();
  if (server_) server_->Stop();
  tcp_.EndMasters();  // each master's task ends at once on the stop and closes its connection
  {
    std::lock_guard lock(mu_);
    if (listener_) listener_->Close();
    listener_.reset();
    if (packet_) packet_->Close();
    packet_.reset();
  }
  server_.reset();
  if (bus_) manager_.Release(bus_);
  bus_.reset();
}

}  // namespace tarveloquin::protocols::modbus
