// The "pid" source kind's loop: one per device. It reads its process value, setpoint and mode
// inputs from the live tag values (or takes constants from its settings), steps its Controller
// once per cycle, publishes its output, status and control error as the samples "cv", "status"
// and "error", writes its output to the tags wired from it, and keeps output and integral in a
// state file across restarts.
//
// The pushed-source framework runs the loop as the device's listener: Run on the framework's
// listener task, which alone touches the controller, the remembered inputs and the save time.
// Writes run on a task of their own (on a shared thread of the logic nodes' pool), at most one at
// a time, so a slow device never delays a cycle; that task touches only what `mu_` guards.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "diag/log_fn.hpp"
#include "project/device.hpp"
#include "protocols/pid/controller.hpp"
#include "protocols/sequence/task_pool.hpp"
#include "sources/driver.hpp"
#include "tags/any_value.hpp"
#include "tags/store.hpp"

namespace tarveloquin::protocols::pid {

// True for manual: false is manual and true automatic; a text is manual when, trimmed, it is
// "manual" or "man" in any letter case; anything else is manual when its number is exactly 0.
bool ModeIsManual(const tags::AnyValue& value);

// The controller's tuning from a loop's settings.
Params ParamsOf(const project::PIDLoop& loop);

// The cycle a device runs at: its "cycleMs" from 100 up, otherwise 1000 ms.
base::Duration EffectiveCycle(const project::Device& device);
// How long a loop may stay silent before its tags go stale: three cycles, at least 5 s.
base::Duration SilenceOf(const project::Device& device);

// The state file of a device's loop under the data directory: "pid/<id>.json". Empty without a
// data directory; an error when the identifier cannot be a file name.
base::Result<std::filesystem::path> StatePath(std::string_view dataDir, std::string_view deviceId);

// The fingerprint of a tuning that a saved state must match: "kp|ti|td|direct|cvMin|cvMax|pvMin|
// pvMax".
std::string Fingerprint(const Params& params);

// What a loop is given besides its device.
struct LoopDeps {
  const tags::Store* reader = nullptr;  // required
  sources::WriteFunc write;             // none: the loop computes without writing
  std::filesystem::path state;          // the state file; empty: none
  diag::LogFn logf;
  base::Clock* clock = nullptr;  // the system clock when absent
};

class Loop final : public sources::Listener {
 public:
  // `device` must carry PID settings.
  Loop(project::Device device, LoopDeps deps);
  // Waits for a write task still running; its context has ended with the run.
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Nothing to release: the loop ends with its run context.
  void Close() override {}
  // Starts up, then runs one cycle per tick until `ctx` ends; saves its state and returns no error.
  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override;

  // Writes the controller's state to the state file; every failure is silent.
  void Save();
  // Applies a saved state whose fingerprint matches `configured`; true when applied.
  bool Restore(const Params& configured);

 private:
  enum InputSlot { kSp, kMode, kManualCv, kTrack, kTrackValue, kSlots };

  void StartUp(const base::Context& ctx);
  double StartingOutput(const Params& params) const;
  Inputs Gather(base::Time now);
  std::optional<tags::AnyValue> Input(InputSlot slot, const project::PIDInput& input);
  double NumberOf(InputSlot slot, const project::PIDInput& input, double fallback);
  void SetReason(std::string reason);
  void Report(std::string_view status, base::Time now, const sources::Deliver& deliver,
              double output, double error);
  void WriteOutput(const base::Context& ctx, double output);

  // Set at construction.
  const project::Device dev_;
  const project::PIDLoop spec_;
  const tags::Store& reader_;
  const sources::WriteFunc write_;
  const std::filesystem::path state_;
  const diag::LogFn logf_;
  base::Clock& clock_;
  const base::Duration cycle_;
  const std::string user_;  // the write origin's user text

  // The loop's task only.
  std::optional<Controller> ctl_;
  std::array<std::optional<tags::AnyValue>, kSlots> last_;  // last good value of a wired input
  std::optional<base::Instant> saved_;
  std::optional<sequence::PooledTask> writer_;  // replaced only once `writing_` is false

  std::mutex mu_;
  std::string status_;      // guarded by mu_
  std::string reason_;      // guarded by mu_
  double written_ = 0;      // guarded by mu_
  bool haveWrite_ = false;  // guarded by mu_
  bool writing_ = false;    // guarded by mu_
};

}  // namespace tarveloquin::protocols::pid
