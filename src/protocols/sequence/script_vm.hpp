// The engine instance of one script thread (`ThreadVm`): its context, the budgets of the run in
// progress (memory counted as the engine allocates, the interrupt that stops a run) and the promise
// jobs of the current realm. Made on first use on each thread that runs scripts and kept for the
// thread's life; used by the realms of script_engine.cpp only.
#pragma once

#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/Promise.h>
#include <js/RootingAPI.h>
#include <jsapi.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.hpp"
#include "protocols/sequence/script_memory.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces the C library's; its own figures are the live heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define TV_SANITIZER_ALLOCATOR 1
#endif

namespace tarveloquin::protocols::sequence {

// The heap of an engine instance outside a realm's own limit.
inline constexpr std::uint32_t kContextHeap = 16u << 20;

// The promise reactions of the current realm, run by Run once the script's function has returned,
// in order (a script's microtasks). Without a queue the engine cannot schedule them at all.
class RealmJobs final : public JS::JobQueue {
 public:
  void Init(JSContext* cx) { jobs_.init(cx); }
  void Reset() { jobs_.reset(); }
  // Forgets the jobs a realm left: they never run in the next one.
  void Clear() {
    if (jobs_.initialized()) jobs_.clear();
    next_ = 0;
  }
  // The oldest job not yet taken; null when none is left.
  JSObject* Take() {
    if (empty()) {
      Clear();
      return nullptr;
    }
    return jobs_[next_++];
  }

  JSObject* getIncumbentGlobal(JSContext* cx) override { return JS::CurrentGlobalOrNull(cx); }
  bool enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                         JS::HandleObject) override {
    if (!jobs_.append(job)) {
      JS_ReportOutOfMemory(cx);
      return false;
    }
    return true;
  }
  void runJobs(JSContext*) override {}
  bool empty() const override { return !jobs_.initialized() || next_ >= jobs_.length(); }

 private:
  js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override {
    return js::MakeUnique<SavedJobQueue>();
  }

  JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> jobs_;
  std::size_t next_ = 0;  // jobs before it have been taken
};

// The engine instance of one thread, made on first use and kept for the thread's life.
class ThreadVm {
 public:
  static ThreadVm* ForThread();

  ThreadVm();
  ~ThreadVm();
  ThreadVm(const ThreadVm&) = delete;
  ThreadVm& operator=(const ThreadVm&) = delete;

  JSContext* Cx() const { return cx_; }
  // An object of the zone the realms of this instance's runs are made in; null: each realm is
  // made in a zone of its own.
  JSObject* RunZone();
  RealmJobs& Jobs() { return jobs_; }

  void Begin(base::Clock* clock, std::size_t heap);
  void End();

  base::Clock* RunClock() const { return clock_; }
  void StopTaken() { meter_.StopTaken(); }
  void SetHost(void* host) { host_ = host; }
  void* Host() const { return host_; }

  void Interrupt(std::string reason);
  void ClearInterrupt();
  void SetMemoryText(std::string text);
  // From any thread: the running script looks at its memory at its next interrupt check, when
  // the process's allocations alone seem past the budget (a look from here is cheap; the script's
  // own collects its garbage first).
  void CheckMemory();
  void RequestMemoryCheck();
  // From inside an allocation of the engine on this thread: the same, without the locks an urgent
  // interrupt takes.
  static void Wake(void* data);
  // The reason and the line of an interrupt that stopped the script, if one did: also one that
  // a built-in never took, whose allocation was refused for it instead.
  std::optional<std::pair<std::string, std::int64_t>> Stopped();
  bool OutOfMemory();

  // Whether the heap was found full since the last call; forgets it.
  bool TakeOutOfMemory();
  // What a run that filled its heap ends with.
  std::string MemoryText();
  bool Interrupted();
  // Called by a native function on this thread: the stop takes effect as it returns false.
  void StopHere(std::string reason);

 private:
  static bool OnInterrupt(JSContext* cx);
  // The script line being executed, or with `skip` that of the frame that many script frames
  // further out; 0 when none is known.
  static std::int64_t CurrentLine(JSContext* cx, int skip = 0);

  // The run's memory growth: its collected heap's and what the engine allocated for it beside
  // (counted as it happens; where it cannot be, the process's allocations).
  std::size_t Growth();
  // Collects everything this instance holds, and waits for what the engine frees on its helper
  // threads after a collection (a collection starts by waiting for the last one's).
  void CollectAll();
  // Whether the run is past its budget once its garbage is gone; on the script's thread, where
  // the engine may collect.
  bool OverBudget();
  // Bytes held by the running realm's zone: its cells and what they allocated beside them;
  // none when it cannot be told. Walks the zone: only when the cheap count is past the budget.
  std::optional<std::size_t> RealmSize();
#if defined(__GLIBC__) || defined(TV_SANITIZER_ALLOCATOR)
  static std::size_t UsableSize(const void* p);
#endif
  // As each collection of a run ends: a run that seems past its budget is looked at again at
  // the next interrupt check, its garbage collected first (some is freed after the collection).
  static void OnCollected(JSContext*, JSGCStatus status, JS::GCReason, void* data);
  // A script inside one long built-in that allocates only young cells (JSON.parse of millions of
  // short strings): once its stop is overdue, the collected heap's limit comes down to what it
  // holds, so that its next cells that move to the old heap find no room.
  static void OnNurseryCollected(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason);
  static void OnOutOfMemory(JSContext* cx, void* data);

  JSContext* cx_ = nullptr;
  base::Clock* clock_ = nullptr;  // the current realm's; used on this thread only
  void* host_ = nullptr;          // the current realm's; used on this thread only
  RealmJobs jobs_;                // this thread's only
  // The global of an empty realm that holds the runs' zone for the instance's life.
  std::optional<JS::PersistentRootedObject> zone_;
  // The run's memory budget and what it counts from: this thread's, the budget and the base of
  // the allocations also read by CheckMemory.
  bool watching_ = false;  // a realm is running
  bool collecting_ = false;
  std::atomic<std::size_t> budget_{0};
  std::size_t baseGc_ = 0;
  std::atomic<std::size_t> baseMalloc_{0};
  std::size_t peak_ = 0;  // the largest growth seen
  std::atomic<bool> checkMemory_{false};
  bool heapLowered_ = false;    // the heap's limit is down for an overdue stop
  bool loweredInVain_ = false;  // a full collection came while it was down
  bool heapRestored_ = false;   // so it is up again
  std::size_t heapLimit_ = 0;   // the run's limit of the collected heap
  AllocMeter meter_{&ThreadVm::Wake, this};

  std::mutex mu_;
  bool interrupted_ = false;  // guarded by mu_
  bool stoppedHere_ = false;  // guarded by mu_
  bool outOfMemory_ = false;  // guarded by mu_
  std::string reason_;        // guarded by mu_
  std::string memoryText_;    // guarded by mu_
  std::int64_t line_ = 0;     // guarded by mu_
  // The script line of the built-in whose allocation was refused (-1: none known); 0: none
  // refused. Guarded by mu_.
  std::int64_t refusedLine_ = 0;
};

}  // namespace tarveloquin::protocols::sequence
