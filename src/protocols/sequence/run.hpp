// One run of a sequence: it publishes its start, takes its target devices in the interlock, walks
// its steps (write, wait, waitFor, end) under the run's time-out, adds its On failure handling
// when it failed after writing, and ends with its status tags, the JSON result record on the
// "result" tag and one log line. The conditions and values of its steps read the tag store.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "project/logic.hpp"
#include "protocols/sequence/runner.hpp"
#include "protocols/sequence/task_pool.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

inline constexpr std::string_view kStatusOk = "OK";
inline constexpr std::string_view kStatusFailed = "FAILED";

// How a run's work ended.
struct Outcome {
  std::string status;     // "OK" or "FAILED"
  std::int64_t step = 0;  // the step the outcome belongs to; 0 for scripts
  std::string message;
  std::int64_t line = 0;  // the script line of a failure; 0 when unknown and for sequences
};

// What a run has written so far; shared by its main and On failure steps.
struct Progress {
  base::Time lastWrite;  // the last successful write; zero before the first
  bool wrote = false;
};

// A context for a stretch of work that ends when the clock passes `deadline`, or when the parent
// ends; it knows which of the two ended it. Clock time, not the real time of Context deadlines,
// so tests drive it with a fake clock.
class ClockDeadline {
 public:
  ClockDeadline(const base::Context& parent, base::Clock& clock, base::Time deadline)
      : cancel_(parent),
        timer_(
            "sequence run time-out",
            [this, &clock, deadline](const base::Context& c) {
              if (clock.SleepUntil(c, deadline) == base::Wake::kElapsed) {
                expired_.store(true);
                cancel_.Cancel();
              }
            },
            {}, cancel_.Get()) {}
  ~ClockDeadline() { timer_.Stop(); }
  ClockDeadline(const ClockDeadline&) = delete;
  ClockDeadline& operator=(const ClockDeadline&) = delete;

  const base::Context& Get() const { return cancel_.Get(); }
  bool Expired() const { return expired_.load(); }

 private:
  base::CancelSource cancel_;
  std::atomic<bool> expired_{false};
  PooledTask timer_;  // on a shared thread: a run does not start one of its own
};

// The result record of a finished run, as the "result" tag carries it.
struct RunRecord {
  base::Json command;  // as it came; a value JSON cannot carry is written as null
  std::int64_t durationMs = 0;
  base::Time startedAt, endedAt;
  std::string id;  // left out when empty
  bool script = false;
  std::string device;     // "script" or "sequence" by `script`
  std::int64_t line = 0;  // scripts, left out when 0
  std::string message;
  std::string onFailure;  // left out when empty
  std::string outcome;
  std::int64_t run = 0;
  std::int64_t step = 0;  // sequences
  std::string stepLabel;  // sequences, left out when empty
};

// Compact, keys sorted, HTML-safe escapes, times to the second in UTC.
std::string WriteRecord(const RunRecord& record);

// The conditions and values of a run's steps, over the runner's store, clock and names.
class StepRules {
 public:
  explicit StepRules(const Runner& runner) : runner_(runner) {}

  // A tag's value when it is usable and, with a non-zero `after`, read after it; the command for
  // an empty tag identifier. Otherwise the problem, in words.
  struct Operand {
    std::optional<tags::AnyValue> value;
    std::string problem;
  };
  Operand OperandOf(std::string_view tagId, const tags::AnyValue& command, base::Time after) const;
  // Decides a condition at once, waiting up to `fresh` only for a usable operand.
  base::Result<bool> Holds(const base::Context& ctx, const project::SequenceCondition& condition,
                           const tags::AnyValue& command, base::Time after,
                           base::Duration fresh) const;
  // Waits up to `within` for the condition to hold; false when it did not.
  base::Result<bool> HoldsWithin(const base::Context& ctx,
                                 const project::SequenceCondition& condition,
                                 const tags::AnyValue& command, base::Time after,
                                 base::Duration within) const;
  // Says which condition was not met, and what the operand was.
  std::string Unmet(const project::SequenceCondition& condition, base::Time after) const;
  // The value a write step writes.
  base::Result<tags::AnyValue> ValueOf(const std::optional<project::SequenceValue>& value,
                                       const tags::AnyValue& command) const;
  // Waits `d` on the runner's clock: true when it passed, false when `ctx` ended first.
  bool Pause(const base::Context& ctx, base::Duration d) const;

 private:
  const Runner& runner_;
};

// The runtime's run of a sequence or script device (an Execute).
void RunSequence(Runner& runner, const base::Context& ctx, const Command& cmd,
                 const sources::Deliver& emit);

}  // namespace tarveloquin::protocols::sequence
