#include "protocols/linkstream/stream_or_line.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::linkstream {
namespace {

Endpoint WithTable(Endpoint ep) {
  if (!ep.lines) ep.lines = std::make_shared<Lines>();
  return ep;
}

}  // namespace

platform::SerialSettings SettingsOf(const project::SerialLine& line) {
  return platform::SerialSettings{.baud = line.baud,
                                  .dataBits = line.dataBits,
                                  .parity = line.parity == 'E'   ? platform::Parity::kEven
                                            : line.parity == 'O' ? platform::Parity::kOdd
                                                                 : platform::Parity::kNone,
                                  .stopBits = line.stopBits};
}

platform::SerialSettings LineSettings(const project::LineRule& rule, int baud,
                                      std::string_view parity, int dataBits, int stopBits) {
  return SettingsOf(project::EffectiveLine(rule, baud, parity, dataBits, stopBits));
}

StreamOrLine::StreamOrLine(std::string prefix, Endpoint endpoint)
    : prefix_(std::move(prefix)), ep_(WithTable(std::move(endpoint))) {}

StreamOrLine::~StreamOrLine() { StreamOrLine::Close(); }

base::Status StreamOrLine::Connect(const base::Context& ctx) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  return ConnectLocked(ctx);
}

void StreamOrLine::Close() {
  sources::ExchangeGuard lock(mu_);
  CloseLocked();
}

bool StreamOrLine::Connected() {
  sources::ExchangeGuard lock(mu_);
  // A link the device ended while it sat idle is made again for the next request, as one never
  // made: no request is sent into it, and nothing is lost.
  if (s_ && s_->EndedWhileIdle()) CloseLocked();
  return s_ != nullptr || line_ != nullptr;
}

base::Error StreamOrLine::Stopped(const base::Context& ctx) const {
  return sources::StoppedWaiting(ctx, prefix_, "the link");
}

base::Error StreamOrLine::OpeningFailed(base::Error cause) const {
  return base::Wrapf(std::move(cause), "{}: opening serial port", prefix_);
}

base::Status StreamOrLine::ConnectLocked(const base::Context& ctx) {
  if (s_ || line_) return {};
  if (ep_.mode == "tcp") {
    auto dialled = DialTcp(ctx, ep_.host, ep_.port, ep_.dialTimeout);
    if (!dialled) {
      return base::Fail(base::Wrapf(std::move(dialled.error()), "{}: connecting", prefix_));
    }
    s_ = std::move(*dialled);
    rd_ = std::make_unique<Reader>(*s_);
    ++linkNumber_;
    return {};
  }
  if (ep_.mode == "serial") {
    auto taken = ep_.lines->Take(ep_.serialPort, ep_.serial);
    if (!taken) {
      return base::Fail(OpeningFailed(std::move(taken.error())));
    }
    auto user = std::make_unique<LineUser>(ep_.lines, std::move(*taken));
    auto opened = (*user)->Ensure(ctx);
    if (!opened) {
      return base::Fail(OpeningFailed(std::move(opened.error())));
    }
    line_ = std::move(user);
    ++linkNumber_;
    return {};
  }
  return base::Failf("{}: unknown mode {} (use tcp, serial)", prefix_, base::Quote(ep_.mode));
}

void StreamOrLine::CloseLocked() {
  rd_.reset();
  if (s_) s_->Close();
  s_.reset();
  line_.reset();  // the last user of the line closes its port
}

base::Status StreamOrLine::Run(const base::Context& ctx, const Line::Exchange& exchange,
                               std::optional<int> station) {
  sources::ExchangeGuard lock(mu_, ctx);
  if (!lock.Held()) return base::Fail(Stopped(ctx));
  // A device that did not answer is not asked again before its turn (its repeats included), so
  // its silence takes at most a tenth of the line; its poller backs it off meanwhile.
  const std::string who =
      station ? fmt::format("{} {}", prefix_, *station) : fmt::format("{} {}", prefix_, ep_.device);
  if (ep_.mode == "serial" && ep_.lines->HeldBack(ep_.serialPort, who)) {
    CloseLocked();  // a lost link to its poller, which backs it off
    return base::Fail(base::Error(fmt::format("{}: {}", prefix_, kHeldBackText), &base::kTimeout));
  }
  if (auto st = ConnectLocked(ctx); !st) return st;
  if (s_) {
    LineHold hold{*s_, *rd_};
    auto st = exchange(hold);
    if (hold.drop) CloseLocked();
    return st;
  }
  bool ran = false;
  base::Status result;
  LineOutcome outcome;
  auto st = (*line_)->Do(
      ctx,
      [&](LineHold& hold) -> base::Status {
        ran = true;
        result = exchange(hold);
        return {};
      },
      station, &outcome);
  ep_.lines->Note(ep_.serialPort, who, outcome);
  const bool drop = outcome.gaveBack;
  if (!st) {
    // A stop while waiting for the line, or the port that did not open again.
    CloseLocked();
    if (ctx.Done() || base::IsTimeout(st.error())) return st;
    return base::Fail(base::Wrapf(std::move(st.error()), "{}: opening serial port", prefix_));
  }
  if (ran && drop) CloseLocked();
  return result;
}

}  // namespace tarveloquin::protocols::linkstream
