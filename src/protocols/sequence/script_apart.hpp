// Script runs in a process of their own. The engine cannot be stopped inside one long built-in
// call, nor kept within a memory budget by a call that copies a large text at once, so each
// thread that runs scripts keeps one script engine process (started on first use, without a
// shell, with an environment holding nothing but the sanitizers' settings) and hands it its runs.
// The host functions (tags, writes, outputs, logs, waits) cross a socket to the calling thread,
// which also holds the run's outer bounds: a stop the engine has not taken within
// kStopGrace, processor time past 1.5 × the compute budget, or memory past the process's own
// limit (1.75 × the budget above what it held when the run began) end the process, and the run
// fails with the same text the engine would have given.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/sequence/script_run.hpp"

namespace tarveloquin::protocols::sequence {

// How long a stop may wait for the engine before its process is ended.
inline constexpr base::Duration kStopGrace = std::chrono::milliseconds(500);
// The hidden command word under which the gateway's own program runs a script engine process.
inline constexpr std::string_view kScriptEngineCommand = "script-engine";
// The environment variable that tells a script engine process its gateway's process id.
inline constexpr const char* kScriptEngineParent = "TV_SCRIPT_ENGINE_PARENT";

// The program (and its first arguments) started as a script engine process; its sockets are its
// descriptors 3 and 4. Set once at start-up, before any run; the default is the test build's
// helper.
void SetScriptEngineProgram(std::vector<std::string> argv);

// Runs `program` once in the calling thread's script engine process, with the same outcome as
// RunScript would give in this process; a run whose process had to be ended keeps the state it
// was given.
ScriptResult RunScriptApart(const base::Context& ctx, const Program& program, const ScriptRun& run);

// Starts the calling thread's engine process, if it has none, and waits until it is ready: for a
// caller whose runs are timed from their start (the script tests' real time).
base::Status StartScriptEngine();

// What the calling thread's engine process has used: its peak memory (resident) and its
// processor time; those of the last one ended when none runs now.
struct EngineUse {
  std::size_t peakBytes = 0;
  base::Duration cpu{};
};
EngineUse ScriptEngineUse();
// Ends the calling thread's engine process (the next run starts a fresh one).
void EndScriptEngine();

// The main loop of a script engine process on the socket `fd` (and `stopFd`, where only stops
// come): runs what it is handed until the sockets close. Returns the process's exit status.
int ScriptEngineMain(int fd = 3, int stopFd = 4);

}  // namespace tarveloquin::protocols::sequence
