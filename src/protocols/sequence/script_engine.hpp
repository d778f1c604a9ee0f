// The embedded JavaScript engine of the script nodes. A script body is compiled once into a
// program (kept as the engine's compiled form, shared read-only by every run of its device), and
// each run instantiates it in a fresh realm of the running thread's engine instance. The realm
// holds the standard objects only, plus the globals the caller defines; Date reads the run's
// clock. Runs are stopped through Interrupt, from any thread, with a reason text that the script
// cannot catch.
//
// Threads: CompileScript may be called from any thread at once (compiles are handed to one
// compiler thread that owns the compiling engine instance). Each thread that runs scripts gets
// an engine instance of its own on first use, reused for all its runs; a realm belongs to the
// thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

struct JSContext;
class JSObject;

namespace tarveloquin::protocols::sequence {

// The largest script body, in bytes.
inline constexpr std::size_t kMaxScriptBytes = 65536;
// How deep a script's calls may nest: this many nested calls of an ordinary function always fit.
inline constexpr int kMaxCallDepth = 500;

// A compiled script body: immutable, shared by every run of its device.
class Program;
using ProgramPtr = std::shared_ptr<const Program>;

// Compiles a script body (strict mode, unit "script") as the body of an anonymous function.
// Errors: "the script is empty", the size limit, and syntax errors as SyntaxMessage gives them.
base::Result<ProgramPtr> CompileScript(std::string_view code);
// The body a program was compiled from, as written.
std::string_view ProgramCode(const Program& program);

// Rewrites an engine syntax error "SyntaxError: <text> at script:L:C" into "line L: <text>", with L
// held to `lines` (an error on the wrapper's closing line is reported on the body's last line).
// A text without that position suffix comes back without the prefix only.
std::string SyntaxMessage(std::string_view error, std::int64_t lines);

// How a run of a script ended when it did not return.
struct ScriptFailure {
  enum class Kind {
    kInterrupted,  // stopped through Interrupt; message is the reason text
    kTooDeep,      // calls nested too deep
    kOutOfMemory,  // the instance's heap is full
    kException,    // the script threw; message as the result record shows it
    kOther,        // the engine failed otherwise
  };
  Kind kind = Kind::kOther;
  std::string message;
  std::int64_t line = 0;  // the script line, 0 when unknown
};

// A text as messages and logs carry it: at most 500 bytes, cut on a character boundary and then
// followed by "…".
std::string Cut500(std::string_view text);

// The message of a run that ended with its calls nested too deep.
std::string TooDeepMessage();
// The message of a run whose regular expression or built-in call ran out of stack with few calls
// of the script's own nested (a pattern that backtracks too deep, a built-in nesting deep).
std::string StackSpentMessage();

// Bytes of the live allocations of the whole process's allocator. What a script's values hold
// beside the engine's collected heap (array elements, string characters, the buffers of typed
// arrays, the tables of maps and of large objects) is allocated there.
std::size_t ProcessHeapInUse();

// Where the realms of a thread's runs are made. kShared: in one zone that the thread's engine
// instance keeps, so that what the engine compiles for a zone (the code of its inline caches)
// and the zone itself are made once, not at every run; a run's realm and its global are still
// new, and nothing of a past run's values can be reached from it. kOwn: each realm in a zone of
// its own, as runs were made in the gateway's own process (what a run's cost is measured
// against). Process-wide, kShared by default; set before the first run.
enum class RunZones { kShared, kOwn };
void SetRunZones(RunZones zones);

// A fresh realm on the calling thread's engine instance: the standard objects only, Date on
// `clock`. Made, used and destroyed on one thread. Heap is the byte limit of the instance's
// memory during the realm's life (0: the default of 64 MiB): the growth of the engine's collected
// heap and what the engine allocated beside it for the realm's runs (counted as it happens:
// script_memory.hpp), checked as each collection ends; one built-in call that would go far past it
// is refused its memory.
class ScriptRealm {
 public:
  explicit ScriptRealm(base::Clock& clock, std::size_t heap = 0);
  ~ScriptRealm();
  ScriptRealm(const ScriptRealm&) = delete;
  ScriptRealm& operator=(const ScriptRealm&) = delete;

  // False when the engine could not make the realm (its heap is exhausted).
  bool Ok() const;
  JSContext* Cx() const;
  JSObject* Global() const;

  // Instantiates `program` and calls its function with no arguments and `this` undefined.
  // On success gives the returned value's text form ("" for undefined and null).
  std::expected<std::string, ScriptFailure> Run(const Program& program);

  // Runs the promise reactions queued so far, and those they queue, in order. False when one
  // ended the run (a stop, a deep recursion, a full heap): TakeFailure tells which.
  bool RunJobs();
  // Forgets the promise reactions still queued: a failed run's never run in its recovery.
  void DropJobs();

  // Turns the pending exception or interrupt of a failed engine call into a failure; clears it.
  ScriptFailure TakeFailure();

  // What the realm's native functions find through Host: set by the caller that defines them.
  void SetHost(void* host);
  // The host data of the realm running on `cx`'s thread; null when none.
  static void* Host(JSContext* cx);

  // True while an interrupt is pending (not yet cleared).
  bool Interrupted() const;
  // For a native function of this realm: stops the script at once with `reason` (the first
  // reason stays), placed on the calling script line. The function then returns false with no
  // exception pending.
  void StopHere(std::string reason);

  // Stops the running script with `reason`, from any thread; the first reason stays until
  // ClearInterrupt. The script cannot catch it.
  void Interrupt(std::string reason);
  // Forgets an interrupt, so that the realm can run code again (a recovery, a state export);
  // after a script that filled the heap, collects its garbage first.
  void ClearInterrupt();
  // From any thread: the script looks at its memory at its next interrupt check, and stops with
  // the memory text when it is past its budget once its garbage is collected. The collections a
  // run's allocations bring look by themselves; between them, the watchdog asks.
  void CheckMemory();
  // The text used when the heap limit is reached ("the script used more than 64 MB of memory").
  void SetMemoryText(std::string text);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarveloquin::protocols::sequence
