#include "protocols/iec104/driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "adapter/destination.hpp"
#include "base/text.hpp"
#include "sources/polled_conn.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::iec104 {

namespace {

constexpr base::Duration kRefreshEvery = base::seconds(60);

base::Error BadValue(std::string message) {
  return base::Error(std::move(message), &adapter::kBadValue);
}

// Rounded half away from zero.
double Rounded(double v) { return std::round(v); }

}  // namespace

base::Duration TimeoutOf(std::int64_t timeoutMs) {
  const base::Duration least = base::seconds(5);
  if (timeoutMs < 5000) return least;
  return base::Duration(std::chrono::milliseconds(timeoutMs));
}

base::Result<Config> ConfigOf(const project::Device& d) {
  if (d.port < 0 || d.port > 65535) return base::Fail("port must be 1-65535");
  if (d.commonAddress > 65535) return base::Fail("the common address must be 1-65535");
  if (d.originator < 0 || d.originator > 255) {
    return base::Fail("the originator address must be 0-255");
  }
  Config c{.host = std::string(base::TrimSpace(d.host)),
           .port = d.port == 0 ? 2404 : static_cast<int>(d.port),
           .commonAddress = d.commonAddress <= 0 ? 1 : static_cast<int>(d.commonAddress),
           .originator = static_cast<int>(d.originator),
           .timeout = TimeoutOf(d.limits.timeoutMs),
           .redial = false};
  return c.WithDefaults();
}

std::vector<std::uint32_t> CachedAddresses(const project::Project& project,
                                           std::string_view deviceId) {
  std::vector<std::uint32_t> out;
  for (const project::Tag& t : project.tags) {
    if (!t.enabled || t.Calculated() || t.source.deviceId != deviceId) continue;
    if (auto ref = ParseRef(t.source.path)) out.push_back(ref->ioa);
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{}:{} CA {}", d.host, d.port == 0 ? 2404 : d.port,
                     d.commonAddress < 1 ? 1 : d.commonAddress);
}

base::Result<double> NumberValue(const base::Json& v) {
  double x = 0;
  if (v.is_boolean()) {
    x = v.get<bool>() ? 1 : 0;
  } else if (v.is_number()) {
    x = v.get<double>();
  } else if (v.is_string()) {
    const std::string_view text = base::TrimSpace(v.get_ref<const std::string&>());
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), x);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return base::Fail(BadValue(
          fmt::format("iec104: {} is not a number", base::Quote(v.get_ref<const std::string&>()))));
    }
  } else {
    return base::Fail(BadValue(fmt::format("iec104: {} is not a number", v.dump())));
  }
  if (!std::isfinite(x)) return base::Fail(BadValue("iec104: the value is not a finite number"));
  return x;
}

base::Result<bool> CommandValue(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const std::string w = base::AsciiLower(base::TrimSpace(v.get_ref<const std::string&>()));
    if (w == "true" || w == "on" || w == "1") return true;
    if (w == "false" || w == "off" || w == "0") return false;
    return base::Fail(
        BadValue(fmt::format("iec104: {} is not a command value (true, false, on, off, 1 or 0)",
                             base::Quote(v.get_ref<const std::string&>()))));
  }
  auto x = NumberValue(v);
  if (!x) return base::Fail(std::move(x.error()));
  return *x != 0;
}

void StationConn::Close() {
  lossReported_ = true;  // a close asked for is no loss
  client_.Close();
}

base::Status StationConn::Connect(const base::Context& ctx) {
  if (auto st = client_.Connect(ctx); !st) return st;
  return Interrogate(ctx);
}

std::optional<base::Error> StationConn::Lost() const {
  if (client_.Connected()) return std::nullopt;
  return LinkGone(client_.LastError(), "iec104: not connected");
}

bool StationConn::Connected() {
  if (client_.Connected()) return true;
  if (lossReported_) return false;
  if (auto reason = client_.LastError()) {
    lossReported_ = true;
    diag::Logf(logf_, "warning", "{} {}: link lost: {}", kProtocol, name_, reason->Message());
  }
  return false;
}

base::Status StationConn::Interrogate(const base::Context& ctx) {
  if (auto st = client_.InterrogateIntoCache(20, ctx); !st) return st;
  // Stations without counters refuse this; only a link lost meanwhile fails the interrogation.
  (void)client_.InterrogateCountersIntoCache(5, ctx);
  if (auto lost = Lost()) return base::Fail(std::move(*lost));
  std::lock_guard lock(mu_);
  last_ = clock_.Now();
  return {};
}

base::Status StationConn::Refresh(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!last_.IsZero() && clock_.Now().Sub(last_) <= kRefreshEvery) return {};
  }
  return Interrogate(ctx);
}

base::Result<sources::Reading> StationConn::ReadValue(const base::Context& ctx, const Ref& ref) {
  // The poller logs a read's error when the link is down after it, so a loss that fails a read
  // is reported there. The cache of a lost link is not served: its reason is the read's error.
  if (auto lost = Lost()) {
    lossReported_ = true;
    return base::Fail(std::move(*lost));
  }
  auto read = ReadPoint(ctx, ref);
  if (!read && !client_.Connected()) lossReported_ = true;
  return read;
}

base::Result<sources::Reading> StationConn::ReadPoint(const base::Context& ctx, const Ref& ref) {
  if (auto st = Refresh(ctx); !st) return base::Fail(std::move(st.error()));
  std::optional<Point> point = client_.Latest(ref.ioa);
  if (!point) {
    auto read = client_.Read(ref.ioa, ctx);
    if (!read) {
      return base::Fail(base::Wrapf(std::move(read.error()),
                                    "iec104: no value for IOA {}: the interrogation did not "
                                    "report it and the read command failed",
                                    ref.ioa));
    }
    point = std::move(*read);
  }
  return Decoded(*point, ref);
}

base::Result<sources::Reading> StationConn::TestReadValue(const base::Context& ctx,
                                                          const Ref& ref) {
  if (auto lost = Lost()) {
    lossReported_ = true;
    return base::Fail(std::move(*lost));
  }
  auto read = client_.Read(ref.ioa, ctx);
  if (!read) {
    if (!client_.Connected()) lossReported_ = true;
    return base::Fail(
        base::Wrapf(std::move(read.error()), "iec104: the read command of IOA {}", ref.ioa));
  }
  return Decoded(*read, ref);
}

base::Result<std::string> StationConn::Probe(const base::Context& ctx) {
  if (auto lost = Lost()) {
    lossReported_ = true;
    return base::Fail(std::move(*lost));
  }
  if (auto st = client_.LinkTest(ctx); !st) return base::Fail(std::move(st.error()));
  return std::string("a link test (TESTFR)");
}

base::Result<sources::Reading> StationConn::Decoded(const Point& point, const Ref& ref) const {
  if (point.quality.invalid)
    return base::Failf("iec104: the station marks IOA {} invalid", ref.ioa);
  if (point.quality.notTopical) {
    return base::Failf("iec104: the station marks IOA {} not topical (not updated)", ref.ioa);
  }
  if (const auto* n = std::get_if<std::int64_t>(&point.value)) {
    if (ref.isDouble) {
      if (*n == 1) return sources::Reading(false);
      if (*n == 2) return sources::Reading(true);
      return base::Failf("iec104: double point {} is indeterminate ({})", ref.ioa, *n);
    }
    return sources::Reading(*n);
  }
  if (const auto* b = std::get_if<bool>(&point.value)) return sources::Reading(*b);
  if (const auto* d = std::get_if<double>(&point.value)) return sources::Reading(*d);
  return base::Failf("iec104: IOA {} carries no value", ref.ioa);
}

base::Status StationConn::Write(const base::Context& ctx, const Ref& ref,
                                const sources::WriteRequest& request) {
  // By the canonical name where validation accepts the text, so every spelling of a type (any
  // case, white space, an alias) sends the same command.
  const auto parsed = tags::ParseDataType(request.tag.dataType);
  const std::string type =
      parsed ? std::string(tags::Name(*parsed)) : base::AsciiLower(request.tag.dataType);
  const bool boolean = type == "bit" || type == "bool" || type == "boolean";
  const bool scaled =
      !ref.isDouble &&
      (ref.scaled || (!ref.normalized && !boolean && (type == "int16" || type == "uint16")));
  base::Result<Point> done;
  if (ref.isDouble || (boolean && !ref.scaled && !ref.normalized)) {
    auto on = CommandValue(request.value);
    if (!on) return base::Fail(std::move(on.error()));
    done = ref.isDouble ? client_.DoubleCommand(ref.ioa, *on, ref.select, 0, ctx)
                        : client_.SingleCommand(ref.ioa, *on, ref.select, 0, ctx);
  } else {
    auto x = NumberValue(request.value);
    if (!x) return base::Fail(std::move(x.error()));
    if (scaled) {
      const double r = Rounded(*x);
      if (r < -32768 || r > 32767) {
        return base::Fail(BadValue(
            fmt::format("iec104: {} is outside the scaled set point's range -32768 to 32767",
                        base::FormatV(*x))));
      }
      done = client_.SetScaled(ref.ioa, static_cast<std::int64_t>(r), ref.select, 0, ctx);
    } else if (ref.normalized) {
      if (*x < -1 || *x > 1) {
        return base::Fail(BadValue(fmt::format(
            "iec104: {} is outside the normalized set point's range -1 to 1", base::FormatV(*x))));
      }
      done = client_.SetNormalized(ref.ioa, *x, ref.select, 0, ctx);
    } else {
      if (std::fabs(*x) > std::numeric_limits<float>::max()) {
        return base::Fail(BadValue(
            fmt::format("iec104: {} is outside the float set point's range", base::FormatV(*x))));
      }
      done = client_.SetFloat(ref.ioa, static_cast<float>(*x), ref.select, 0, ctx);
    }
  }
  if (!done) return base::Fail(std::move(done.error()));
  std::lock_guard lock(mu_);
  last_ = base::Time();  // the next read fetches the command's feedback
  return {};
}

sources::PolledSpec<Config, Ref> PolledSpecOn(base::Clock& clock, diag::LogFn logf) {
  return {
      .name = std::string(kProtocol),
      .dial = [&clock, logf = std::move(logf)](const sources::Configured<Config>& d)
          -> base::Result<std::unique_ptr<sources::Conn>> {
        return std::make_unique<StationConn>(d.config, clock, logf, d.device.name);
      },
      .parse = [](const project::Tag& t) { return ParseRef(t.source.path); },
      .read = sources::ReadAs(&StationConn::ReadValue),
      .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
      .write = sources::WriteAs(&StationConn::Write),
      .probe = [](const base::Context& ctx, sources::Conn& conn,
                  const project::Device&) { return static_cast<StationConn&>(conn).Probe(ctx); },
      .testRead = sources::ReadAs(&StationConn::TestReadValue),
      // Connecting starts data transfer and interrogates the station, which answers both.
      .connectAnswers = true,
  };
}

sources::DriverKind<Config> Iec104Kind() {
  sources::DriverKind<Config> kind;
  kind.addressing = sources::Addressing::kText;
  kind.protocols = {std::string(kProtocol)};
  kind.parse = ConfigOf;
  kind.make = [](const project::Project& project, std::vector<sources::Configured<Config>> devices,
                 const sources::Deps& deps) {
    // A station may report any number of addresses: each client keeps those its tags read.
    for (sources::Configured<Config>& d : devices) {
      d.config.cachedAddresses = CachedAddresses(project, d.device.id);
    }
    base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
    return sources::NewPolled(PolledSpecOn(clock, deps.logf), project, std::move(devices), deps);
  };
  return kind;
}

}  // namespace tarveloquin::protocols::iec104
