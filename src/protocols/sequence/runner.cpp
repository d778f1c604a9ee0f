#include "protocols/sequence/runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "project/calendar.hpp"
#include "protocols/sequence/run.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

// How long the idle loop sleeps before it looks again; a command wakes it at once.
constexpr base::Duration kIdleWait = std::chrono::hours(1);
// How long a script node's engine process stays without a run before it is ended.
constexpr base::Duration kScriptEngineIdle = std::chrono::minutes(10);
// The shortest period of an interval schedule.
constexpr std::chrono::milliseconds kShortestPeriod{1000};

}  // namespace

std::string TagNames::Name(std::string_view tagId) const {
  if (auto it = names.find(tagId); it != names.end()) return it->second;
  return std::string(tagId);
}

TagNames NamesOf(const project::Project& project) {
  std::map<std::string_view, std::string_view> deviceNames;
  for (const project::Device& d : project.devices) deviceNames.emplace(d.id, d.name);
  TagNames out;
  for (const project::Tag& t : project.tags) {
    auto device = deviceNames.find(t.source.deviceId);
    if (device != deviceNames.end() && !device->second.empty()) {
      out.names.insert_or_assign(t.tagId, fmt::format("{}.{}", device->second, t.name));
    } else {
      out.names.insert_or_assign(t.tagId, t.name);
    }
    out.deviceOf.insert_or_assign(t.tagId, t.source.deviceId);
  }
  return out;
}

std::vector<std::string> Targets(const std::map<std::string, std::string, std::less<>>& deviceOf,
                                 const project::Sequence& sequence) {
  std::set<std::string> devices;
  auto add = [&](const std::vector<project::SequenceStep>& steps) {
    for (const project::SequenceStep& s : steps) {
      if (s.type != "write") continue;
      if (auto it = deviceOf.find(s.tagId); it != deviceOf.end()) devices.insert(it->second);
    }
  };
  add(sequence.steps);
  add(sequence.onFailure);
  return {devices.begin(), devices.end()};
}

diag::LogFn ScriptLog(diag::LogFn inner, std::string deviceName) {
  if (!inner) return {};
  return [inner = std::move(inner), from = fmt::format("sequence {}:", deviceName),
          to = fmt::format("script {}:", deviceName)](std::string_view level,
                                                      std::string_view message) {
    std::size_t at = message.find(from);
    if (at == std::string_view::npos) {
      inner(level, message);
      return;
    }
    std::string line(message);
    line.replace(at, from.size(), to);
    inner(level, line);
  };
}

std::string FormatCommand(const base::Json& value) {
  if (value.is_null()) return "<nil>";
  return tags::FormatValue(tags::AnyValue::FromJson(value));
}

Runner::Runner(RunnerSetup setup)
    : setup_(std::move(setup)),
      clock_(setup_.clock != nullptr ? *setup_.clock : base::SystemClock()),
      logf_(setup_.script ? ScriptLog(setup_.logf, setup_.device.name) : setup_.logf),
      ignoreWhenBusy_(base::EqualFold(setup_.spec.whenBusy, "ignore")),
      onUpdate_(base::EqualFold(setup_.spec.triggerOn, "update")) {}

std::int64_t Runner::RunCount() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::int64_t Runner::BeginRun() {
  std::lock_guard lock(mu_);
  step_ = 0;
  return ++runs_;
}

void Runner::SetStep(std::int64_t step) {
  std::lock_guard lock(mu_);
  step_ = step;
}

std::string Runner::ScriptState() const {
  std::lock_guard lock(mu_);
  return scriptState_;
}

void Runner::SetScriptState(std::string state) {
  std::lock_guard lock(mu_);
  scriptState_ = std::move(state);
}

std::string Runner::TriggerNote() const {
  const project::Sequence& spec = setup_.spec;
  if (!spec.triggerTagId.empty()) {
    std::string name = setup_.names ? setup_.names->Name(spec.triggerTagId) : spec.triggerTagId;
    return onUpdate_ ? fmt::format("; started by every new value of {}", name)
                     : fmt::format("; started when {} changes", name);
  }
  if (!spec.schedules.empty()) {
    return fmt::format("; started on {} schedule(s), and by a write to its command tag",
                       spec.schedules.size());
  }
  return "; started by a write to its command tag";
}

void Runner::Publish(const sources::Deliver& emit, std::string_view key, tags::AnyValue value,
                     base::Time at) const {
  emit(sources::Sample{.key = std::string(key), .value = std::move(value), .at = at});
}

base::Status Runner::Run(const base::Context& ctx, sources::Deliver emit) {
  {
    std::lock_guard lock(mu_);
    started_ = clock_.Now();
  }
  base::Remover unsubscribe;
  if (!setup_.spec.triggerTagId.empty() && setup_.store != nullptr) {
    // The store may call a listener once more after its removal: it holds the runner weakly.
    unsubscribe = setup_.store->Subscribe([weak = weak_from_this()](const tags::Value& v) {
      if (auto self = weak.lock()) self->OnTag(v);
    });
  }
  const bool ownEngine = setup_.script && !setup_.execute;
  // The engines live as long as some script node does; one starts with the design, so that the
  // first run finds it ready.
  std::optional<ScriptEngineHold> hold;
  if (ownEngine) {
    hold.emplace();
    SpawnScriptEngine();
  }
  if (setup_.script) {
    // A script device has no "step" tag.
    emit = [inner = std::move(emit)](sources::Sample s) {
      if (s.key != "step") inner(std::move(s));
    };
  }

  const base::Time now = clock_.Now();
  Publish(emit, "status", std::string("IDLE"), now);
  Publish(emit, "step", std::int64_t{0}, now);
  Publish(emit, "message", std::string(), now);
  Publish(emit, "runs", RunCount(), now);
  if (setup_.script) {
    diag::Logf(logf_, "info", "sequence {}: ready{}", setup_.device.name, TriggerNote());
  } else {
    diag::Logf(logf_, "info", "sequence {}: ready, {} steps{}", setup_.device.name,
               setup_.spec.steps.size(), TriggerNote());
  }

  std::vector<std::unique_ptr<base::Task>> schedules;
  for (std::size_t i = 0; i < setup_.spec.schedules.size(); ++i) {
    const project::SequenceSchedule& schedule = setup_.spec.schedules[i];
    schedules.push_back(std::make_unique<base::Task>(
        fmt::format("sequence {} schedule {}", setup_.device.name, i + 1),
        [this, &schedule](const base::Context& c) { Every(c, schedule); }, logf_, ctx));
  }

  const Execute& execute = setup_.execute ? setup_.execute : Execute(RunSequence);
  for (;;) {
    std::optional<Command> cmd;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        cmd = std::move(pending_);
        pending_.reset();
        running_ = true;
      }
    }
    if (!cmd) {
      // Engines without a run for an idle spell are ended; a later run starts a fresh one
      // before its time-out begins.
      const base::Duration idle = ownEngine ? kScriptEngineIdle : kIdleWait;
      const base::Wake wake = clock_.Sleep(ctx, idle, &wake_);
      if (wake == base::Wake::kStopped) break;
      if (ownEngine && wake == base::Wake::kElapsed) TrimScriptEngines(kScriptEngineIdle);
      continue;
    }
    execute(*this, ctx, *cmd, emit);
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    if (ctx.Done()) break;
  }

  schedules.clear();
  if (unsubscribe) unsubscribe();
  return {};
}

base::Status Runner::Start(base::Json value, std::string_view source, std::string id) {
  const std::string& name = setup_.device.name;
  std::optional<std::int64_t> busyAt;
  std::string holder;
  std::optional<base::Json> replaced;
  {
    std::lock_guard lock(mu_);
    if (running_ && ignoreWhenBusy_) {
      busyAt = step_;
    } else if (!running_ && ignoreWhenBusy_ && setup_.lock) {
      holder = setup_.lock->Holder(setup_.targets);
      if (holder == name) holder.clear();
    }
    if (!busyAt && holder.empty()) {
      if (pending_) replaced = std::move(pending_->value);
      pending_ = Command{.value = value, .source = std::string(source), .id = std::move(id)};
    }
  }
  const base::Error busy(std::string(kBusy.name), &kBusy);
  if (busyAt) {
    diag::Logf(logf_, "warning",
               "sequence {}: a command ({}) from {} was refused: a run is at step {}", name,
               FormatCommand(value), source, *busyAt);
    return base::Fail(base::Error::Wrap(
        fmt::format("{} (step {}); the command was not taken", kBusy.name, *busyAt), busy));
  }
  if (!holder.empty()) {
    diag::Logf(logf_, "warning",
               "sequence {}: a command ({}) from {} was refused: {} is running on the same device",
               name, FormatCommand(value), source, holder);
    return base::Fail(base::Error::Wrap(
        fmt::format("{}: {} is running on the same device; the command was not taken", kBusy.name,
                    holder),
        busy));
  }
  if (replaced) {
    diag::Logf(logf_, "info", "sequence {}: command {} replaces {}, which had not started yet",
               name, FormatCommand(value), FormatCommand(*replaced));
  }
  wake_.Notify();
  return {};
}

void Runner::OnTag(const tags::Value& v) {
  if (v.tagId != setup_.spec.triggerTagId) return;
  if (!v.quality.Usable() || v.value.IsNull()) return;
  std::string text = tags::FormatValue(v.value);
  {
    std::lock_guard lock(mu_);
    if (onUpdate_) {
      if (!v.sourceTimestamp.After(started_) || !v.sourceTimestamp.After(lastAt_)) return;
      lastAt_ = v.sourceTimestamp;
    } else {
      if (!seenTrigger_) {
        seenTrigger_ = true;
        lastTrigger_ = std::move(text);
        return;
      }
      if (text == lastTrigger_) return;
      lastTrigger_ = std::move(text);
    }
  }
  std::string source = "tag " + (setup_.names ? setup_.names->Name(v.tagId) : v.tagId);
  (void)Start(tags::ToJson(v.value), source);  // a refusal is logged by Start
}

void Runner::Every(const base::Context& ctx, const project::SequenceSchedule& schedule) {
  const base::Json value = schedule.value ? **schedule.value : base::Json(0);
  if (!schedule.at.empty()) {
    const project::Calendar calendar = schedule.Calendar();
    base::Time ref = clock_.Now();
    while (auto at = project::Await(calendar, ctx, clock_, ref)) {
      (void)Start(value, kFromSchedule);  // a refusal is logged by Start
      ref = *at;
    }
    return;
  }
  const base::Duration period =
      std::max<base::Duration>(SettingMs(schedule.everyMs), kShortestPeriod);
  base::Time next;
  {
    std::lock_guard lock(mu_);
    next = started_.Add(period);
  }
  while (clock_.SleepUntil(ctx, next) == base::Wake::kElapsed) {
    (void)Start(value, kFromSchedule);  // a refusal is logged by Start
    // Ticks missed while the clock jumped are dropped, as a ticker drops them.
    const base::Time now = clock_.Now();
    do {
      next = next.Add(period);
    } while (!next.After(now));
  }
}

}  // namespace tarveloquin::protocols::sequence
