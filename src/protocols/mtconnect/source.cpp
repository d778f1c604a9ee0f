#include "protocols/mtconnect/source.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "routing/steps.hpp"
#include "sources/pushed.hpp"

namespace tarveloquin::protocols::mtconnect {

tags::AnyValue ValueOf(const Observation& o) {
  if (auto number = routing::ParseNumber(o.value)) return *number;
  return base::TrimSpace(o.value);
}

Config ConfigOf(const project::Device& device) {
  std::int64_t timeoutSec = device.limits.timeoutMs / 1000;
  return Config{.host = device.host,
                .port = device.port == 0 ? kDefaultPort : device.port,
                .timeoutSec = timeoutSec > 0 ? timeoutSec : 10}
      .WithDefaults();
}

std::string LinkOf(const project::Device& device) {
  return fmt::format("{}:{}", device.host, device.port == 0 ? kDefaultPort : device.port);
}

Stream::Stream(Config cfg, base::Clock& clock) : client_(std::move(cfg)), clock_(clock) {}

base::Status Stream::Run(const base::Context& ctx, sources::Deliver deliver) {
  return Listen(ctx, std::move(deliver), [] {});
}

base::Status Stream::Listen(const base::Context& ctx, sources::Deliver deliver,
                            const std::function<void()>& up) {
  auto handler = [&deliver](const Observation& o) {
    if (o.IsUnavailable()) return;  // the tag keeps its last value
    sources::Sample s;
    s.key = o.dataItemId;
    s.value = ValueOf(o);
    if (auto at = o.Time()) s.at = *at;  // unreadable: the framework takes the time of receipt
    deliver(std::move(s));
  };
  std::int64_t position = 0;
  bool answered = false;
  base::Instant next = clock_.Steady() + kPollInterval;
  for (;;) {
    auto polled = client_.Poll(ctx, position, kSampleCount, handler);
    if (ctx.Done()) return {};
    if (!polled) return base::Fail(std::move(polled.error()));
    if (!answered) {
      answered = true;
      up();
    }
    position = *polled;
    // The timer's one pending tick: a poll that took longer than the interval is followed at
    // once, and the ticks it missed are not made up.
    base::Instant now = clock_.Steady();
    if (next > now) {
      // The wait ends at a point of the clock, which may move between the reading and the sleep.
      if (clock_.SleepUntil(ctx, clock_.Now().Add(next - now)) == base::Wake::kStopped ||
          ctx.Done()) {
        return {};
      }
      now = clock_.Steady();
    }
    do {
      next += kPollInterval;
    } while (next <= now);
  }
}

base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<Config>> devices,
    const sources::Deps& deps) {
  base::Clock* clock = deps.clock != nullptr ? deps.clock : &base::SystemClock();
  sources::PushedSpec<Config> spec{
      .name = std::string(kProtocol),
      // No exchange here: the first request is the listener's, so an agent that is down shows as
      // the device's error rather than failing the start.
      .bind = [clock](const sources::Configured<Config>& d, const std::vector<project::Tag>&)
          -> base::Result<std::unique_ptr<sources::Listener>> {
        return std::make_unique<Stream>(d.config, *clock);
      },
      .key = [](const project::Tag& t) { return ParseDataItem(t.source.path); },
      .link = [](const sources::Configured<Config>& d) { return LinkOf(d.device); },
  };
  return sources::NewPushed(spec, project, devices, deps);
}

}  // namespace tarveloquin::protocols::mtconnect
