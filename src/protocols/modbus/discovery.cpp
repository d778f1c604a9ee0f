#include "protocols/modbus/discovery.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/record.hpp"
#include "base/task.hpp"
#include "platform/tcp.hpp"
#include "sources/generic.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;
namespace record = base::record;

constexpr std::int64_t kMaxHosts = 4096;

constexpr auto kDiscoverConfigFields = std::tuple{
    record::Always("startIp", &DiscoverConfig::startIp),
    record::Always("endIp", &DiscoverConfig::endIp),
    record::Always("port", &DiscoverConfig::port),
    record::Always("timeoutMs", &DiscoverConfig::timeoutMs),
    record::Always("concurrency", &DiscoverConfig::concurrency),
    record::Always("unitId", &DiscoverConfig::unitId),
};

constexpr auto kDiscoverResultFields = std::tuple{
    record::Always("ip", &DiscoverResult::ip),
    record::Always("port", &DiscoverResult::port),
    record::Always("protocol", &DiscoverResult::protocol),
    record::Always("status", &DiscoverResult::status),
    record::Always("hostReachable", &DiscoverResult::hostReachable),
    record::Always("portOpen", &DiscoverResult::portOpen),
    record::Always("modbus", &DiscoverResult::modbus),
    record::Always("unitId", &DiscoverResult::unitId),
    record::Always("responseMs", &DiscoverResult::responseMs),
    record::IfSet("exception", &DiscoverResult::exception),
    record::IfSet("identity", &DiscoverResult::identity),
    record::Always("detail", &DiscoverResult::detail),
};

constexpr auto kUnitResultFields = std::tuple{
    record::Always("unitId", &UnitResult::unitId),
    record::Always("status", &UnitResult::status),
    record::IfSet("exception", &UnitResult::exception),
    record::Always("responseMs", &UnitResult::responseMs),
    record::Always("detail", &UnitResult::detail),
};

std::string Dotted(std::uint32_t ip) {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

bool IsException(const Bytes& pdu) { return pdu.size() >= 2 && (pdu[0] & 0x80) != 0; }

// One Modbus TCP exchange on a connection of its own: the answer's PDU, or nothing when no
// fitting answer came before the time-out. A frame that carries another transaction id (a late
// answer to an earlier exchange) is passed over, and the wait goes on until the deadline.
std::optional<Bytes> RawExchange(const base::Context& ctx, platform::TcpConn& conn,
                                 std::uint16_t transaction, std::uint8_t unit, ByteView pdu,
                                 base::Duration timeout) {
  const base::SteadyTime deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  const Bytes frame = EncodeMBAP(transaction, unit, pdu);
  if (!conn.Write(ctx, frame, deadline)) return std::nullopt;
  for (;;) {
    std::uint8_t header[kMbapHeaderSize];
    if (!conn.ReadFull(ctx, header, deadline)) return std::nullopt;
    // Protocol id 0 and a length of 2..254, checked before anything is allocated.
    auto h = ParseMBAPHeader(header);
    if (!h) return std::nullopt;
    Bytes body(h->PduSize());
    if (!conn.ReadFull(ctx, body, deadline)) return std::nullopt;
    if (h->transaction == transaction) return body;
  }
}

}  // namespace

base::Json ToJson(const DiscoverConfig& cfg) { return record::Write(cfg, kDiscoverConfigFields); }
base::Status FromJson(const base::Json& j, std::string path, DiscoverConfig& out) {
  return record::Read(j, std::move(path), out, kDiscoverConfigFields);
}
base::Json ToJson(const DiscoverResult& r) { return record::Write(r, kDiscoverResultFields); }
base::Json ToJson(const UnitResult& r) { return record::Write(r, kUnitResultFields); }

Result<std::int64_t> ValidateDiscover(const DiscoverConfig& cfg) {
  const auto start = IPToInt(cfg.startIp);
  const auto end = IPToInt(cfg.endIp);
  if (!start || !end) return Failk(ErrorKind::kInvalid, "start and end must be IPv4 addresses");
  if (*end < *start) return Failk(ErrorKind::kInvalid, "end IP must not be lower than start IP");
  const std::int64_t hosts = std::int64_t{*end} - std::int64_t{*start} + 1;
  if (hosts > kMaxHosts) {
    return Failk(ErrorKind::kInvalid, "range has {} hosts; the limit is {}", hosts, kMaxHosts);
  }
  if (cfg.port < 1 || cfg.port > 65535) return Failk(ErrorKind::kInvalid, "port must be 1-65535");
  return hosts;
}

DiscoverResult ProbeHost(const base::Context& ctx, const std::string& ip, int port,
                         std::uint8_t unit, base::Duration timeout) {
  DiscoverResult r;
  r.ip = ip;
  r.port = port;
  r.status = "timeout";
  auto conn = platform::TcpConn::Dial(ctx, ip, static_cast<std::uint16_t>(port), timeout);
  if (!conn) {
    const Error err = Classify(conn.error());
    switch (err.kind) {
      case ErrorKind::kRefused:
        r.status = "refused";
        r.hostReachable = true;
        r.detail = "Host reachable, but the port is closed";
        break;
      case ErrorKind::kTimeout:
        r.detail = "No answer (host down, filtered or not present)";
        break;
      case ErrorKind::kUnreachable:
        r.status = "unreachable";
        r.detail = "No route to host";
        break;
      default:
        r.status = "error";
        r.detail = conn.error().Message();
        break;
    }
    return r;
  }
  r.hostReachable = true;
  r.portOpen = true;

  std::vector<std::uint8_t> units = {unit};
  if (unit != 255) units.push_back(255);
  const Bytes read = *BuildRead(3, 0, 1);
  std::uint16_t transaction = 1;
  for (const std::uint8_t u : units) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = RawExchange(ctx, *conn, transaction++, u, read, timeout);
    if (!answer) continue;
    r.modbus = true;
    r.status = "modbus";
    r.unitId = u;
    r.responseMs = sources::generic::Ms(std::chrono::steady_clock::now() - t0);
    r.detail = "Valid Modbus response";
    if (IsException(*answer)) {
      r.exception = (*answer)[1];
      r.detail = "Valid Modbus response (exception " + ExceptionName((*answer)[1]) + ")";
    }
    auto id = RawExchange(ctx, *conn, 100, u, kDeviceIdRequest, timeout);
    if (id && !IsException(*id)) r.identity = ParseDeviceID(*id);
    return r;
  }
  r.status = "open-no-modbus";
  r.detail = "TCP port is open, but no valid Modbus response was received";
  return r;
}

base::Status Discover(const base::Context& ctx, const DiscoverConfig& cfg,
                      const DiscoverFn& onResult) {
  if (auto hosts = ValidateDiscover(cfg); !hosts) return base::Fail(ToError(hosts.error()));
  const std::uint32_t start = *IPToInt(cfg.startIp);
  const std::uint32_t end = *IPToInt(cfg.endIp);
  const base::Duration timeout = std::chrono::milliseconds(std::clamp(cfg.timeoutMs, 100, 10000));
  const int workers = std::clamp(cfg.concurrency, 1, 64);
  const auto unit = static_cast<std::uint8_t>(std::clamp(cfg.unitId, 0, 255));

  // The hand-out: each worker takes the next address when it is free, until the range is done
  // or the context is cancelled.
  std::mutex mu;
  std::uint64_t next = start;
  const auto take = [&]() -> std::optional<std::uint32_t> {
    std::lock_guard lock(mu);
    if (ctx.Done() || next > end) return std::nullopt;
    return static_cast<std::uint32_t>(next++);
  };
  {
    std::vector<std::unique_ptr<base::Task>> tasks;
    tasks.reserve(static_cast<std::size_t>(workers));
    for (int i = 0; i < workers; ++i) {
      tasks.push_back(std::make_unique<base::Task>(
          fmt::format("modbus discovery worker {}", i), [&](const base::Context&) {
            while (auto ip = take()) {
              onResult(ProbeHost(ctx, Dotted(*ip), cfg.port, unit, timeout));
            }
          }));
    }
    // Every worker ends by itself once the hand-out stops: the destructors only join.
    for (auto& task : tasks) task->Stop();
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  return {};
}

base::Status DiscoverUnits(const base::Context& ctx, Bus& bus, int first, int last,
                           base::Duration timeout, const UnitFn& onResult) {
  if (first < 1 || last > 247 || last < first) {
    return base::Fail(ToError(Error{ErrorKind::kInvalid, 0, "slave range must be within 1-247"}));
  }
  const RequestOptions opts{.timeout = timeout, .retries = 0, .minInterval = {}};
  for (int unit = first; unit <= last; ++unit) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    ReadReply reply = bus.Read(ctx, static_cast<std::uint8_t>(unit), 3, 0, 1, opts);
    UnitResult r{.unitId = unit, .responseMs = sources::generic::Ms(reply.rtt)};
    if (reply.Ok()) {
      r.status = "responding";
      r.detail = "Responded to FC03";
    } else if (reply.error->kind == ErrorKind::kTimeout) {
      r.status = "timeout";
      r.detail = "No response";
    } else if (reply.error->kind == ErrorKind::kException) {
      const std::uint8_t code = reply.error->exception;
      r.exception = code;
      if (code == 0x0A || code == 0x0B) {
        r.status = "gateway-no-target";
        r.detail = "Gateway answered: no device behind this ID (" + ExceptionName(code) + ")";
      } else {
        r.status = "exception";
        r.detail = "Device present, answered with exception " + ExceptionName(code);
      }
    } else {
      r.status = "error";
      r.detail = reply.error->msg;
      onResult(r);
      return base::Fail(ToError(*reply.error));
    }
    onResult(r);
  }
  return {};
}

}  // namespace tarveloquin::protocols::modbus
