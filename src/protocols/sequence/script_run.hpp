// One run of a script: a fresh realm with the host functions as globals, the compiled program run
// under the watchdog, its return value or exception turned into an outcome, the script's own
// onFailure recovery after a failure that had written, and the script's `state` carried to the
// next run as JSON text. The host (live on the gateway, or simulated by a test) does the reading,
// writing, publishing, waiting and logging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

// The most lines one run logs; a host notes the first call past them, and later calls are the
// script's own time, not a host call's.
inline constexpr int kMaxScriptLogs = 50;
// The largest state text a run leaves, in bytes.
inline constexpr std::size_t kMaxStateBytes = 65536;
// How often read and waitFor look at a tag again.
inline constexpr base::Duration kScriptPoll = std::chrono::milliseconds(25);
// How recent a value written by a script must be for `read` to take it, when the script gives no
// `freshMs`.
inline constexpr base::Duration kFreshDefault = std::chrono::milliseconds(5000);

// What a run's host functions do on the gateway or in a test. Called on the run's thread only.
class ScriptHost {
 public:
  virtual ~ScriptHost() = default;

  // A tag's usable value, or a sentence saying why there is none; an error for a name the host
  // cannot resolve.
  struct Peeked {
    std::optional<tags::AnyValue> value;
    std::string reason;
  };

  virtual void Log(std::string_view text) = 0;
  // The host's clock: Date, `read` and `waitFor` read it.
  virtual base::Clock& Clock() = 0;
  virtual base::Result<Peeked> Peek(std::string_view name) = 0;
  virtual void Progress(std::string_view text) = 0;
  virtual base::Status Publish(std::string_view name, const tags::AnyValue& value) = 0;
  // Waits `d` (at once for 0 or less): false when the host's context ended instead.
  virtual bool Sleep(base::Duration d) = 0;
  virtual base::Status Write(std::string_view name, const tags::AnyValue& value) = 0;
  // Whether anything has been written in this run.
  virtual bool Wrote() const = 0;
};

// A context for the recovery phase, made when it starts.
struct Recovery {
  base::Context ctx;
  std::function<void()> cancel;    // called once the phase has ended; may be empty
  std::function<bool()> timedOut;  // whether `ctx` ended by its time-out; may be empty
};

struct ScriptResult;

// What one run is given.
struct ScriptRun {
  ScriptHost* host = nullptr;
  base::Json command;                  // null: none
  base::Json trigger;                  // an object: "source", and "id" when there is one
  std::string state;                   // the previous run's state text; empty: none
  base::Duration fresh{};              // how long `read` waits for a usable value
  base::Duration limit{};              // the run's time-out, for the stop text
  std::function<Recovery()> recovery;  // empty: no recovery phase
  std::function<bool()> timedOut;      // whether the run's context ended by its time-out
  base::Duration compute{};            // 0: the watchdog's default
  std::size_t heap = 0;                // 0: the watchdog's default
  base::Clock* watchClock = nullptr;   // the watchdog's clock; the system clock when null
  // Told "onFailure" whenever the script registers a recovery function (`sofar.message` holds
  // the function's source text, empty when it has none), and "recovery" and "export" with the
  // result so far as those phases begin; may be empty.
  std::function<void(std::string_view phase, const ScriptResult& sofar)> reached;
  // Told each line a script engine process said on its standard error (a crash report); may be
  // empty.
  std::function<void(std::string_view line)> engineSaid;
};

// How a run ended.
struct ScriptResult {
  std::string outcome;  // "OK" or "FAILED"
  std::string message;
  std::int64_t line = 0;  // the failure's script line; 0 when none
  std::string state;      // the exported state; empty: none
  std::string onFailure;  // "", "SKIPPED", "OK" or "FAILED"
};

// Runs `program` once on the calling thread.
ScriptResult RunScript(const base::Context& ctx, const Program& program, const ScriptRun& run);

// The message and line of a failure as the run reports them.
std::pair<std::string, std::int64_t> ScriptError(const ScriptFailure& failure);

}  // namespace tarveloquin::protocols::sequence
