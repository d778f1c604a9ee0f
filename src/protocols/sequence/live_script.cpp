#include "protocols/sequence/live_script.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/text.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/values.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

LiveHost::LiveHost(const Runner& runner, base::Context ctx, const sources::Deliver& emit,
                   sequence::Progress& progress)
    : runner_(runner),
      env_(*runner.Setup().env),
      ctx_(std::move(ctx)),
      emit_(emit),
      progress_(progress) {}

base::Clock& LiveHost::Clock() { return runner_.Clock(); }

bool LiveHost::Wrote() const { return progress_.wrote; }

bool LiveHost::Sleep(base::Duration d) {
  if (d <= base::Duration::zero()) return !ctx_.Done();
  return runner_.Clock().Sleep(ctx_, d) == base::Wake::kElapsed;
}

void LiveHost::Emit(std::string key, tags::AnyValue value) const {
  emit_(sources::Sample{
      .key = std::move(key), .value = std::move(value), .at = runner_.Clock().Now()});
}

void LiveHost::Log(std::string_view text) {
  ++logs_;
  const diag::LogFn& logf = runner_.Setup().logf;
  const std::string& device = runner_.Device().name;
  if (logs_ <= kMaxScriptLogs) {
    diag::Logf(logf, "info", "script {}: {}", device, text);
  } else if (logs_ == kMaxScriptLogs + 1) {
    diag::Logf(logf, "warning",
               "script {}: more than {} log lines in one run; the rest are dropped", device,
               kMaxScriptLogs);
  }
}

void LiveHost::Progress(std::string_view text) { Emit("message", std::string(text)); }

base::Result<std::string> LiveHost::TagId(std::string_view name) const {
  auto it = env_.tags.find(ScriptKey(name));
  if (it == env_.tags.end()) {
    return base::Failf("{} is not among the tags this script can use", base::Quote(name));
  }
  return it->second;
}

std::string LiveHost::DeviceOf(std::string_view tagId) const {
  if (!env_.deviceOf) return {};
  auto it = env_.deviceOf->find(tagId);
  return it == env_.deviceOf->end() ? std::string() : it->second;
}

base::Result<ScriptHost::Peeked> LiveHost::Peek(std::string_view name) {
  auto tagId = TagId(name);
  if (!tagId) return base::Fail(std::move(tagId.error()));
  base::Time after;
  if (auto it = wroteAt_.find(DeviceOf(*tagId)); it != wroteAt_.end()) after = it->second;
  StepRules::Operand operand = StepRules(runner_).OperandOf(*tagId, tags::AnyValue(), after);
  return Peeked{.value = std::move(operand.value), .reason = std::move(operand.problem)};
}

base::Status LiveHost::Write(std::string_view name, const tags::AnyValue& value) {
  auto tagId = TagId(name);
  if (!tagId) return base::Fail(std::move(tagId.error()));
  const std::string shown = FormatAny(value);
  auto allowed = env_.writes.find(*tagId);
  if (allowed == env_.writes.end()) {
    return base::Failf(
        "{} was not written to {}: the tag is not in the script's \"May write\" list", shown, name);
  }
  if (auto st = CheckRange(*tagId, allowed->second.min, allowed->second.max, name, value); !st) {
    return st;
  }
  if (writes_ >= kMaxScriptWrites) {
    return base::Failf("{} was not written to {}: one run writes at most {} times", shown, name,
                       kMaxScriptWrites);
  }
  const sources::WriteFunc& write = runner_.Setup().write;
  if (!write) {
    return base::Failf("{} was not written to {}: this runtime cannot write to devices", shown,
                       name);
  }
  ++writes_;
  if (auto st = write(ctx_, *tagId, tags::ToJson(value), "Script " + runner_.Device().name); !st) {
    return base::Fail(base::Error::Wrap(
        fmt::format("writing {} to {}: {}", shown, name, st.error().Message()), st.error()));
  }
  const base::Time now = runner_.Clock().Now();
  wroteAt_.insert_or_assign(DeviceOf(*tagId), now);
  progress_.lastWrite = now;
  progress_.wrote = true;
  if (std::ranges::find(written_, name) == written_.end()) written_.emplace_back(name);
  return {};
}

base::Status LiveHost::Publish(std::string_view name, const tags::AnyValue& value) {
  const std::string key = ScriptKey(name);
  auto it = env_.outputs.find(key);
  if (it == env_.outputs.end()) {
    return base::Failf("{} is not one of the script's outputs", base::Quote(name));
  }
  auto converted = OutputValue(it->second.name, it->second.type, value);
  if (!converted) return base::Fail(std::move(converted.error()));
  Emit("out:" + key, std::move(*converted));
  return {};
}

ScriptWork RunLiveScript(Runner& runner, const ClockDeadline& run, const base::Context& device,
                         sequence::Progress& progress, base::Duration timeout,
                         const sources::Deliver& emit, const Command& cmd) {
  const RunnerSetup& setup = runner.Setup();
  base::Clock& clock = runner.Clock();
  LiveHost host(runner, run.Get(), emit, progress);
  base::Json trigger = base::Json::object();
  trigger["source"] = cmd.source;
  if (!cmd.id.empty()) trigger["id"] = cmd.id;
  const std::int64_t freshMs = runner.Spec().freshMs;
  std::unique_ptr<ClockDeadline> recovery;
  ScriptRun script{
      .host = &host,
      .command = cmd.value,
      .trigger = std::move(trigger),
      .state = runner.ScriptState(),
      .fresh = freshMs <= 0 ? kFreshDefault : SettingMs(freshMs),
      .limit = timeout,
      // The recovery's time-out runs from the device's context: the run's may be used up.
      .recovery =
          [&] {
            recovery = std::make_unique<ClockDeadline>(device, clock, clock.Now().Add(timeout));
            host.SetContext(recovery->Get());
            // It lives until this function returns: the run may still ask how it ended.
            return Recovery{.ctx = recovery->Get(),
                            .timedOut = [d = recovery.get()] { return d->Expired(); }};
          },
      .timedOut = [&run] { return run.Expired(); },
      .watchClock = &clock,
      .engineSaid =
          [&](std::string_view line) {
            diag::Logf(setup.logf, "warning", "script {}: its script engine said: {}",
                       runner.Device().name, line);
          },
  };
  ScriptResult result = RunScriptApart(run.Get(), *setup.env->prog, script);
  if (result.onFailure == "FAILED" && !host.Written().empty()) {
    // Nothing undid what the run wrote: the plant must hear of it.
    diag::Logf(setup.logf, "error",
               "script {}: its onFailure function did not undo the run's writes; {} stay{} as "
               "the script wrote {}",
               runner.Device().name, fmt::join(host.Written(), ", "),
               host.Written().size() == 1 ? "s" : "", host.Written().size() == 1 ? "it" : "them");
  }
  runner.SetScriptState(std::move(result.state));
  return {.outcome = {.status = std::move(result.outcome),
                      .message = std::move(result.message),
                      .line = result.line},
          .onFailure = std::move(result.onFailure)};
}

}  // namespace tarveloquin::protocols::sequence
