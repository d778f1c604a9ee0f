#include "protocols/pid/loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/durations.hpp"
#include "base/text.hpp"
#include "protocols/pid/path.hpp"
#include "tags/convert.hpp"

namespace tarveloquin::protocols::pid {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kShortestCycle{100};
constexpr milliseconds kDefaultCycle{1000};
constexpr milliseconds kActuatorWait{3000};
constexpr milliseconds kActuatorPoll{50};
constexpr std::chrono::seconds kSaveEvery{60};
constexpr std::chrono::seconds kLeastSilence{5};
// A cycle longer than this (some 73 years) is taken as this: the loop's sums of cycles and
// readings (the next tick, one and a half cycles, three for the silence) then cannot overflow.
constexpr base::Duration kLongestCycle = base::Duration::max() / 4;

// The number a write tag or the PV holds when it can stand for a reading: usable quality and a
// finite number of any kind, or a boolean as 1 or 0.
std::optional<double> UsableNumber(const std::optional<tags::Value>& v) {
  if (!v || !v->quality.Usable()) return std::nullopt;
  return v->Number();
}

std::string QualityReason(const tags::Value& v) {
  return fmt::format("PV is {}: {}", base::AsciiLower(v.quality.Text()), v.error);
}

std::optional<double> FiniteNumber(const tags::AnyValue& v) {
  std::optional<double> n = tags::AsNumber(v);
  if (n && std::isfinite(*n)) return n;
  return std::nullopt;
}

}  // namespace

bool ModeIsManual(const tags::AnyValue& value) {
  if (const bool* b = value.Bool()) return !*b;
  if (const std::string* text = value.Text()) {
    std::string_view word = base::TrimSpace(*text);
    return base::EqualFold(word, "manual") || base::EqualFold(word, "man");
  }
  std::optional<double> n = tags::AsNumber(value);
  return n && *n == 0;
}

Params ParamsOf(const project::PIDLoop& loop) {
  return {.kp = loop.kp,
          .ti = loop.ti,
          .td = loop.td,
          .direct = base::EqualFold(loop.action, "direct"),
          .cvMin = loop.cvMin,
          .cvMax = loop.cvMax,
          .rateLimit = loop.cvRateLimit,
          .derivFilter = loop.derivFilter,
          .pvMin = loop.pvMin,
          .pvMax = loop.pvMax,
          .failsafeToValue = base::EqualFold(loop.failsafe, "value") ||
                             base::EqualFold(loop.failsafe, "go_to_value"),
          .failsafeValue = loop.failsafeValue};
}

base::Duration EffectiveCycle(const project::Device& device) {
  if (device.pid && device.pid->cycleMs >= kShortestCycle.count()) {
    return std::min(base::SaturatingDuration(milliseconds(device.pid->cycleMs)), kLongestCycle);
  }
  return kDefaultCycle;
}

base::Duration SilenceOf(const project::Device& device) {
  return std::max<base::Duration>(EffectiveCycle(device) * 3, kLeastSilence);
}

Loop::Loop(project::Device device, LoopDeps deps)
    : dev_(std::move(device)),
      spec_(dev_.pid.value_or(project::PIDLoop{})),
      reader_(*deps.reader),
      write_(std::move(deps.write)),
      state_(std::move(deps.state)),
      logf_(std::move(deps.logf)),
      clock_(deps.clock != nullptr ? *deps.clock : base::SystemClock()),
      cycle_(EffectiveCycle(dev_)),
      user_("PID " + dev_.name) {}

Loop::~Loop() { writer_.reset(); }

base::Status Loop::Run(const base::Context& ctx, sources::Deliver deliver) {
  StartUp(ctx);
  // A periodic tick on the cycle's grid that keeps at most one tick pending: a tick that falls
  // while a cycle runs is taken right after it; the others the loop was too slow to take are
  // dropped, not made up.
  base::Instant prev = clock_.Steady();
  base::Instant grid = prev + cycle_;  // the next tick
  auto passTicksUpTo = [&](base::Instant t) {
    if (grid <= t) grid += cycle_ * ((t - grid) / cycle_ + 1);
  };
  bool pending = false;
  bool first = true;
  while (!ctx.Done()) {
    if (!pending) {
      base::Time wake = clock_.Now().Add(grid - clock_.Steady());
      if (clock_.SleepUntil(ctx, wake) == base::Wake::kStopped || ctx.Done()) break;
    }
    const base::Instant at = clock_.Steady();
    passTicksUpTo(at);
    const base::Time now = clock_.Now();
    const base::Duration elapsed = at - prev;

    Inputs in = Gather(now);
    if (!first && elapsed > cycle_ + cycle_ / 2) {
      in.overrun = true;
      SetReason(fmt::format("cycle took {}, more than half a period late",
                            base::FormatDuration(std::chrono::round<milliseconds>(elapsed))));
    }
    const Output out = ctl_->Step(in, std::chrono::duration<double>(elapsed).count());
    Report(out.status, now, deliver, out.cv, out.error);
    if (write_ && !spec_.writeTagIds.empty()) WriteOutput(ctx, out.cv);
    if (!saved_ || at - *saved_ > kSaveEvery) {
      Save();
      saved_ = at;
    }
    prev = at;
    first = false;

    const base::Instant after = clock_.Steady();
    pending = grid <= after;
    passTicksUpTo(after);
  }
  Save();
  return {};
}

void Loop::StartUp(const base::Context& ctx) {
  const Params params = ParamsOf(spec_);
  if (!spec_.writeTagIds.empty()) {
    const base::Instant start = clock_.Steady();
    auto actuatorAnswers = [&] {
      for (const std::string& id : spec_.writeTagIds) {
        std::optional<tags::Value> v = reader_.Get(id);
        if (v && v->quality.Usable()) return true;
      }
      return false;
    };
    while (!actuatorAnswers()) {
      base::Duration left = kActuatorWait - (clock_.Steady() - start);
      if (left <= base::Duration::zero()) break;
      if (clock_.Sleep(ctx, std::min<base::Duration>(kActuatorPoll, left)) !=
          base::Wake::kElapsed) {
        break;
      }
    }
  }
  ctl_ = Controller::New(params, StartingOutput(params));
  if (Restore(params)) {
    diag::Logf(logf_, "info", "pid {}: continuing from the saved state (output {})", dev_.name,
               base::FormatG(ctl_->CV(), 3));
  } else {
    diag::Logf(logf_, "info", "pid {}: starting from output {}", dev_.name,
               base::FormatG(ctl_->CV(), 3));
  }
}

double Loop::StartingOutput(const Params& params) const {
  for (const std::string& id : spec_.writeTagIds) {
    if (std::optional<double> n = UsableNumber(reader_.Get(id))) return *n;
  }
  if (!spec_.manualCv.Wired() && spec_.manualCv.value) {
    if (auto n = FiniteNumber(tags::AnyValue::FromJson(*spec_.manualCv.value))) return *n;
  }
  return params.cvMin;
}

std::optional<tags::AnyValue> Loop::Input(InputSlot slot, const project::PIDInput& input) {
  if (input.Wired()) {
    std::optional<tags::Value> v = reader_.Get(input.tagId);
    if (v && v->quality.Usable() && !v->value.IsNull()) {
      last_[slot] = v->value;
      return std::move(v->value);
    }
    return last_[slot];
  }
  if (input.value && !(*input.value)->is_null()) return tags::AnyValue::FromJson(*input.value);
  return std::nullopt;
}

double Loop::NumberOf(InputSlot slot, const project::PIDInput& input, double fallback) {
  std::optional<tags::AnyValue> v = Input(slot, input);
  if (!v) return fallback;
  return FiniteNumber(*v).value_or(fallback);
}

Inputs Loop::Gather(base::Time now) {
  Inputs in;
  std::optional<tags::Value> pv = reader_.Get(spec_.pv.tagId);
  if (!pv) {
    in.pvFault = kStatusCommLoss;
    SetReason("PV has not been read yet");
  } else if (pv->quality == tags::kBad || pv->quality == tags::kConfigError) {
    in.pvFault = kStatusBadPv;
    SetReason(QualityReason(*pv));
  } else if (pv->quality.Usable()) {
    // Every number kind counts (an integer reading too); a text never does, even one that spells
    // a number.
    if (std::optional<double> n = pv->Number()) {
      in.pv = *n;
      base::Duration age = now.Sub(pv->gatewayTimestamp);
      if (spec_.pvTimeoutMs > 0 &&
          age > base::SaturatingDuration(milliseconds(spec_.pvTimeoutMs))) {
        in.pvFault = kStatusCommLoss;
        SetReason("PV has not updated for " +
                  base::FormatDuration(std::chrono::round<std::chrono::seconds>(age)));
      } else {
        SetReason("");
      }
    } else {
      in.pvFault = kStatusBadPv;
      SetReason("PV is not a number");
    }
  } else {
    in.pvFault = kStatusCommLoss;
    SetReason(QualityReason(*pv));
  }

  // The setpoint must be a finite number: an infinite one would leave the controller's integral
  // non-finite.
  if (std::optional<tags::AnyValue> sp = Input(kSp, spec_.sp)) {
    if (std::optional<double> n = FiniteNumber(*sp)) {
      in.sp = *n;
    } else if (in.pvFault.empty()) {
      in.pvFault = kStatusBadPv;
      SetReason("the setpoint is not a number");
    }
  } else if (in.pvFault.empty()) {
    in.pvFault = kStatusCommLoss;
    SetReason("the setpoint has not been read yet");
  }

  if (std::optional<tags::AnyValue> mode = Input(kMode, spec_.mode)) {
    in.manual = ModeIsManual(*mode);
  }
  in.manualCv = NumberOf(kManualCv, spec_.manualCv, ctl_->CV());
  if (std::optional<tags::AnyValue> track = Input(kTrack, spec_.track)) {
    in.track = tags::AsBool(*track).value_or(false);
  }
  in.trackValue = NumberOf(kTrackValue, spec_.trackValue, ctl_->CV());
  return in;
}

void Loop::SetReason(std::string reason) {
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
}

void Loop::Report(std::string_view status, base::Time now, const sources::Deliver& deliver,
                  double output, double error) {
  bool changed = false;
  std::string reason;
  {
    std::lock_guard lock(mu_);
    changed = status_ != status;
    if (changed) status_ = status;
    reason = reason_;
  }
  if (changed) {
    if (reason.empty() || status == kStatusOk) {
      diag::Logf(logf_, "info", "pid {}: {}, output {}", dev_.name, status,
                 base::FormatG(output, 3));
    } else {
      diag::Logf(logf_, "warning", "pid {}: {} ({}), output {}", dev_.name, status, reason,
                 base::FormatG(output, 3));
    }
  }
  deliver(sources::Sample{.key = std::string(kKeyCv), .value = tags::AnyValue(output), .at = now});
  deliver(
      sources::Sample{.key = std::string(kKeyStatus), .value = tags::AnyValue(status), .at = now});
  deliver(
      sources::Sample{.key = std::string(kKeyError), .value = tags::AnyValue(error), .at = now});
}

void Loop::WriteOutput(const base::Context& ctx, double output) {
  {
    std::lock_guard lock(mu_);
    if (writing_ || (haveWrite_ && written_ == output)) return;
    writing_ = true;
  }
  // The previous task has ended its work (writing_ was clear): joining it does not wait.
  writer_.reset();
  writer_.emplace(
      "pid write " + dev_.name,
      [this, output](const base::Context& wctx) {
        // Cleared however the task ends, so a write that throws cannot stop later writes.
        struct WritingDone {
          Loop& loop;
          double output;
          bool all = false;
          ~WritingDone() {
            std::lock_guard lock(loop.mu_);
            if (all) {
              loop.written_ = output;
              loop.haveWrite_ = true;
            }
            loop.writing_ = false;
          }
        } done{*this, output};
        bool all = true;
        for (const std::string& id : spec_.writeTagIds) {
          if (!write_(wctx, id, base::Json(output), user_)) all = false;
        }
        done.all = all;
      },
      logf_, ctx);
}

}  // namespace tarveloquin::protocols::pid
