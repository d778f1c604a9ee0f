// Script runs in a process of their own. The engine cannot be stopped inside one long built-in
// call, nor kept within a memory budget by a call that copies a large text at once, so a run is
// handed to a script engine process (started without a shell, with an environment holding
// nothing but the sanitizers' settings) leased from the gateway's pool of them.
// The host functions (tags, writes, outputs, logs, waits) cross a socket to the calling thread,
// which also holds the run's outer bounds: a stop the engine has not taken within kStopGrace,
// time outside host calls past 2 × the compute budget or processor time past 1.9 ×, or memory
// past the process's own limit (1.75 × the budget above what it held when the run began) end the
// process, and the run fails with the same text the engine would have given.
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

// Why a script engine process ended of itself, as its exit status says.
inline constexpr int kEngineExitGatewayGone = 0;  // its gateway closed its sockets
inline constexpr int kEngineExitBadMessage = 2;   // it was sent what is not a message of a run
inline constexpr int kEngineExitCannotSend = 3;   // a message to its gateway could not be sent
inline constexpr int kEngineExitOrphan = 4;       // its gateway was gone before it started
inline constexpr int kEngineExitOutOfMemory = 5;  // an allocation it could not do without failed

// The program (and its first arguments) started as a script engine process; its sockets are its
// descriptors 3 and 4. Set once at start-up, before any run; the default is the test build's
// helper.
void SetScriptEngineProgram(std::vector<std::string> argv);
std::vector<std::string> ScriptEngineProgram();

// Runs `program` once in an engine process of the pool (the one the calling thread holds, else
// one leased for the run), with the same outcome as RunScript would give in this process; a run
// whose process had to be ended keeps the state it was given, and an onFailure function it had
// registered after a write runs in a fresh one.
ScriptResult RunScriptApart(const base::Context& ctx, const Program& program, const ScriptRun& run);

// Leases an engine process for the calling thread's next run and waits until it is ready (or
// `ctx` ends): a run's time-out starts once its engine is ready.
base::Status StartScriptEngine(const base::Context& ctx = base::Context());
// Gives back the engine process the calling thread holds, if it still does (a run that ended
// before its script was handed to the engine): a lease is never kept past its run.
void ReleaseScriptEngine();
// Starts an idle engine process in the pool when it has none, without waiting for it: engines
// start with the design, not at a node's first run.
void SpawnScriptEngine();
// Ends the engine processes that have had no run for `idle`.
void TrimScriptEngines(base::Duration idle);

// Held by a script node while it runs: once no node holds the pool (a redeploy that leaves no
// script node), its idle engine processes are ended rather than kept for runs that will not come.
class ScriptEngineHold {
 public:
  ScriptEngineHold();
  ~ScriptEngineHold();
  ScriptEngineHold(const ScriptEngineHold&) = delete;
  ScriptEngineHold& operator=(const ScriptEngineHold&) = delete;
};

// What the engine process the calling thread holds (leasing one) has used: its peak memory
// (resident) and its processor time; those of the last one it held when it was ended.
struct EngineUse {
  std::size_t peakBytes = 0;
  base::Duration cpu{};
};
EngineUse ScriptEngineUse();
// Ends the engine process the calling thread holds (its next run starts a fresh one).
void EndScriptEngine();
// The process id of the engine process the calling thread holds; -1 when it holds none.
int ScriptEnginePid();

// The main loop of a script engine process on the socket `fd` (and `stopFd`, where only stops
// come): runs what it is handed until the sockets close. Returns the process's exit status.
int ScriptEngineMain(int fd = 3, int stopFd = 4);

}  // namespace tarveloquin::protocols::sequence
