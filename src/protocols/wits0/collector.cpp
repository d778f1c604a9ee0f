#include "protocols/wits0/collector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>

#include "base/text.hpp"
#include "platform/host.hpp"
#include "protocols/linkstream/stream_or_line.hpp"
#include "protocols/wits0/line.hpp"

namespace tarveloquin::protocols::wits0 {
namespace {

using namespace std::chrono_literals;

// How long one read of a connection waits before the idle limit and the stop are looked at.
constexpr auto kWitsReadSlice = 200ms;

// "10.0.0.5" of "10.0.0.5:40001", "::1" of "[::1]:40001".
std::string HostOfAddress(std::string_view addr) {
  const std::size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? addr : addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

}  // namespace

// The serial side of the link stream, held for the whole run: one long exchange on the line.
class Collector::SerialSide final : public linkstream::StreamOrLine {
 public:
  explicit SerialSide(const Config& c)
      : StreamOrLine("wits0", linkstream::Endpoint{
                                  .mode = "serial",
                                  .serialPort = c.serialPort,
                                  .serial = linkstream::LineSettings(kLine, c.baud, c.parity),
                                  .lines = c.lines}) {}
};

Config WithDefaults(Config c) {
  if (c.role.empty()) c.role = "active";
  if (c.mode.empty()) c.mode = c.serialPort.empty() ? "tcp" : "serial";
  if (c.port == 0) c.port = kDefaultPort;
  if (c.timeout <= base::Duration::zero()) c.timeout = 30s;
  if (c.maxConnections <= 0) c.maxConnections = 4;
  if (c.idleLimit <= base::Duration::zero()) c.idleLimit = 5min;
  if (c.redial <= base::Duration::zero()) c.redial = 1s;
  if (!c.lines) c.lines = std::make_shared<linkstream::Lines>();
  return c;
}

Collector::Collector(Config config, OnRecord onRecord)
    : cfg_(WithDefaults(std::move(config))),
      onRecord_(std::move(onRecord)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : base::SystemClock()) {}

Collector::~Collector() { Close(); }

void Collector::Log(std::string_view level, const std::string& message) const {
  if (cfg_.log) cfg_.log(level, message);
}

base::Status Collector::Start() {
  if (cfg_.role != "active" && cfg_.role != "passive") {
    return base::Failf("wits0: unknown role {} (use active, passive)", base::Quote(cfg_.role));
  }
  if (cfg_.mode == "serial") {
    serial_ = std::make_unique<SerialSide>(cfg_);
    if (auto st = serial_->Connect(base::Context()); !st) {
      serial_.reset();
      return st;
    }
    Source(+1, std::nullopt);
    main_ = std::make_unique<base::Task>("wits0 serial",
                                         [this](const base::Context& ctx) { SerialLoop(ctx); });
    return {};
  }
  if (cfg_.role == "active") {
    main_ = std::make_unique<base::Task>("wits0 dial",
                                         [this](const base::Context& ctx) { DialLoop(ctx); });
    return {};
  }
  const std::string address = cfg_.listen.empty() ? fmt::format(":{}", cfg_.port) : cfg_.listen;
  auto ln = platform::TcpListener::Listen(address);
  if (!ln) {
    return base::Fail(base::Wrapf(std::move(ln.error()), "wits0: listening on {}", address));
  }
  ln_ = std::move(*ln);
  addr_ = ln_.LocalAddress();
  main_ = std::make_unique<base::Task>("wits0 accept",
                                       [this](const base::Context& ctx) { AcceptLoop(ctx); });
  return {};
}

base::Status Collector::Wait(const base::Context& ctx) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return base::Fail(*ended_);
    }
    if (ctx.Done()) return {};
    clock_.Sleep(ctx, 1h, &endedSignal_);
  }
}

void Collector::Close() {
  std::vector<ConnTask> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The main task first, so no connection is accepted or dialled after this.
  if (main_) main_->Stop();
  {
    std::lock_guard lock(mu_);
    conns = std::move(connTasks_);
  }
  for (auto& t : conns) t.task->Stop();
  ln_.Close();
  if (serial_) serial_->Close();
}

void Collector::Ingest(Record&& r) {
  const base::Time now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    for (const Item& it : r) latest_[it.code] = Latest{.item = it, .at = now, .seen = true};
    ++records_;
    lastSeen_ = now;
  }
  if (onRecord_) onRecord_(r);
}

void Collector::Source(int change, std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  sources_ += change;
  if (sources_ > 0) {
    lastErr_.reset();
  } else if (err) {
    lastErr_ = std::move(err);
  }
}

void Collector::SetErr(base::Error err) {
  std::lock_guard lock(mu_);
  lastErr_ = std::move(err);
}

Latest Collector::LatestOf(const std::string& code) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(code);
  return it == latest_.end() ? Latest{} : it->second;
}

std::vector<Item> Collector::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<Item> out;
  out.reserve(latest_.size());
  for (const auto& [code, l] : latest_) out.push_back(l.item);
  return out;
}

Stats Collector::StatsOf() const {
  std::lock_guard lock(mu_);
  return Stats{
      .records = records_, .codes = latest_.size(), .lastSeen = lastSeen_, .lastErr = lastErr_};
}

bool Collector::Connected() const {
  std::lock_guard lock(mu_);
  return sources_ > 0;
}

std::string Collector::Addr() const { return addr_; }

base::Status Collector::ReadConn(const base::Context& ctx, platform::TcpConn& conn,
                                 std::optional<base::Duration> idle, base::Instant since) {
  base::Instant last = since;
  return ScanRecords(
      [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
        for (;;) {
          if (ctx.Done()) return std::size_t{0};
          auto n = conn.Read(ctx, std::span(reinterpret_cast<std::uint8_t*>(buf), size),
                             std::chrono::steady_clock::now() + kWitsReadSlice);
          if (n) {
            last = clock_.Steady();
            return *n;
          }
          if (base::Is(n.error(), platform::kConnectionClosed)) return std::size_t{0};
          if (!base::IsTimeout(n.error())) return base::Fail(std::move(n.error()));
          if (idle && clock_.Steady() - last >= *idle) {
            return base::Failf("wits0: no data for {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(*idle).count());
          }
        }
      },
      [this](Record&& r) { Ingest(std::move(r)); });
}

void Collector::DialLoop(const base::Context& ctx) {
  const std::string address = platform::JoinHostPort(cfg_.host, cfg_.port);
  while (!ctx.Done()) {
    auto conn = platform::TcpConn::Dial(ctx, cfg_.host, cfg_.port, cfg_.timeout);
    if (!conn) {
      if (ctx.Done()) return;
      SetErr(base::Wrapf(std::move(conn.error()), "wits0: dialling {}", address));
    } else {
      Source(+1, std::nullopt);
      auto st = ReadConn(ctx, *conn, std::nullopt, clock_.Steady());
      conn->Close();
      Source(-1, st ? base::Errorf("wits0: {} closed the connection", address)
                    : base::Wrapf(std::move(st.error()), "wits0: reading from {}", address));
    }
    if (clock_.Sleep(ctx, cfg_.redial) == base::Wake::kStopped) return;
  }
}

bool Collector::Allowed(const base::Context& ctx, const std::string& peer) {
  const std::string_view host = base::TrimSpace(cfg_.host);
  if (host.empty()) return true;
  auto resolved = platform::ResolveTcp(ctx, host, cfg_.port);
  if (!resolved) return false;
  const std::string from = HostOfAddress(peer);
  return std::any_of(resolved->begin(), resolved->end(), [&](const platform::SocketAddress& a) {
    return HostOfAddress(a.ToString()) == from;
  });
}

void Collector::AcceptLoop(const base::Context& ctx) {
  for (;;) {
    auto conn = ln_.Accept(ctx);
    if (!conn) {
      if (!ctx.Done()) SetErr(base::Wrapf(std::move(conn.error()), "wits0: accepting"));
      return;
    }
    const std::string peer = conn->RemoteAddress();
    if (!Allowed(ctx, peer)) {
      Log("warning", fmt::format("wits0: refused a connection from {}: not the data system {}",
                                 peer, base::TrimSpace(cfg_.host)));
      conn->Close();
      continue;
    }
    std::lock_guard lock(mu_);
    if (accepted_ >= cfg_.maxConnections) {
      Log("warning", fmt::format("wits0: refused a connection from {}: {} connections are open",
                                 peer, accepted_));
      conn->Close();
      continue;
    }
    // Connections that have ended are joined here, so their threads do not pile up.
    std::erase_if(connTasks_, [](ConnTask& t) {
      if (!*t.done) return false;
      t.task->Stop();
      return true;
    });
    ++accepted_;
    Log("info", fmt::format("wits0: accepted a connection from {}", peer));
    auto shared = std::make_shared<platform::TcpConn>(std::move(*conn));
    auto done = std::make_shared<bool>(false);
    const base::Instant since = clock_.Steady();  // the idle limit counts from the accept
    connTasks_.push_back(ConnTask{
        std::make_unique<base::Task>("wits0 connection",
                                     [this, shared, peer, done, since](const base::Context& c) {
                                       ServeConn(c, *shared, peer, *done, since);
                                     }),
        done});
  }
}

void Collector::ServeConn(const base::Context& ctx, platform::TcpConn& conn,
                          const std::string& peer, bool& done, base::Instant since) {
  Source(+1, std::nullopt);
  auto st = ReadConn(ctx, conn, cfg_.idleLimit, since);
  conn.Close();
  if (!st) {
    Log("info",
        fmt::format("wits0: closed the connection from {}: {}", peer, st.error().Message()));
  }
  Source(-1, base::Errorf("the source closed its connection"));
  std::lock_guard lock(mu_);
  --accepted_;
  done = true;
}

namespace {

// The device a serial port's path names now (links such as /dev/serial/by-id/... followed), or
// empty when it names none.
std::string WitsDeviceOf(const std::string& path) {
  std::error_code ec;
  auto device = std::filesystem::canonical(path, ec);
  return ec ? std::string() : device.string();
}

}  // namespace

void Collector::SerialLoop(const base::Context& ctx) {
  // The device opened. An adapter plugged in again comes back as another device, though a link
  // of its serial number may take the old path again.
  const std::string opened = WitsDeviceOf(cfg_.serialPort);
  auto st = serial_->Run(ctx, [&](linkstream::LineHold& hold) -> base::Status {
    // No Begin: it would flush what the data system sent since the port opened. Each read waits
    // the stream's own span; a silent span only means the data system is quiet.
    auto read = ScanRecords(
        [&](char* buf, std::size_t size) -> base::Result<std::size_t> {
          for (;;) {
            if (ctx.Done()) return std::size_t{0};
            auto n = hold.stream.Read(ctx, std::span(reinterpret_cast<std::uint8_t*>(buf), size));
            if (n) return *n;
            if (ctx.Done()) return std::size_t{0};
            if (!base::Is(n.error(), base::kTimeout)) return base::Fail(std::move(n.error()));
            // A quiet line is normal; a port whose device went away (an adapter unplugged, a
            // pseudo terminal ended) reads as quiet too, so its path is looked at.
            if (const std::string now = WitsDeviceOf(cfg_.serialPort);
                now.empty() || now != opened) {
              return base::Failf("{} is gone", cfg_.serialPort);
            }
          }
        },
        [this](Record&& r) { Ingest(std::move(r)); });
    if (!ctx.Done()) hold.drop = true;  // the port failed: closed, opened anew by the next run
    return read;
  });
  if (ctx.Done()) return;
  base::Error why("wits0: the serial port stopped delivering data");
  if (!st)
    why = base::Wrapf(std::move(st.error()), "wits0: the serial port stopped delivering data");
  Source(-1, why);
  {
    std::lock_guard lock(mu_);
    ended_ = std::move(why);
  }
  endedSignal_.Notify();
}

}  // namespace tarveloquin::protocols::wits0
