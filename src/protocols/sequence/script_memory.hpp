// What the script engine allocates on a thread that runs a script, counted as it happens: the
// engine library's calls to the allocator are redirected (its imports, not the process's
// allocator), so that one call of a built-in that would make a gigabyte string or buffer is
// refused its memory when the run is past its budget, and a built-in that runs on after the run
// was stopped (a JSON.parse of a huge text) is refused its next allocation. The engine reports a
// refused allocation as out of memory and unwinds; the realm reports the run's own stop text.
//
// Counted: each block the engine allocates on the meter's thread while the meter runs, until it is
// freed, on whatever thread (the engine frees some on its helper threads). A block allocated
// before the run, or by a run before, is not counted when it is freed, so ordinary churn cannot
// drift the count upward. Refused: only while a run is in progress on the thread, only a large
// block, only at a place in the engine learnt at start-up to take the refusal as an ordinary
// out-of-memory (LearnSites), and never inside a collection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct JSContext;

namespace tarveloquin::protocols::sequence {

class AllocMeter {
 public:
  // Why the last allocation was refused.
  enum class Refusal { kNone, kMemory, kStopped };

  // Redirects the engine library's allocator imports, once for the process; call before the
  // engine starts. False when they could not be redirected: nothing is counted then.
  static bool Install();
  static bool Installed();

  // `wake` asks the meter's thread to look at its memory at its next interrupt check; it is called
  // on that thread from inside an allocation, so it must not allocate or take the engine's locks.
  AllocMeter(void (*wake)(void*), void* data);
  // After the engine instance whose blocks it counted is gone.
  ~AllocMeter();
  AllocMeter(const AllocMeter&) = delete;
  AllocMeter& operator=(const AllocMeter&) = delete;

  // On the meter's thread: counts from zero against `budget` bytes until End. Blocks counted by an
  // earlier run are no longer this run's.
  void Begin(std::size_t budget);
  void End();
  // Bytes allocated since Begin and not freed yet.
  std::size_t Live() const;
  // The growth of the engine's collected heap since Begin, as last read: counted with Live
  // against the budget.
  void SetCollectedGrowth(std::size_t bytes) { collected_ = static_cast<std::int64_t>(bytes); }
  // The memory check that wake asked for has run: a later crossing of the budget wakes again.
  void Checked();

  // From any thread: the run is being stopped. If the stop is not taken within a moment (the
  // script is inside one long built-in), the built-in's next allocation is refused.
  void Stop();
  // The stop was taken (the script is unwinding), or forgotten: nothing more is refused for it.
  void StopTaken();
  // True when a stop has waited past the moment a script takes one: the script is inside one
  // long built-in.
  bool StopOverdue() const;
  // Notes a refusal for a stop made otherwise than by an allocation of ours (the engine's heap
  // limit lowered).
  void NoteStopRefusal() { refusal_.store(static_cast<int>(Refusal::kStopped)); }
  // Why an allocation was last refused since Begin or the last call; forgets it.
  Refusal TakeRefusal();

  // Learning, on this thread, which places in the engine may be refused their blocks: while
  // kRefusable, the places that allocate large blocks; while kUnsafe, every place that allocates
  // (one that must never be refused wins). Done once, before any run: the engine's compiling
  // thread runs the built-ins that make values huge, and those whose allocations cannot fail.
  enum class Learning { kOff, kRefusable, kUnsafe };
  static void Learn(Learning mode);
  // Learns them, running the built-ins in the current realm of `cx`; leaves nothing behind
  // but its globals' names.
  static void LearnSites(JSContext* cx);
  // How many places may be refused.
  static std::size_t RefusableSites();

  // The allocator as the engine library calls it once Install has run, so that a test can make
  // the engine's calls itself (from a place never learnt, so never refused).
  struct Hooks {
    void* (*malloc)(std::size_t);
    void* (*calloc)(std::size_t, std::size_t);
    void* (*realloc)(void*, std::size_t);
    void (*free)(void*);
    int (*posixMemalign)(void**, std::size_t, std::size_t);
    void* (*memalign)(std::size_t, std::size_t);
  };
  static Hooks HooksForTest();

  // For the hooks only: whether an allocation of `bytes` more from `site` is refused (`block`: the
  // size of the block asked for, when it is not `bytes`).
  bool Refuse(std::size_t bytes, const void* site, std::size_t block = 0);
  void Add(std::size_t bytes) { live_.fetch_add(static_cast<std::int64_t>(bytes)); }
  void Sub(std::size_t bytes) { live_.fetch_sub(static_cast<std::int64_t>(bytes)); }
  std::uint32_t Generation() const { return generation_.load(std::memory_order_relaxed); }

 private:
  void (*wake_)(void*);
  void* data_;
  std::atomic<std::int64_t> live_{0};
  std::atomic<std::uint32_t> generation_{1};
  // This thread's only.
  std::int64_t budget_ = 0;
  std::int64_t collected_ = 0;
  bool woke_ = false;
  bool retrying_ = false;  // the last allocation asked for was refused
  // Any thread's.
  std::atomic<std::int64_t> stopAt_{0};  // steady nanoseconds; 0: no stop pending
  std::atomic<int> refusal_{0};
};

}  // namespace tarveloquin::protocols::sequence
