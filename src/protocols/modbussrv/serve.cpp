// The serving side of the Modbus server destination: the serving task with its attempts, the TCP
// masters, and the RTU and ASCII loops of a serial line.
#include <algorithm>
#include <array>
#include <atomic>
#include <list>

#include "base/text.hpp"
#include "diag/log_fn.hpp"
#include "protocols/modbussrv/destination.hpp"

namespace tarveloquin::protocols::modbussrv {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadSlice = 200ms;  // how often a TCP read looks at the idle limit
constexpr auto kWriteLimit = 10s;
constexpr auto kSerialTimeout = 200ms;  // one empty read of this length is a silence
constexpr std::size_t kSerialChunk = 256;
constexpr std::size_t kAsciiLine = 4096;

platform::SerialSettings LineSettings(const Config& cfg) {
  platform::SerialSettings s;
  s.baud = static_cast<int>(cfg.baud);
  s.dataBits = static_cast<int>(cfg.dataBits);
  const std::string parity = base::AsciiLower(cfg.parity);
  s.parity = parity == "odd"    ? platform::Parity::kOdd
             : parity == "even" ? platform::Parity::kEven
                                : platform::Parity::kNone;
  s.stopBits = cfg.stopBits == 2 ? 2 : 1;
  return s;
}

}  // namespace

std::optional<std::size_t> RtuRequestLength(ByteView pending) {
  if (pending.size() < 2) return std::nullopt;
  switch (pending[1]) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      return 8;
    case 15:
    case 16:
      if (pending.size() < 7) return std::nullopt;
      return 9 + std::size_t{pending[6]};
    case 22:
      return 10;
    case 23:
      if (pending.size() < 11) return std::nullopt;
      return 13 + std::size_t{pending[10]};
    default:
      return 0;
  }
}

void Destination::Serve(const base::Context& ctx) {
  while (!ctx.Done()) {
    base::Status attempt = cfg_.transport == "tcp" ? ServeTCP(ctx) : ServeSerial(ctx);
    if (!attempt && !ctx.Done()) {
      SetStatus(adapter::kStateError, attempt.error().Message());
    }
    clock_.Sleep(ctx, kRetryWait);
  }
  SetStatus(adapter::kStateDisconnected, "");
}

base::Status Destination::ServeTCP(const base::Context& ctx) {
  auto listener = platform::TcpListener::Listen(cfg_.listen);
  if (!listener) return base::Fail(listener.error());
  {
    std::lock_guard lock(mu_);
    local_ = listener->LocalAddress();
  }
  SetStatus(adapter::kStateConnected, "");

  struct Master {
    platform::TcpConn conn;
    std::atomic<bool> done{false};
    std::optional<base::Task> task;
  };
  std::list<std::unique_ptr<Master>> masters;
  base::Status result;
  for (;;) {
    masters.remove_if([](const std::unique_ptr<Master>& m) { return m->done.load(); });
    auto conn = listener->Accept(ctx);
    if (!conn) {
      if (!ctx.Done()) result = base::Fail(conn.error());
      break;
    }
    bool admitted = false;
    {
      std::lock_guard lock(mu_);
      if (clients_ < cfg_.maxClients) {
        ++clients_;
        admitted = true;
      }
    }
    if (!admitted) continue;  // the connection closes as it goes out of scope
    const base::Instant accepted = clock_.Steady();  // the first request's silence counts from here
    auto master = std::make_unique<Master>();
    master->conn = std::move(*conn);
    Master* raw = master.get();
    raw->task.emplace(
        "modbus server master",
        [this, raw, accepted](const base::Context& c) {
          ServeConn(c, raw->conn, accepted);
          raw->conn.Close();
          {
            std::lock_guard lock(mu_);
            --clients_;
          }
          raw->done = true;
        },
        deps_.logf, ctx);
    masters.push_back(std::move(master));
  }
  // The listener goes at once, so the next attempt can take the address again. Ending the
  // masters' tasks stops them: on a cancelled context they have ended already.
  listener->Close();
  {
    std::lock_guard lock(mu_);
    local_.clear();
  }
  masters.clear();
  return result;
}

base::Status Destination::ReadFull(const base::Context& ctx, platform::TcpConn& conn,
                                   std::span<std::uint8_t> buf, base::Instant since) {
  std::size_t done = 0;
  while (done < buf.size()) {
    if (clock_.Steady() - since >= kIdleLimit) {
      return base::Fail(base::Error("read: the master was silent too long", &base::kTimeout));
    }
    auto n = conn.Read(ctx, buf.subspan(done), base::SteadyTime::clock::now() + kReadSlice);
    if (!n) {
      if (base::Is(n.error(), base::kTimeout) && !ctx.Done()) continue;
      return base::Fail(n.error());
    }
    done += *n;
  }
  return {};
}

void Destination::ServeConn(const base::Context& ctx, platform::TcpConn& conn,
                            base::Instant accepted) {
  bool first = true;
  while (!ctx.Done()) {
    const base::Instant since = first ? accepted : clock_.Steady();
    first = false;
    std::array<std::uint8_t, modbus::kMbapHeaderSize> header{};
    if (!ReadFull(ctx, conn, header, since)) return;
    auto parsed = modbus::ParseMBAPHeader(header);
    if (!parsed) return;
    Bytes pdu(parsed->PduSize());
    if (!ReadFull(ctx, conn, pdu, since)) return;
    auto answer = Handle(parsed->unit, pdu);
    if (!answer) continue;  // the master hears nothing
    const Bytes frame = modbus::EncodeMBAP(parsed->transaction, parsed->unit, *answer);
    if (!conn.Write(ctx, frame, base::SteadyTime::clock::now() + kWriteLimit)) return;
  }
}

base::Status Destination::ServeSerial(const base::Context& ctx) {
  auto port = platform::SerialPort::Open(cfg_.serialPort, LineSettings(cfg_));
  if (!port) return base::Fail(base::Wrapf(port.error(), "serial {}", cfg_.serialPort));
  port->SetReadTimeout(kSerialTimeout);
  SetStatus(adapter::kStateConnected, "");
  // The loops look at the context after every read, so the port is closed here, by the task
  // that uses it, at most one time-out after the stop.
  base::Status result = cfg_.transport == "ascii" ? ServeASCII(ctx, *port) : ServeRTU(ctx, *port);
  port->Close();
  return result;
}

base::Status Destination::ServeRTU(const base::Context& ctx, platform::SerialPort& port) {
  Bytes pending;
  std::array<std::uint8_t, kSerialChunk> buf{};
  while (!ctx.Done()) {
    auto n = port.Read(buf);
    if (!n) {
      if (ctx.Done()) return {};
      return base::Fail(n.error());
    }
    if (*n == 0) {
      pending.clear();  // a silence ends whatever came before it
      continue;
    }
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    for (;;) {
      const auto length = RtuRequestLength(pending);
      if (!length || pending.size() < *length) break;
      // Neither a request nor a frame whose CRC checks: the frame may begin one byte later
      // (another slave's answer, noise), so only one byte is dropped.
      if (*length == 0 || !modbus::CheckCRC(ByteView(pending.data(), *length))) {
        pending.erase(pending.begin());
        continue;
      }
      const std::uint8_t unit = pending[0];
      const Bytes pdu(pending.begin() + 1,
                      pending.begin() + static_cast<std::ptrdiff_t>(*length - 2));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*length));
      auto answer = Handle(unit, pdu);
      if (!answer) continue;
      if (auto st = port.Write(modbus::EncodeRTU(unit, *answer)); !st) return st;
    }
  }
  return {};
}

base::Status Destination::ServeASCII(const base::Context& ctx, platform::SerialPort& port) {
  Bytes line;
  std::array<std::uint8_t, kSerialChunk> buf{};
  while (!ctx.Done()) {
    auto n = port.Read(buf);
    if (!n) {
      if (ctx.Done()) return {};
      return base::Fail(n.error());
    }
    for (std::size_t i = 0; i < *n; i++) {
      line.push_back(buf[i]);
      if (buf[i] != '\n') {
        // A line longer than any frame is noise: it is dropped and the next one begins afresh.
        if (line.size() >= kAsciiLine) line.clear();
        continue;
      }
      auto colon = std::find(line.begin(), line.end(), ':');
      auto frame = colon == line.end()
                       ? std::nullopt
                       : std::optional(modbus::DecodeASCII(
                             ByteView(&*colon, static_cast<std::size_t>(line.end() - colon))));
      line.clear();
      if (!frame || !*frame) continue;  // no frame, or one that does not decode: no answer
      const std::uint8_t unit = (*frame)->first;
      auto answer = Handle(unit, (*frame)->second);
      if (!answer) continue;
      if (auto st = port.Write(modbus::EncodeASCII(unit, *answer)); !st) return st;
    }
  }
  return {};
}

}  // namespace tarveloquin::protocols::modbussrv
