#include "timesync/syncer.hpp"

#include <cstdlib>

#include "platform/clock_setter.hpp"

namespace tarveloquin::timesync {

namespace {

constexpr base::Duration kCheckTimeout = base::seconds(20);

// "2026-01-02 15:04:05 +01:00" in the machine's local time.
std::string LocalStamp(base::Time t) {
  base::Time local = t.Local();
  auto f = local.Fields();
  int offset = local.OffsetSeconds();
  char sign = offset < 0 ? '-' : '+';
  int abs = std::abs(offset);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}:{:02d}", f.year, f.month,
                     f.day, f.hour, f.minute, f.second, sign, abs / 3600, (abs % 3600) / 60);
}

SyncerDeps WithDefaults(SyncerDeps deps) {
  if (!deps.ask) {
    const platform::Resolver* resolver =
        deps.resolver != nullptr ? deps.resolver : &platform::SystemResolver();
    deps.ask = [resolver](const base::Context& ctx, const std::vector<std::string>& servers) {
      return Best(ctx, servers, *resolver);
    };
  }
  if (!deps.set) deps.set = platform::SetSystemClock;
  if (deps.clock == nullptr) deps.clock = &base::SystemClock();
  return deps;
}

}  // namespace

base::Duration NextWait(base::Duration interval, int failures) {
  if (failures >= 6) return std::min<base::Duration>(interval, base::minutes(5));
  if (failures >= 1) return std::min<base::Duration>(interval, base::minutes(1));
  return interval;
}

Syncer::Syncer(Config cfg, diag::LogFn log, SyncerDeps deps)
    : cfg_(Normalize(std::move(cfg))),
      log_(std::move(log)),
      deps_(WithDefaults(std::move(deps))),
      clock_(*deps_.clock) {
  status_.state = "waiting";
  status_.setClock = cfg_.setClock;
}

Syncer::~Syncer() { Stop(); }

void Syncer::Stop() {
  if (loop_) loop_->Stop();
}

timesync::Status Syncer::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Syncer::Say(std::string_view level, const std::string& key, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    bool same = said_ == key;
    said_ = key;
    if (same) return;
  }
  diag::Logf(log_, level, "{}", message);
}

bool Syncer::Check(const base::Context& ctx) {
  auto sample = deps_.ask(ctx.WithTimeout(kCheckTimeout), cfg_.servers);
  base::Time checked = clock_.Now();

  if (!sample) {
    if (ctx.Token().stop_requested() || ctx.Done()) return false;
    {
      std::lock_guard lock(mu_);
      status_.state = "unreachable";
      status_.checkedAt = checked;
      status_.message = sample.error().Message();
    }
    Say("info", "unreachable",
        fmt::format("clock: no time server can be reached from here ({}). The device's clock is "
                    "used as it is, and it is checked again as soon as one answers",
                    sample.error().Message()));
    return false;
  }

  timesync::Status next;
  {
    std::lock_guard lock(mu_);
    next.setAt = status_.setAt;
    next.sets = status_.sets;
  }
  next.server = sample->server;
  next.offsetMs = OffsetMillis(sample->offset);
  next.checkedAt = checked;
  next.setClock = cfg_.setClock;
  const std::string d = Describe(sample->offset);
  const std::string& s = sample->server;
  base::Duration magnitude =
      sample->offset < base::Duration::zero() ? -sample->offset : sample->offset;

  if (magnitude <= cfg_.tolerance) {
    next.state = "in-step";
    next.message = fmt::format("the clock agrees with {} ({} it)", s, d);
    Say("info", "in-step", fmt::format("clock: in step with {} ({} it)", s, d));
  } else if (cfg_.setClock) {
    base::Time target = clock_.Now().Add(sample->offset);
    auto st = deps_.set(target);
    if (!st) {
      const std::string& why = st.error().Message();
      next.state = "drift";
      next.message = fmt::format("the clock is {} {} and could not be set: {}", d, s, why);
      Say("warning", "drift-cannot-set:" + why,
          fmt::format("clock: {} {}, and it could not be set: {}", d, s, why));
    } else {
      next.state = "set";
      next.setAt = clock_.Now();
      next.sets++;
      next.message = fmt::format("the clock was {} {} and has been set", d, s);
      {
        std::lock_guard lock(mu_);
        said_.clear();
      }
      diag::Logf(log_, "warning", "clock: was {} {}; set to {}", d, s, LocalStamp(target));
    }
  } else {
    const std::string note =
        cfg_.note.empty() ? std::string("the gateway does not set the clock here") : cfg_.note;
    next.state = "drift";
    next.message = fmt::format("the clock is {} {}; it is not set: {}", d, s, note);
    Say("warning", "drift-check-only",
        fmt::format("clock: {} {}. It is left as it is: {}", d, s, note));
  }

  std::lock_guard lock(mu_);
  status_ = std::move(next);
  return true;
}

void Syncer::Run(const base::Context& ctx) {
  int failures = 0;
  for (;;) {
    failures = Check(ctx) ? 0 : failures + 1;
    if (clock_.Sleep(ctx, NextWait(cfg_.interval, failures)) == base::Wake::kStopped) return;
    if (ctx.Done()) return;
  }
}

std::unique_ptr<Syncer> Start(Config cfg, diag::LogFn log, SyncerDeps deps) {
  auto syncer = std::make_unique<Syncer>(std::move(cfg), std::move(log), std::move(deps));
  // The loop's context is its own: only Stop ends it, not the caller's context.
  Syncer* self = syncer.get();
  syncer->loop_.emplace(
      "clock", [self](const base::Context& ctx) { self->Run(ctx); }, syncer->log_);
  return syncer;
}

timesync::Status StatusOf(const Syncer* syncer) {
  if (syncer == nullptr) {
    timesync::Status off;
    off.state = "off";
    return off;
  }
  return syncer->Status();
}

}  // namespace tarveloquin::timesync
