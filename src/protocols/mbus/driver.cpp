#include "protocols/mbus/driver.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"
#include "protocols/linkstream/line_kind.hpp"
#include "sources/answered.hpp"
#include "sources/polled_conn.hpp"

namespace tarveloquin::protocols::mbus {

Config ConfigOf(const project::Device& d) {
  Config c{.mode = "serial",
           .serialPort = d.serialPort,
           .baud = d.baud == 0 ? 2400 : static_cast<int>(d.baud),
           .address = static_cast<std::uint8_t>(d.unitId & 0xFF)};
  // The form's "Timeout (ms)" bounds each attempt; 0 (or none) keeps the client's 5 s.
  if (d.limits.timeoutMs > 0) c.timeout = std::chrono::milliseconds(d.limits.timeoutMs);
  return c;
}

std::string LinkOf(const project::Device& d) {
  return fmt::format("{} address {}", d.serialPort, d.unitId);
}

namespace {

// The meter a client reads, for the log.
std::string LinkOf(const Config& c) {
  if (!c.secondaryAddress.empty()) {
    return fmt::format("{} meter {}", c.mode == "tcp" ? c.host : c.serialPort, c.secondaryAddress);
  }
  return fmt::format("{} address {}", c.mode == "tcp" ? c.host : c.serialPort, c.address);
}

}  // namespace

base::Status Meter::Connect(const base::Context& ctx) {
  if (auto st = client_.Initialise(ctx); !st) return st;
  sources::ExchangeGuard lock(mu_);
  open_ = true;
  at_.reset();
  return {};
}

void Meter::Close() {
  {
    sources::ExchangeGuard lock(mu_);
    open_ = false;
    at_.reset();
  }
  client_.Close();
}

bool Meter::Connected() {
  sources::ExchangeGuard lock(mu_);
  return open_;
}

base::Result<Telegram> Meter::Current(const base::Context& ctx, bool fresh) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(sources::StoppedWaiting(ctx, "mbus", "the meter"));
  if (!fresh && at_ && clock_.Steady() - *at_ < kShareWindow) return last_;
  last_ = client_.ReadData(ctx);
  at_ = clock_.Steady();
  // A meter that answered with its own error (an application error, an alarm) keeps its link; a
  // request it left unanswered, or that lost the line, has it initialised again.
  if (!last_ && !(sources::Answered(last_.error()) && client_.Connected())) open_ = false;
  // A telegram that ends early keeps the records before the fault; the fault is logged once
  // (until the telegrams end otherwise), not on every read.
  const std::string cut = last_ && last_->cut ? last_->cut->Message() : std::string();
  if (last_ && cut != cutLogged_) {
    cutLogged_ = cut;
    if (!cut.empty() && client_.Settings().log) {
      client_.Settings().log("warning",
                             fmt::format("mbus: the telegram of {} ends early after {} records: {}",
                                         LinkOf(client_.Settings()), last_->records.size(), cut));
    }
  }
  return last_;
}

base::Result<tags::AnyValue> ValueOf(const Telegram& t, const Selector& s) {
  const Record* found = nullptr;
  if (!s.quantity.empty()) {
    for (const Record& r : t.records) {
      if (base::EqualFold(r.quantity, s.quantity)) {
        found = &r;
        break;
      }
    }
    if (found == nullptr) {
      return base::Failf("mbus: the meter published no {} record", base::Quote(s.quantity));
    }
  } else {
    if (static_cast<std::size_t>(s.index) >= t.records.size()) {
      if (t.cut) {
        return base::Failf("mbus: the telegram ends after {} records, before record {}: {}",
                           t.records.size(), s.index, t.cut->Message());
      }
      return base::Failf("mbus: the meter published {} records, so there is no record {}",
                         t.records.size(), s.index);
    }
    found = &t.records[static_cast<std::size_t>(s.index)];
  }
  if (found->numeric) return tags::AnyValue(found->value);
  return tags::AnyValue(found->text);
}

base::Result<tags::AnyValue> ReadValue(const base::Context& ctx, Meter& meter, const Selector& s) {
  auto t = meter.Current(ctx);
  if (!t) return base::Fail(std::move(t.error()));
  return ValueOf(*t, s);
}

base::Result<tags::AnyValue> ReadFresh(const base::Context& ctx, Meter& meter, const Selector& s) {
  auto t = meter.Current(ctx, true);
  if (!t) return base::Fail(std::move(t.error()));
  return ValueOf(*t, s);
}

sources::DriverKind<Config> MbusKind() {
  sources::PolledSpec<Config, Selector> spec{
      .name = std::string(kProtocol),
      .dial = sources::DialNew<Meter>(),
      .parse = [](const project::Tag& t) { return ParseSelector(t.source.path); },
      .read = sources::ReadAs(ReadValue),
      .link = [](const sources::Configured<Config>& c) { return LinkOf(c.device); },
      .testRead = sources::ReadAs(ReadFresh),
  };
  // Meters on one port share it with each other and with the other serial drivers of the run;
  // the run's clock times the shared telegram.
  return linkstream::LinePolledKind<Config, Selector>(
      std::string(kProtocol), ConfigOf, std::move(spec), [](Config& c, const sources::Deps& deps) {
        c.clock = deps.clock;
        c.log = deps.logf;
      });
}

}  // namespace tarveloquin::protocols::mbus
