// The watchdog of a script run: a task beside the run that stops the script when the run's
// context ends, or when the script computes too long without waiting in a host function. It
// counts time in 20 ms ticks of the run's clock while the script is outside host functions.
// The memory budget is the realm's: a script that passes it is stopped with the memory text by the
// realm itself, which looks at its memory as its collections end and when the watchdog asks it
// to, every 100 ms of counted time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/task.hpp"
#include "protocols/sequence/script_engine.hpp"

namespace tarveloquin::protocols::sequence {

inline constexpr base::Duration kDefaultCompute = std::chrono::seconds(2);
inline constexpr std::size_t kDefaultScriptHeap = std::size_t{64} << 20;
inline constexpr base::Duration kWatchTick = std::chrono::milliseconds(20);
// The counted ticks between two looks at the script's memory.
inline constexpr int kMemoryEvery = 5;

// What a run is stopped with when its context ends: "timed out after <limit>" when it ended
// because its time-out passed (`timedOut`, or a context deadline), "stopped" otherwise.
std::string StopText(const base::Context& ctx, base::Duration limit, bool timedOut = false);

// What a run is stopped with when it computes longer than `compute` without waiting, and when it
// passes its memory budget of `heap` bytes.
std::string ComputeText(base::Duration compute);
std::string MemoryText(std::size_t heap);

struct WatchOptions {
  base::Context ctx;             // the run's context: its end stops the script
  base::Duration limit;          // the run's time-out, for the stop text only
  base::Duration compute{};      // 0 or less: 2 s
  std::size_t heap = 0;          // bytes; 0: 64 MiB
  base::Clock* clock = nullptr;  // the system clock when null
  // Says whether the context ended by the run's time-out (a clock deadline cancels the context);
  // may be empty.
  std::function<bool()> timedOut;
};

// One watchdog over one realm. The run sets InHost while a host function runs; Stop is called
// once the watched call has returned (the destructor calls it too). The watching runs on a task
// that each running thread keeps for all its runs (starting a thread per run would cost more
// than the run), one guard at a time: a thread stops its guard before it starts the next.
class Guard {
 public:
  Guard(ScriptRealm& realm, WatchOptions options);
  ~Guard() { Stop(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void SetInHost(bool inHost) { inHost_.store(inHost); }
  bool InHost() const { return inHost_.load(); }
  // Ends the watchdog without interrupting; on the thread that made the guard; harmless twice.
  void Stop();
  // True once the watchdog has interrupted the script.
  bool Fired() const { return fired_.load(); }

 private:
  friend class Watcher;
  void Watch();

  ScriptRealm& realm_;
  const WatchOptions options_;
  base::Clock& clock_;
  std::atomic<bool> inHost_{false};
  std::atomic<bool> fired_{false};
  base::Signal done_;
  std::atomic<bool> stopping_{false};
  bool armed_ = false;
};

// Starts a watchdog over `realm`.
std::unique_ptr<Guard> Watch(ScriptRealm& realm, WatchOptions options);

// Sets the guard's in-host flag for its life and puts back what it found on every way out.
class InHost {
 public:
  explicit InHost(Guard* guard) : guard_(guard), was_(guard != nullptr && guard->InHost()) {
    if (guard_ != nullptr) guard_->SetInHost(true);
  }
  // Puts back what it found: a host function that script code inside another one called (the
  // test function of waitFor) leaves the outer one's flag set. Host functions convert their
  // arguments (a toString, a valueOf: the script's code) before they take the flag.
  ~InHost() {
    if (guard_ != nullptr) guard_->SetInHost(was_);
  }
  InHost(const InHost&) = delete;
  InHost& operator=(const InHost&) = delete;

 private:
  Guard* guard_;
  bool was_;
};

}  // namespace tarveloquin::protocols::sequence
