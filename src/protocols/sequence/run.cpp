#include "protocols/sequence/run.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "protocols/sequence/live_script.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/values.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPollEvery{25};
constexpr milliseconds kDefaultTimeout{60000};
constexpr milliseconds kDefaultFresh{5000};
constexpr milliseconds kDefaultWaitFor{5000};

std::string_view Words(std::string_view op) {
  if (op == "eq") return "equal to";
  if (op == "ne") return "different from";
  if (op == "lt") return "less than";
  if (op == "le") return "at most";
  if (op == "gt") return "greater than";
  if (op == "ge") return "at least";
  if (op == "in") return "one of";
  if (op == "notIn") return "none of";
  return op;
}

// One run of one sequence or script device.
class SequenceRun {
 public:
  SequenceRun(Runner& runner, const base::Context& device, const Command& cmd,
              const sources::Deliver& emit)
      : runner_(runner),
        rules_(runner),
        clock_(runner.Clock()),
        spec_(runner.Spec()),
        name_(runner.Device().name),
        device_(device),
        cmd_(cmd),
        command_(tags::AnyValue::FromJson(cmd.value)),
        emit_(emit),
        timeout_(spec_.timeoutMs < 1 ? kDefaultTimeout : SettingMs(spec_.timeoutMs)),
        fresh_(spec_.freshMs <= 0 ? kDefaultFresh : SettingMs(spec_.freshMs)) {}

  void Execute();

 private:
  void Publish(std::string_view key, tags::AnyValue value, base::Time at) const {
    emit_(sources::Sample{.key = std::string(key), .value = std::move(value), .at = at});
  }
  Outcome Steps(const base::Context& ctx);
  // The outcome of an "end" step, or nothing; an error fails the step.
  base::Result<std::optional<Outcome>> Do(const base::Context& ctx,
                                          const project::SequenceStep& step);
  std::vector<std::string> OnFailure();
  // The trimmed label of a main step (counted from 1); empty when it has none.
  std::string_view StepLabel(std::int64_t step) const;
  std::string Label(std::int64_t step) const;
  std::string Where(const Outcome& outcome) const;
  void Release() {
    if (taken_) runner_.Setup().lock->Release(runner_.Setup().targets);
    taken_ = false;
  }

  Runner& runner_;
  const StepRules rules_;
  base::Clock& clock_;
  const project::Sequence& spec_;
  const std::string& name_;
  const base::Context& device_;
  const Command& cmd_;
  const tags::AnyValue command_;
  const sources::Deliver& emit_;
  const base::Duration timeout_;
  const base::Duration fresh_;
  Progress progress_;
  bool taken_ = false;
};

std::string_view SequenceRun::StepLabel(std::int64_t step) const {
  if (step < 1 || step > static_cast<std::int64_t>(spec_.steps.size())) return {};
  return base::TrimSpace(spec_.steps[static_cast<std::size_t>(step - 1)].label);
}

std::string SequenceRun::Label(std::int64_t step) const {
  std::string_view label = StepLabel(step);
  if (label.empty()) return {};
  return fmt::format(" ({})", label);
}

std::string SequenceRun::Where(const Outcome& outcome) const {
  if (runner_.Setup().script) {
    return outcome.line > 0 ? fmt::format(" at line {}", outcome.line) : std::string();
  }
  return fmt::format(" at step {}{}", outcome.step, Label(outcome.step));
}

void SequenceRun::Execute() {
  // A script's time-out starts once its engine is ready: an engine's start is not the script's
  // time (a failure to start is the run's own failure, reported by the run).
  if (runner_.Setup().script) (void)StartScriptEngine(device_);
  // A run that ends before its script reaches the engine (a lock waited out, a stop) gives the
  // engine back all the same: one kept while the node idles would hold the others' runs.
  struct GiveBack {
    ~GiveBack() { ReleaseScriptEngine(); }
  } giveBack;
  const base::Time start = clock_.Now();
  const std::int64_t n = runner_.BeginRun();
  ClockDeadline run(device_, clock_, start.Add(timeout_));
  Publish("command", command_, start);
  Publish("step", std::int64_t{0}, start);
  Publish("message", std::string(), start);
  Publish("runs", n, start);

  Outcome outcome;
  bool waitedOut = false;
  const RunnerSetup& setup = runner_.Setup();
  if (setup.lock && !setup.targets.empty()) {
    std::string holder;
    taken_ = setup.lock->Acquire(run.Get(), setup.targets, name_, [&](std::string_view who) {
      holder = std::string(who);
      const base::Time at = clock_.Now();
      Publish("status", std::string("WAITING"), at);
      Publish("message", fmt::format("waiting for {}, which writes to the same device", holder),
              at);
      diag::Logf(runner_.Logf(), "info",
                 "sequence {}: run {} waits for {}, which writes to the same device", name_, n,
                 holder);
    });
    if (!taken_) {
      waitedOut = true;
      outcome = {.status = std::string(kStatusFailed),
                 .message = fmt::format(
                     "waited {} for {}, which writes to the same device, and it did not finish",
                     base::FormatDuration(timeout_), holder)};
    }
  }
  std::string onFailureWord;
  if (!waitedOut) {
    const base::Time at = clock_.Now();
    Publish("status", std::string("RUNNING"), at);
    Publish("message", std::string(), at);
    if (setup.script) {
      ScriptWork work = RunLiveScript(runner_, run, device_, progress_, timeout_, emit_, cmd_);
      outcome = std::move(work.outcome);
      onFailureWord = std::move(work.onFailure);
    } else {
      outcome = Steps(run.Get());
      if (!device_.Done() && run.Expired() && outcome.status == kStatusFailed) {
        outcome.message =
            fmt::format("timed out after {}{}", base::FormatDuration(timeout_), Where(outcome));
      }
    }
  }
  if (device_.Done()) {
    diag::Logf(runner_.Logf(), "warning",
               "sequence {}: run {} was cut short{}: the gateway stopped it", name_, n,
               Where(outcome));
    Release();
    return;
  }

  if (outcome.status == kStatusFailed && !spec_.onFailure.empty()) {
    if (!progress_.wrote) {
      outcome.message += "; the On failure steps did not run: nothing had been written";
      onFailureWord = "SKIPPED";
    } else {
      std::vector<std::string> problems = OnFailure();
      if (device_.Done()) {
        diag::Logf(runner_.Logf(), "warning",
                   "sequence {}: run {} was cut short in its On failure steps: the gateway "
                   "stopped it",
                   name_, n);
        Release();
        return;
      }
      if (!problems.empty()) {
        outcome.message += fmt::format("; On failure {}", fmt::join(problems, "; On failure "));
        onFailureWord = "FAILED";
      } else {
        outcome.message += "; the On failure steps ran";
        onFailureWord = "OK";
      }
    }
  }

  const base::Time end = clock_.Now();
  RunRecord record{
      .command = cmd_.value,
      .durationMs = std::chrono::duration_cast<milliseconds>(end.Sub(start)).count(),
      .startedAt = start,
      .endedAt = end,
      .id = cmd_.id,
      .script = setup.script,
      .device = name_,
      .line = outcome.line,
      .message = outcome.message,
      .onFailure = onFailureWord,
      .outcome = outcome.status,
      .run = n,
      .step = outcome.step,
      .stepLabel = std::string(StepLabel(outcome.step)),
  };
  Publish("status", outcome.status, end);
  Publish("step", outcome.step, end);
  Publish("message", outcome.message, end);
  Publish("result", WriteRecord(record), end);
  if (outcome.status == kStatusOk) {
    diag::Logf(runner_.Logf(), "info", "sequence {}: run {} OK (command {} from {}, {} ms){}",
               name_, n, FormatCommand(cmd_.value), cmd_.source, record.durationMs,
               outcome.message.empty() ? std::string() : ": " + outcome.message);
  } else {
    diag::Logf(runner_.Logf(), "warning", "sequence {}: run {} FAILED{} (command {} from {}): {}",
               name_, n, Where(outcome), FormatCommand(cmd_.value), cmd_.source, outcome.message);
  }
  Release();
}

Outcome SequenceRun::Steps(const base::Context& ctx) {
  std::int64_t lastDone = 0;
  const auto failed = [](std::int64_t step, std::string message) {
    return Outcome{
        .status = std::string(kStatusFailed), .step = step, .message = std::move(message)};
  };
  for (std::size_t index = 0; index < spec_.steps.size(); ++index) {
    const auto i = static_cast<std::int64_t>(index + 1);
    const project::SequenceStep& step = spec_.steps[index];
    if (ctx.Done()) return failed(lastDone > 0 ? lastDone : 1, "stopped");
    if (step.when) {
      auto holds = rules_.Holds(ctx, *step.when, command_, progress_.lastWrite, fresh_);
      if (!holds) return failed(i, holds.error().Message());
      if (!*holds) continue;
    }
    runner_.SetStep(i);
    Publish("step", i, clock_.Now());
    auto done = Do(ctx, step);
    if (!done) return failed(i, done.error().Message());
    if (*done) {
      (*done)->step = i;
      return **done;
    }
    lastDone = i;
  }
  return Outcome{.status = std::string(kStatusOk), .step = lastDone};
}

base::Result<std::optional<Outcome>> SequenceRun::Do(const base::Context& ctx,
                                                     const project::SequenceStep& step) {
  const std::string message(base::TrimSpace(step.message));
  if (step.type == "end") {
    if (base::EqualFold(step.outcome, "fail")) {
      return Outcome{.status = std::string(kStatusFailed),
                     .message = message.empty() ? "the sequence ended as failed" : message};
    }
    return Outcome{.status = std::string(kStatusOk), .message = message};
  }
  if (step.type == "wait") {
    if (!rules_.Pause(ctx, SettingMs(step.delayMs))) return base::Fail("stopped");
    return std::nullopt;
  }
  if (step.type == "write") {
    auto value = rules_.ValueOf(step.value, command_);
    if (!value) return base::Fail(std::move(value.error()));
    const sources::WriteFunc& write = runner_.Setup().write;
    if (!write) return base::Fail("this runtime cannot write to devices");
    if (auto st = write(ctx, step.tagId, tags::ToJson(*value), "Sequence " + name_); !st) {
      std::string name =
          runner_.Setup().names ? runner_.Setup().names->Name(step.tagId) : step.tagId;
      return base::Fail(base::Error::Wrap(
          fmt::format("writing {} to {}: {}", FormatAny(*value), name, st.error().Message()),
          st.error()));
    }
    progress_.lastWrite = clock_.Now();
    progress_.wrote = true;
    if (!rules_.Pause(ctx, SettingMs(step.delayMs))) return base::Fail("stopped");
    return std::nullopt;
  }
  if (step.type == "waitFor") {
    if (!step.until) return base::Fail("the step has no condition to wait for");
    const base::Duration within =
        step.timeoutMs <= 0 ? base::Duration(kDefaultWaitFor) : SettingMs(step.timeoutMs);
    auto holds = rules_.HoldsWithin(ctx, *step.until, command_, progress_.lastWrite, within);
    if (!holds) return base::Fail(std::move(holds.error()));
    if (*holds) return std::nullopt;
    if (!message.empty()) return base::Fail(message);
    return base::Failf("{} within {}", rules_.Unmet(*step.until, progress_.lastWrite),
                       base::FormatDuration(within));
  }
  return base::Failf("step type {} is not one this runtime runs", base::Quote(step.type));
}

std::vector<std::string> SequenceRun::OnFailure() {
  // The On failure steps get a full time-out of their own, whatever the run used.
  ClockDeadline deadline(device_, clock_, clock_.Now().Add(timeout_));
  const base::Context& ctx = deadline.Get();
  std::vector<std::string> problems;
  for (std::size_t j = 0; j < spec_.onFailure.size(); ++j) {
    const project::SequenceStep& step = spec_.onFailure[j];
    std::string_view label = base::TrimSpace(step.label);
    std::string name =
        label.empty() ? fmt::format("step {}", j + 1) : fmt::format("step {} ({})", j + 1, label);
    if (ctx.Done()) {
      problems.push_back(name + " did not run: out of time");
      break;
    }
    if (step.when) {
      auto holds = rules_.Holds(ctx, *step.when, command_, progress_.lastWrite, fresh_);
      if (!holds) {
        problems.push_back(name + " failed: " + holds.error().Message());
        continue;
      }
      if (!*holds) continue;
    }
    if (step.type == "end") {
      problems.push_back(name + " is an End, which the On failure steps do not have");
      continue;
    }
    if (auto done = Do(ctx, step); !done) {
      problems.push_back(name + " failed: " + done.error().Message());
    }
  }
  return problems;
}

}  // namespace

std::string WriteRecord(const RunRecord& r) {
  base::Json j = base::Json::object();
  j["command"] = r.command;
  j["durationMs"] = r.durationMs;
  j["endedAt"] = base::FormatRfc3339(r.endedAt.Utc());
  if (!r.id.empty()) j["id"] = r.id;
  if (r.script && r.line > 0) j["line"] = r.line;
  j["message"] = r.message;
  if (!r.onFailure.empty()) j["onFailure"] = r.onFailure;
  j["outcome"] = r.outcome;
  j["run"] = r.run;
  j[r.script ? "script" : "sequence"] = r.device;
  j["startedAt"] = base::FormatRfc3339(r.startedAt.Utc());
  if (!r.script) {
    j["step"] = r.step;
    if (!r.stepLabel.empty()) j["stepLabel"] = r.stepLabel;
  }
  return base::WriteJson(j, {.sortKeys = true});
}

StepRules::Operand StepRules::OperandOf(std::string_view tagId, const tags::AnyValue& command,
                                        base::Time after) const {
  if (tagId.empty()) return {.value = command};
  const RunnerSetup& setup = runner_.Setup();
  if (setup.store == nullptr) return {.problem = "the tag store is not available"};
  const std::string name = setup.names ? setup.names->Name(tagId) : std::string(tagId);
  std::optional<tags::Value> v = setup.store->Get(tagId);
  if (!v) return {.problem = fmt::format("{} has not been read yet", name)};
  if (!v->quality.Usable()) {
    std::string problem = fmt::format("{} is {}", name, base::AsciiLower(v->quality.Text()));
    if (!v->error.empty()) problem += fmt::format(" ({})", v->error);
    return {.problem = std::move(problem)};
  }
  if (v->value.IsNull()) return {.problem = fmt::format("{} has no value", name)};
  if (!after.IsZero() && !v->sourceTimestamp.After(after)) {
    return {.problem = fmt::format("{} has not been read since the last write", name)};
  }
  return {.value = std::move(v->value)};
}

bool StepRules::Pause(const base::Context& ctx, base::Duration d) const {
  if (d <= base::Duration::zero()) return !ctx.Done();
  return runner_.Clock().Sleep(ctx, d) == base::Wake::kElapsed;
}

base::Result<bool> StepRules::Holds(const base::Context& ctx,
                                    const project::SequenceCondition& condition,
                                    const tags::AnyValue& command, base::Time after,
                                    base::Duration fresh) const {
  base::Clock& clock = runner_.Clock();
  const base::Time deadline = clock.Now().Add(fresh);
  const tags::AnyValue against = tags::AnyValue::FromJson(condition.value);
  for (;;) {
    Operand operand = OperandOf(condition.tagId, command, after);
    if (operand.value) return Compare(condition.op, *operand.value, against);
    if (!clock.Now().Before(deadline)) {
      return base::Failf("{}, so the condition could not be decided", operand.problem);
    }
    if (!Pause(ctx, kPollEvery)) return base::Fail("stopped");
  }
}

base::Result<bool> StepRules::HoldsWithin(const base::Context& ctx,
                                          const project::SequenceCondition& condition,
                                          const tags::AnyValue& command, base::Time after,
                                          base::Duration within) const {
  base::Clock& clock = runner_.Clock();
  const base::Time deadline = clock.Now().Add(within);
  const tags::AnyValue against = tags::AnyValue::FromJson(condition.value);
  for (;;) {
    Operand operand = OperandOf(condition.tagId, command, after);
    if (operand.value) {
      auto holds = Compare(condition.op, *operand.value, against);
      if (!holds || *holds) return holds;
    }
    if (!clock.Now().Before(deadline)) return false;
    if (!Pause(ctx, kPollEvery)) return base::Fail("stopped");
  }
}

std::string StepRules::Unmet(const project::SequenceCondition& condition, base::Time after) const {
  const RunnerSetup& setup = runner_.Setup();
  const bool command = condition.tagId.empty();
  const std::string subject =
      command ? "the command"
              : (setup.names ? setup.names->Name(condition.tagId) : condition.tagId);
  std::string text = fmt::format("{} did not become {} {}", subject, Words(condition.op),
                                 FormatAny(tags::AnyValue::FromJson(condition.value)));
  if (command) return text;
  Operand operand = OperandOf(condition.tagId, tags::AnyValue(), after);
  if (operand.value) return text + fmt::format(" (it is {})", FormatAny(*operand.value));
  return text + fmt::format(" ({})", operand.problem);
}

base::Result<tags::AnyValue> StepRules::ValueOf(const std::optional<project::SequenceValue>& value,
                                                const tags::AnyValue& command) const {
  if (!value) return base::Fail("the write has no value");
  tags::AnyValue v;
  if (value->from == "command") {
    v = command;
  } else if (value->from == "constant") {
    if (value->constant) v = tags::AnyValue::FromJson(*value->constant);
  } else if (value->from == "tag") {
    Operand operand = OperandOf(value->tagId, command, base::Time());
    if (!operand.value) return base::Failf("{}, so there is nothing to write", operand.problem);
    v = std::move(*operand.value);
  } else {
    return base::Failf("the write takes its value from {}, which this runtime does not know",
                       base::Quote(value->from));
  }
  if (v.IsNull()) return base::Fail("the write has no value");
  if (!value->scale) return v;
  std::optional<double> x = Number(v);
  if (!x) return base::Failf("{} is not a number, so it cannot be scaled", FormatAny(v));
  const project::SequenceScale& s = *value->scale;
  auto y = Scale(s.clamp, s.round, s.inMin, s.inMax, s.outMin, s.outMax, *x);
  if (!y) return base::Fail(std::move(y.error()));
  return tags::AnyValue(*y);
}

void RunSequence(Runner& runner, const base::Context& ctx, const Command& cmd,
                 const sources::Deliver& emit) {
  SequenceRun(runner, ctx, cmd, emit).Execute();
}

}  // namespace tarveloquin::protocols::sequence
