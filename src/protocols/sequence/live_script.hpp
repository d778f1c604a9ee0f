// A script run on the gateway: the live host over the runner's tag store, write function and
// samples, and the script work of a run as the run of a script device executes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "protocols/sequence/run.hpp"
#include "protocols/sequence/runner.hpp"
#include "protocols/sequence/script_run.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::sequence {

// The most writes one run hands to the write function (the most lines it logs: kMaxScriptLogs).
inline constexpr int kMaxScriptWrites = 1000;

// The host of one live run. Tags are named by the script's aliases; reads after a write to a
// device take only values read after that write.
class LiveHost final : public ScriptHost {
 public:
  LiveHost(const Runner& runner, base::Context ctx, const sources::Deliver& emit,
           sequence::Progress& progress);

  // The recovery phase runs under a context of its own.
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  // The tags this run has written, by display name, each once, in the order first written.
  const std::vector<std::string>& Written() const { return written_; }

  void Log(std::string_view text) override;
  base::Clock& Clock() override;
  base::Result<Peeked> Peek(std::string_view name) override;
  void Progress(std::string_view text) override;
  base::Status Publish(std::string_view name, const tags::AnyValue& value) override;
  bool Sleep(base::Duration d) override;
  base::Status Write(std::string_view name, const tags::AnyValue& value) override;
  bool Wrote() const override;

 private:
  base::Result<std::string> TagId(std::string_view name) const;
  std::string DeviceOf(std::string_view tagId) const;
  void Emit(std::string key, tags::AnyValue value) const;

  const Runner& runner_;
  const ScriptEnv& env_;
  base::Context ctx_;
  const sources::Deliver& emit_;
  sequence::Progress& progress_;
  std::map<std::string, base::Time, std::less<>> wroteAt_;  // by device
  int writes_ = 0;
  std::vector<std::string> written_;
  int logs_ = 0;
};

// How the script work of a run ended: the outcome (step 0) and the script's onFailure word.
struct ScriptWork {
  Outcome outcome;
  std::string onFailure;
};

// The script work of one run of a script device: `run` is the run's time-out, `device` the
// device's context (the recovery phase gets a fresh time-out under it). Keeps the script's state
// in the runner for its next run.
ScriptWork RunLiveScript(Runner& runner, const ClockDeadline& run, const base::Context& device,
                         sequence::Progress& progress, base::Duration timeout,
                         const sources::Deliver& emit, const Command& cmd);

}  // namespace tarveloquin::protocols::sequence
