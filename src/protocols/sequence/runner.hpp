// The runner: the life of one sequence or script device while a project runs. It is the device's
// listener on the generic pushed driver: it publishes the device's status tags, takes commands
// from writes to its command tag, from its trigger tag and from its schedules, decides by its
// whenBusy setting what happens to a command that arrives during a run, and executes the runs one
// after another on its own task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/durations.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "diag/log_fn.hpp"
#include "project/project.hpp"
#include "protocols/sequence/interlock.hpp"
#include "protocols/sequence/script_env.hpp"
#include "sources/driver.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::sequence {

// A command refused because the node is busy: a run is going on, or another node holds one of
// its devices. Tested with base::Is.
inline constexpr base::ErrorKind kBusy{"the sequence is busy"};

// A millisecond setting of a sequence or script device (time-outs, waits, schedules), held at the
// longest duration: validation refuses only negatives, and 1e13 ms (about 317 years) would wrap
// negative in nanoseconds and end a wait at once.
inline base::Duration SettingMs(std::int64_t ms) {
  return base::SaturatingDuration(std::chrono::milliseconds(ms));
}

// Where a command comes from, as logs and result records name it.
inline constexpr std::string_view kFromCommandTag = "a write to its command tag";
inline constexpr std::string_view kFromSchedule = "its schedule";

// A request for a run.
struct Command {
  base::Json value;    // the command value as it came
  std::string source;  // where it came from
  std::string id;      // the request identifier of the write that asked for it; empty otherwise
};

// The display names of a project's tags and the devices they belong to, built once per driver
// from every device and tag of the project and only read afterwards.
struct TagNames {
  std::map<std::string, std::string, std::less<>> names;     // tag id to "Device.Tag" or "Tag"
  std::map<std::string, std::string, std::less<>> deviceOf;  // tag id to its device's id

  // The display name of a tag; the identifier itself when it has none.
  std::string Name(std::string_view tagId) const;
};

// Builds the names of every tag of the project: the device's name, a point and the tag's name, or
// the tag's name alone when its device is missing or has no name.
TagNames NamesOf(const project::Project& project);

// The sorted devices whose tags the write steps (main and On failure) of `sequence` write; a tag
// outside `deviceOf` adds nothing.
std::vector<std::string> Targets(const std::map<std::string, std::string, std::less<>>& deviceOf,
                                 const project::Sequence& sequence);

class Runner;

// One run: given the runner, the device's context, the command and the function that publishes
// samples. It runs on the runner's task.
using Execute = std::function<void(Runner& runner, const base::Context& ctx, const Command& cmd,
                                   const sources::Deliver& emit)>;

struct RunnerSetup {
  project::Device device;
  // The device's sequence; for a script device one made of the script's trigger, busy, time-out,
  // freshness and schedule settings, without steps.
  project::Sequence spec;
  tags::Store* store = nullptr;  // may be null: no trigger is followed
  sources::WriteFunc write;      // may be empty
  diag::LogFn logf;              // may be empty
  std::shared_ptr<const TagNames> names;
  base::Clock* clock = nullptr;  // the system clock when null
  std::shared_ptr<Interlock> lock;
  std::vector<std::string> targets;  // sorted
  bool script = false;
  std::shared_ptr<const ScriptEnv> env;  // a script device's compiled script and names
  Execute execute;                       // the run; empty: the runtime's own
};

// One per device. Run is called by the device's listener task; Start from any task (a writer, the
// tag store's listener call, a schedule task). The runner's lock is never held while a run
// executes, nor while it logs or publishes.
class Runner : public std::enable_shared_from_this<Runner> {
 public:
  explicit Runner(RunnerSetup setup);

  // Runs until `ctx` ends, then returns no error: publishes the idle state, follows the trigger
  // tag, starts one task per schedule and executes the commands one after another.
  base::Status Run(const base::Context& ctx, sources::Deliver emit);

  // Asks for a run. No error means the command was queued (or replaced the one waiting), not that
  // it ran. In "ignore" mode a command during a run, or while another node holds one of this
  // node's devices, is refused with an error of kind kBusy.
  base::Status Start(base::Json value, std::string_view source, std::string id = {});

  // The number of runs started since the runner was built.
  std::int64_t RunCount() const;
  // The text the "ready" log line ends with.
  std::string TriggerNote() const;

  // For a run: counts it and puts the step back to 0; gives the run's number.
  std::int64_t BeginRun();
  // For a run: the step it is at.
  void SetStep(std::int64_t step);
  // A script device's state text, left by its last run; empty before the first.
  std::string ScriptState() const;
  void SetScriptState(std::string state);

  const project::Device& Device() const { return setup_.device; }
  const project::Sequence& Spec() const { return setup_.spec; }
  const RunnerSetup& Setup() const { return setup_; }
  base::Clock& Clock() const { return clock_; }
  // Logs through the node's log: a script device's lines begin "script <name>:".
  const diag::LogFn& Logf() const { return logf_; }

 private:
  void OnTag(const tags::Value& value);
  void Every(const base::Context& ctx, const project::SequenceSchedule& schedule);
  void Publish(const sources::Deliver& emit, std::string_view key, tags::AnyValue value,
               base::Time at) const;

  // Set at construction.
  const RunnerSetup setup_;
  base::Clock& clock_;
  const diag::LogFn logf_;
  const bool ignoreWhenBusy_;
  const bool onUpdate_;
  base::Signal wake_;  // a command is pending

  mutable std::mutex mu_;
  std::optional<Command> pending_;  // guarded by mu_
  bool running_ = false;            // guarded by mu_
  std::int64_t step_ = 0;           // guarded by mu_
  std::int64_t runs_ = 0;           // guarded by mu_
  base::Time started_;              // guarded by mu_
  bool seenTrigger_ = false;        // guarded by mu_
  std::string lastTrigger_;         // guarded by mu_
  base::Time lastAt_;               // guarded by mu_
  std::string scriptState_;         // guarded by mu_
};

// The log function of a script device: every line that begins "sequence <name>:" begins
// "script <name>:" instead.
diag::LogFn ScriptLog(diag::LogFn inner, std::string deviceName);

// A command value in its printed form ("%v"): numbers shortest, texts as they are, null as <nil>.
std::string FormatCommand(const base::Json& value);

}  // namespace tarveloquin::protocols::sequence
