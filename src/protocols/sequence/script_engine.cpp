#include "protocols/sequence/script_engine.hpp"

#include <fmt/format.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCVector.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/experimental/JSStencil.h>
#include <js/friend/ErrorMessages.h>
#include <jsapi.h>
#include <jsfriendapi.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/task.hpp"
#include "base/text.hpp"
#include "protocols/sequence/script_memory.hpp"
#include "protocols/sequence/script_text.hpp"
#include "protocols/sequence/script_where.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' allocator replaces the C library's; its own figures are the live heap.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#define TV_SANITIZER_ALLOCATOR 1
#endif

namespace tarveloquin::protocols::sequence {

class Program {
 public:
  Program(RefPtr<JS::Stencil> stencil, std::int64_t lines)
      : stencil_(std::move(stencil)), lines_(lines) {}
  JS::Stencil* Stencil() const { return stencil_.get(); }
  // The lines of the script as written: a line the engine names past them (the wrapper's
  // closing line) is the last.
  std::int64_t Lines() const { return lines_; }

 private:
  RefPtr<JS::Stencil> stencil_;
  std::int64_t lines_;
};

namespace {

constexpr std::size_t kDefaultHeap = 64u << 20;
// A stack overflow with fewer of the script's frames than this was not its calls nesting.
constexpr int kDeepFrames = 64;
// The native stack a script may use: the guard against calls nested without end. 500 nested calls
// of an ordinary function take a fraction of it (in the sanitizer build 4 000 fit, 1 000 through
// Array.prototype.map); the threads that run scripts have 8 MiB.
constexpr std::size_t kScriptStackQuota = 1u << 20;
// The compiler's stack quota: deep nesting in a body gives an error, not a crash.
constexpr std::size_t kCompileStackQuota = 1u << 20;
// The heap that the realms of past runs may hold before they are collected.
constexpr std::uint32_t kCollectAbove = 8u << 20;
// The heap of an engine instance outside a realm's own limit.
constexpr std::uint32_t kContextHeap = 16u << 20;
// A run whose memory grew past this gives what it freed back to the system as it ends: the
// allocator would otherwise keep those pages for good.
constexpr std::size_t kTrimAbove = 8u << 20;

// Engine-specific globals that a realm does not offer: a script sees the standard objects only.
constexpr std::string_view kDroppedGlobals[] = {"InternalError", "uneval"};

const JSClass kGlobalClass = {
    "global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Into a buffer of our own: a block the engine allocated and our code freed would pass its
// allocation hooks by (the engine's frees are counted, not the process's).
std::string EngineText(JSContext* cx, JS::HandleString s) {
  if (!s) return {};
  JSLinearString* linear = JS_EnsureLinearString(cx, s);
  if (linear == nullptr) {
    JS_ClearPendingException(cx);
    return {};
  }
  std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
  out.resize(JS::DeflateStringToUTF8Buffer(linear, mozilla::Span(out.data(), out.size())));
  // A string with a NUL inside ends there, as the engine's C text of it did.
  if (const auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return out;
}

}  // namespace

std::string ValueText(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return {};
  }
  return EngineText(cx, s);
}

// The engine instance of one thread, made on first use and kept for the thread's life. Outside
// the anonymous namespace: ScriptRealm's state holds it.
class ThreadVm;

namespace {

// Process-wide start and end of the engine, and the one compiling instance. Engine instances
// made later are destroyed (thread ends) before this at the process's exit.
class Engine {
 public:
  static Engine& Get() {
    static Engine engine;
    return engine;
  }

  // Runs `fn` on the compiler thread with its context, one compile at a time.
  template <typename Fn>
  auto OnCompiler(Fn fn) -> decltype(fn(static_cast<JSContext*>(nullptr))) {
    using R = decltype(fn(static_cast<JSContext*>(nullptr)));
    std::optional<R> out;
    std::mutex doneMu;
    std::condition_variable done;
    {
      std::lock_guard lock(mu_);
      queue_.push_back([&](JSContext* cx) {
        R r = fn(cx);
        std::lock_guard l(doneMu);
        out.emplace(std::move(r));
        done.notify_one();
      });
    }
    wake_.notify_one();
    std::unique_lock l(doneMu);
    done.wait(l, [&] { return out.has_value(); });
    return std::move(*out);
  }

  ~Engine() {
    compiler_.reset();
    if (initialised_) JS_ShutDown();
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

 private:
  Engine() {
    // Before the engine allocates anything it could free through the hooks.
    AllocMeter::Install();
    initialised_ = JS_Init();
    if (!initialised_) return;
    JS::SetReduceMicrosecondTimePrecisionCallback(&Engine::ScriptNow);
    compiler_.emplace("script compiler", [this](const base::Context& ctx) { Compiler(ctx); });
    // The compiler learns where allocations may be refused before it takes any work: no run
    // starts before that.
    OnCompiler([](JSContext*) { return 0; });
  }

  static double ScriptNow(double realNow, JSContext* cx);

  void Compiler(const base::Context& ctx) {
    JSContext* cx = JS_NewContext(kContextHeap);
    if (cx == nullptr || !JS::InitSelfHostedCode(cx)) {
      if (cx != nullptr) JS_DestroyContext(cx);
      return Drain(ctx, nullptr);
    }
    JS_SetNativeStackQuota(cx, kCompileStackQuota);
    {
      // Reporting a syntax error makes an error object, which needs a realm.
      JS::RealmOptions options;
      JS::RootedObject global(
          cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
      std::optional<JSAutoRealm> realm;
      if (global) {
        realm.emplace(cx, global);
        if (AllocMeter::Installed()) AllocMeter::LearnSites(cx);
      }
      Drain(ctx, global ? cx : nullptr);
    }
    // Every program compiled here must be gone before its context: the engine needs that.
    JS_DestroyContext(cx);
  }

  void Drain(const base::Context& ctx, JSContext* cx) {
    for (;;) {
      std::function<void(JSContext*)> job;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, ctx.Token(), [&] { return !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job(cx);
    }
  }

  bool initialised_ = false;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::deque<std::function<void(JSContext*)>> queue_;  // guarded by mu_
  std::optional<base::Task> compiler_;
};

}  // namespace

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

class ThreadVm {
 public:
  static ThreadVm* ForThread() {
    Engine::Get();
    thread_local std::unique_ptr<ThreadVm> vm;
    if (!vm) {
      auto made = std::make_unique<ThreadVm>();
      if (made->cx_ == nullptr) return nullptr;
      vm = std::move(made);
    }
    return vm.get();
  }

  ThreadVm() {
    JSContext* cx = JS_NewContext(kContextHeap);
    if (cx == nullptr) return;
    if (!JS::InitSelfHostedCode(cx)) {
      JS_DestroyContext(cx);
      return;
    }
    JS_SetNativeStackQuota(cx, kScriptStackQuota);
    // Without WebAssembly a realm has no such global to resolve and drop on every run.
    JS::ContextOptionsRef(cx).setWasm(false);
    JS_AddInterruptCallback(cx, &ThreadVm::OnInterrupt);
    JS_SetGCCallback(cx, &ThreadVm::OnCollected, this);
    JS::SetGCNurseryCollectionCallback(cx, &ThreadVm::OnNurseryCollected);
    // A collection ends before the script goes on, so that the budget is read on a whole one.
    JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 0);
    JS::SetOutOfMemoryCallback(cx, &ThreadVm::OnOutOfMemory, this);
    JS_SetContextPrivate(cx, this);
    jobs_.Init(cx);
    JS::SetJobQueue(cx, &jobs_);
    cx_ = cx;
  }
  ~ThreadVm() {
    jobs_.Reset();  // its roots go before the context
    if (cx_ != nullptr) JS_DestroyContext(cx_);
  }
  ThreadVm(const ThreadVm&) = delete;
  ThreadVm& operator=(const ThreadVm&) = delete;

  JSContext* Cx() const { return cx_; }
  RealmJobs& Jobs() { return jobs_; }

  void Begin(base::Clock* clock, std::size_t heap) {
    clock_ = clock;
    ClearInterrupt();
    {
      std::lock_guard lock(mu_);
      outOfMemory_ = false;
      memoryText_ = fmt::format("the script used more than {} MB of memory", heap >> 20);
    }
    // The budget is the heap's growth during the realm's life: what earlier realms left for
    // the collector does not count against it.
    const std::size_t before = JS_GetGCParameter(cx_, JSGC_BYTES);
    heapLimit_ = std::min<std::size_t>(before + heap, UINT32_MAX);
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<std::uint32_t>(heapLimit_));
    // The collected heap's limit does not hold what its values allocate beside it: those are
    // counted as the process's allocations, read as each collection ends. The engine collects
    // a zone once its values have allocated this much (then half as much again as it kept), so a
    // run is looked at several times on its way to the budget.
    JS_SetGCParameter(cx_, JSGC_MALLOC_THRESHOLD_BASE,
                      static_cast<std::uint32_t>(std::max<std::size_t>(1, (heap >> 20) / 8)));
    budget_ = heap;
    baseGc_ = before;
    baseMalloc_ = ProcessHeapInUse();
    peak_ = 0;
    refusedLine_ = 0;
    meter_.Begin(heap);
    watching_ = true;
  }
  void End() {
    meter_.End();
    jobs_.Clear();
    clock_ = nullptr;
    host_ = nullptr;
    watching_ = false;
    checkMemory_.store(false);
    ClearInterrupt();
    bool collect = false;
    {
      std::lock_guard lock(mu_);
      collect = outOfMemory_;
      outOfMemory_ = false;
    }
    JS_SetGCParameter(cx_, JSGC_MAX_BYTES, UINT32_MAX);
    if (collect || peak_ > kTrimAbove) {
      // A run that held much: its realm goes now, and the pages it used go back to the system.
      CollectAll();
      JS::PrepareForFullGC(cx_);
      JS::NonIncrementalGC(cx_, JS::GCOptions::Shrink, JS::GCReason::API);
#if defined(__GLIBC__) && !defined(TV_SANITIZER_ALLOCATOR)
      malloc_trim(0);
#endif
      return;
    }
    // Each realm is a zone of its own, too small for the engine's own triggers to collect: the
    // realms of past runs pile up until collected here, once they hold enough.
    if (JS_GetGCParameter(cx_, JSGC_BYTES) > kCollectAbove) JS_GC(cx_);
  }

  base::Clock* RunClock() const { return clock_; }
  void StopTaken() { meter_.StopTaken(); }
  void SetHost(void* host) { host_ = host; }
  void* Host() const { return host_; }

  void Interrupt(std::string reason) {
    {
      std::lock_guard lock(mu_);
      if (interrupted_) return;
      interrupted_ = true;
      reason_ = std::move(reason);
      // A script inside one long built-in takes no interrupt: its allocations are refused
      // instead. Marked under the lock, so that a ClearInterrupt cannot come between and leave
      // a cleared run refused for a stop that is gone.
      meter_.Stop();
    }
    JS_RequestInterruptCallback(cx_);
  }
  void ClearInterrupt() {
    if (heapLowered_) {
      heapLowered_ = false;
      JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<std::uint32_t>(heapLimit_));
    }
    (void)meter_.TakeRefusal();
    std::lock_guard lock(mu_);
    meter_.StopTaken();
    interrupted_ = false;
    stoppedHere_ = false;
    refusedLine_ = 0;
    reason_.clear();
    line_ = 0;
  }
  void SetMemoryText(std::string text) {
    std::lock_guard lock(mu_);
    memoryText_ = std::move(text);
  }
  // From any thread: the running script looks at its memory at its next interrupt check, when
  // the process's allocations alone seem past the budget (a look from here is cheap; the script's
  // own collects its garbage first).
  void CheckMemory() {
    if (AllocMeter::Installed()) {
      if (meter_.Live() > budget_.load()) RequestMemoryCheck();
      return;
    }
    const std::size_t malloced = ProcessHeapInUse();
    const std::size_t base = baseMalloc_.load();
    if (malloced <= base || malloced - base <= budget_.load()) return;
    RequestMemoryCheck();
  }
  void RequestMemoryCheck() {
    checkMemory_.store(true);
    JS_RequestInterruptCallback(cx_);
  }
  // From inside an allocation of the engine on this thread: the same, without the locks an urgent
  // interrupt takes.
  static void Wake(void* data) {
    auto* vm = static_cast<ThreadVm*>(data);
    vm->checkMemory_.store(true);
    JS_RequestInterruptCallbackCanWait(vm->cx_);
  }
  // The reason and the line of an interrupt that stopped the script, if one did: also one that
  // a built-in never took, whose allocation was refused for it instead.
  std::optional<std::pair<std::string, std::int64_t>> Stopped() {
    std::lock_guard lock(mu_);
    if (stoppedHere_) return std::pair(reason_, line_);
    if (interrupted_ && refusedLine_ != 0) {
      return std::pair(reason_, std::max<std::int64_t>(refusedLine_, 0));
    }
    return std::nullopt;
  }
  bool OutOfMemory() {
    std::lock_guard lock(mu_);
    return outOfMemory_;
  }

  // Whether the heap was found full since the last call; forgets it.
  bool TakeOutOfMemory() {
    std::lock_guard lock(mu_);
    return std::exchange(outOfMemory_, false);
  }
  // What a run that filled its heap ends with.
  std::string MemoryText() {
    std::lock_guard lock(mu_);
    return memoryText_;
  }
  bool Interrupted() {
    std::lock_guard lock(mu_);
    return interrupted_;
  }
  // Called by a native function on this thread: the stop takes effect as it returns false.
  void StopHere(std::string reason) {
    const std::int64_t line = CurrentLine(cx_);
    std::lock_guard lock(mu_);
    if (!interrupted_) {
      interrupted_ = true;
      reason_ = std::move(reason);
    }
    if (!stoppedHere_) {
      stoppedHere_ = true;
      line_ = line;
    }
    JS_RequestInterruptCallback(cx_);
  }

 private:
  static bool OnInterrupt(JSContext* cx) {
    auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
    if (vm->checkMemory_.exchange(false) && vm->watching_) {
      const bool over = vm->OverBudget();
      vm->meter_.Checked();
      if (over) {
        {
          std::lock_guard lock(vm->mu_);
          vm->outOfMemory_ = true;
        }
        vm->Interrupt(vm->MemoryText());
      }
    }
    {
      std::lock_guard lock(vm->mu_);
      if (!vm->interrupted_) return true;
      if (vm->stoppedHere_) {
        JS_RequestInterruptCallback(cx);
        return false;
      }
    }
    vm->meter_.StopTaken();
    const std::int64_t line = CurrentLine(cx);
    std::lock_guard lock(vm->mu_);
    vm->stoppedHere_ = true;
    vm->line_ = line;
    // The stop holds until ClearInterrupt: script code that the engine calls later for this run
    // (a toString or getter while the result or the failure is read) stops at once too.
    JS_RequestInterruptCallback(cx);
    // No pending exception: the engine unwinds without running catch or finally blocks.
    return false;
  }
  // The script line being executed, or with `skip` that of the frame that many script frames
  // further out; 0 when none is known.
  static std::int64_t CurrentLine(JSContext* cx, int skip = 0) {
    JS::RootedObject stack(cx);
    if (!JS::CaptureCurrentStack(cx, &stack, JS::StackCapture(JS::MaxFrames(8 + skip)))) {
      JS_ClearPendingException(cx);
      return 0;
    }
    for (; skip > 0 && stack; --skip) {
      JS::RootedObject parent(cx);
      if (JS::GetSavedFrameParent(cx, nullptr, stack, &parent, JS::SavedFrameSelfHosted::Exclude) !=
          JS::SavedFrameResult::Ok) {
        return 0;
      }
      stack = parent;
    }
    return FirstLine(cx, stack);
  }

 private:
  // The run's memory growth: its collected heap's and what the engine allocated for it beside
  // (counted as it happens; where it cannot be, the process's allocations).
  std::size_t Growth() {
    const std::size_t gc = JS_GetGCParameter(cx_, JSGC_BYTES);
    const std::size_t gcGrowth = gc > baseGc_ ? gc - baseGc_ : 0;
    if (AllocMeter::Installed()) {
      meter_.SetCollectedGrowth(gcGrowth);
      return gcGrowth + meter_.Live();
    }
    const std::size_t malloced = ProcessHeapInUse();
    const std::size_t base = baseMalloc_.load();
    return (gc > baseGc_ ? gc - baseGc_ : 0) + (malloced > base ? malloced - base : 0);
  }
  // Collects everything this instance holds, and waits for what the engine frees on its helper
  // threads after a collection (a collection starts by waiting for the last one's).
  void CollectAll() {
    collecting_ = true;
    JS_GC(cx_);
    JS_GC(cx_);
    collecting_ = false;
  }
  // Whether the run is past its budget once its garbage is gone; on the script's thread, where
  // the engine may collect.
  bool OverBudget() {
    const std::size_t seen = Growth();
    peak_ = std::max(peak_, seen);
    if (seen <= budget_.load()) return false;
    CollectAll();
    const std::size_t growth = Growth();
    peak_ = std::max(peak_, growth);
    if (growth <= budget_.load()) return false;
    // The process's allocations are every thread's: another script, a driver's large message.
    // What the run's own realm holds decides; the rest is left out of the count from here on,
    // so that the realm is measured again only once the count grows by as much again.
    // Counted as allocated, the engine's own blocks are the run's alone.
    if (AllocMeter::Installed()) return true;
    const std::optional<std::size_t> own = RealmSize();
    if (!own || *own > budget_.load()) return true;
    baseMalloc_.fetch_add(growth - *own);
    return false;
  }
  // Bytes held by the running realm's zone: its cells and what they allocated beside them;
  // none when it cannot be told. Walks the zone: only when the cheap count is past the budget.
  std::optional<std::size_t> RealmSize() {
#if defined(__GLIBC__) || defined(TV_SANITIZER_ALLOCATOR)
    JS::RootedObject global(cx_, JS::CurrentGlobalOrNull(cx_));
    if (!global) return std::nullopt;
    JS::TabSizes sizes;
    if (!JS::AddSizeOfTab(cx_, global, &UsableSize, nullptr, &sizes)) {
      JS_ClearPendingException(cx_);
      return std::nullopt;
    }
    return sizes.objects_ + sizes.strings_ + sizes.private_ + sizes.other_;
#else
    return std::nullopt;
#endif
  }
#if defined(__GLIBC__) || defined(TV_SANITIZER_ALLOCATOR)
  static std::size_t UsableSize(const void* p) {
    return ::malloc_usable_size(const_cast<void*>(p));
  }
#endif
  // As each collection of a run ends: a run that seems past its budget is looked at again at
  // the next interrupt check, its garbage collected first (some is freed after the collection).
  static void OnCollected(JSContext*, JSGCStatus status, JS::GCReason, void* data) {
    auto* vm = static_cast<ThreadVm*>(data);
    if (status != JSGC_END || !vm->watching_ || vm->collecting_) return;

    const std::size_t growth = vm->Growth();
    vm->peak_ = std::max(vm->peak_, growth);
    if (growth > vm->budget_.load()) vm->RequestMemoryCheck();
  }
  // A script inside one long built-in that allocates only young cells (JSON.parse of millions of
  // short strings): once its stop is overdue, the collected heap's limit comes down to what it
  // holds, so that its next cells that move to the old heap find no room.
  static void OnNurseryCollected(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
    auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
    if (vm == nullptr || progress != JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END ||
        !vm->watching_ || vm->heapLowered_ || !vm->meter_.StopOverdue()) {
      return;
    }
    vm->heapLowered_ = true;
    vm->meter_.NoteStopRefusal();
    JS_SetGCParameter(cx, JSGC_MAX_BYTES,
                      static_cast<std::uint32_t>(JS_GetGCParameter(cx, JSGC_BYTES)));
  }
  static void OnOutOfMemory(JSContext* cx, void* data) {
    auto* vm = static_cast<ThreadVm*>(data);
    const AllocMeter::Refusal refusal = vm->meter_.TakeRefusal();
    if (refusal != AllocMeter::Refusal::kNone) {
      // Refused by us: the run ends with its stop's text at the script line that called the
      // built-in (read without allocating: the engine is reporting its out-of-memory).
      unsigned line = 0;
      if (!JS::DescribeScriptedCaller(cx, nullptr, &line)) line = 0;
      std::lock_guard lock(vm->mu_);
      if (vm->refusedLine_ == 0) vm->refusedLine_ = line > 0 ? line : -1;
    }
    if (refusal == AllocMeter::Refusal::kStopped) return;
    std::string text;
    {
      std::lock_guard lock(vm->mu_);
      vm->outOfMemory_ = true;
      text = vm->memoryText_;
    }
    // The script may catch the engine's own out-of-memory error; the interrupt it cannot.
    vm->Interrupt(std::move(text));
  }

  JSContext* cx_ = nullptr;
  base::Clock* clock_ = nullptr;  // the current realm's; used on this thread only
  void* host_ = nullptr;          // the current realm's; used on this thread only
  RealmJobs jobs_;                // this thread's only
  // The run's memory budget and what it counts from: this thread's, the budget and the base of
  // the allocations also read by CheckMemory.
  bool watching_ = false;  // a realm is running
  bool collecting_ = false;
  std::atomic<std::size_t> budget_{0};
  std::size_t baseGc_ = 0;
  std::atomic<std::size_t> baseMalloc_{0};
  std::size_t peak_ = 0;  // the largest growth seen
  std::atomic<bool> checkMemory_{false};
  bool heapLowered_ = false;   // the heap's limit is down for an overdue stop
  std::size_t heapLimit_ = 0;  // the run's limit of the collected heap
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

namespace {

double Engine::ScriptNow(double realNow, JSContext* cx) {
  auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
  if (vm == nullptr || vm->RunClock() == nullptr) return realNow;
  // Microseconds since 1970, as the engine counts.
  return static_cast<double>(vm->RunClock()->Now().UnixNano() / 1000);
}

std::string PropertyText(JSContext* cx, JS::HandleObject obj, const char* name, bool* present) {
  JS::RootedValue v(cx);
  if (!JS_GetProperty(cx, obj, name, &v)) {
    JS_ClearPendingException(cx);
    v.setUndefined();
  }
  if (present != nullptr) *present = !v.isUndefined();
  if (v.isUndefined()) return {};
  return ValueText(cx, v);
}

}  // namespace

std::size_t ProcessHeapInUse() {
#if defined(TV_SANITIZER_ALLOCATOR)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  // The arenas' chunks in use and the blocks mapped on their own (each one a live allocation).
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

base::Result<ProgramPtr> CompileScript(std::string_view code) {
  if (base::TrimSpace(code).empty()) return base::Fail("the script is empty");
  if (code.size() > kMaxScriptBytes) {
    return base::Failf("the script is {} bytes; the runtime takes at most {}", code.size(),
                       kMaxScriptBytes);
  }
  const auto lines = static_cast<std::int64_t>(std::count(code.begin(), code.end(), '\n')) + 1;
  std::string wrapped = fmt::format("(function(){{{}\n}})", code);
  return Engine::Get().OnCompiler([&](JSContext* cx) -> base::Result<ProgramPtr> {
    if (cx == nullptr) return base::Fail("the script engine could not start");
    JS::CompileOptions options(cx);
    options.setFileAndLine("script", 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, wrapped.data(), wrapped.size(), JS::SourceOwnership::Borrowed)) {
      JS_ClearPendingException(cx);
      return base::Fail("the script engine is out of memory");
    }
    RefPtr<JS::Stencil> stencil = JS::CompileGlobalScriptToStencil(cx, options, source);
    if (stencil) return std::make_shared<const Program>(std::move(stencil), lines);
    if (!JS_IsExceptionPending(cx)) return base::Fail("the script engine is out of memory");
    JS::ExceptionStack exception(cx);
    if (!JS::StealPendingExceptionStack(cx, &exception)) {
      JS_ClearPendingException(cx);
      return base::Fail("the script does not compile");
    }
    JS::ErrorReportBuilder report(cx);
    if (!report.init(cx, exception, JS::ErrorReportBuilder::NoSideEffects) ||
        report.report() == nullptr) {
      JS_ClearPendingException(cx);
      return base::Fail("the script does not compile");
    }
    const JSErrorReport* r = report.report();
    std::string text = report.toStringResult().c_str();
    std::int64_t line = r->lineno;
    if (r->errorNumber == JSMSG_OVER_RECURSED) {
      text = "SyntaxError: the script nests too deep";
      // The parser gives up without a position: name the line where the nesting is deepest.
      if (line == 0) line = DeepestLine(code);
    }
    return base::Fail(
        SyntaxMessage(fmt::format("{} at script:{}:{}", text, line, r->column), lines));
  });
}

struct ScriptRealm::State {
  ThreadVm* vm = nullptr;
  std::optional<JS::PersistentRootedObject> global;
  std::optional<JSAutoRealm> realm;
};

ScriptRealm::ScriptRealm(base::Clock& clock, std::size_t heap) : state_(std::make_unique<State>()) {
  ThreadVm* vm = ThreadVm::ForThread();
  if (vm == nullptr) return;
  JSContext* cx = vm->Cx();
  vm->Begin(&clock, heap == 0 ? kDefaultHeap : heap);
  state_->vm = vm;
  JS::RealmOptions options;
  for (int attempt = 0; attempt < 2; ++attempt) {
    JSObject* made =
        JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
    if (made != nullptr) {
      state_->global.emplace(cx, made);
      break;
    }
    JS_ClearPendingException(cx);
    JS_GC(cx);
  }
  if (!state_->global) return;
  state_->realm.emplace(cx, *state_->global);
  JS::RootedObject global(cx, *state_->global);
  // The standard classes resolve lazily, as a script first names them.
  bool ok = true;
  for (std::string_view name : kDroppedGlobals) {
    ok = ok && JS_DeleteProperty(cx, global, std::string(name).c_str());
  }
  if (!ok) {
    JS_ClearPendingException(cx);
    state_->realm.reset();
    state_->global.reset();
  }
}

ScriptRealm::~ScriptRealm() {
  if (state_->vm == nullptr) return;
  state_->realm.reset();
  state_->global.reset();
  state_->vm->End();
}

bool ScriptRealm::Ok() const { return state_->global.has_value(); }
JSContext* ScriptRealm::Cx() const { return state_->vm != nullptr ? state_->vm->Cx() : nullptr; }
JSObject* ScriptRealm::Global() const { return state_->global ? state_->global->get() : nullptr; }

void ScriptRealm::Interrupt(std::string reason) {
  if (state_->vm != nullptr) state_->vm->Interrupt(std::move(reason));
}
void ScriptRealm::ClearInterrupt() {
  if (state_->vm == nullptr) return;
  state_->vm->ClearInterrupt();
  // A script that filled the heap left it full of its garbage: collect, so that what runs next
  // in the realm (a recovery, the state export) has room again.
  if (state_->vm->TakeOutOfMemory()) JS_GC(state_->vm->Cx());
}
void ScriptRealm::SetHost(void* host) {
  if (state_->vm != nullptr) state_->vm->SetHost(host);
}
void* ScriptRealm::Host(JSContext* cx) {
  auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
  return vm != nullptr ? vm->Host() : nullptr;
}
bool ScriptRealm::Interrupted() const { return state_->vm != nullptr && state_->vm->Interrupted(); }
void ScriptRealm::StopHere(std::string reason) {
  if (state_->vm != nullptr) state_->vm->StopHere(std::move(reason));
}
void ScriptRealm::CheckMemory() {
  if (state_->vm != nullptr) state_->vm->CheckMemory();
}
void ScriptRealm::SetMemoryText(std::string text) {
  if (state_->vm != nullptr) state_->vm->SetMemoryText(std::move(text));
}

ScriptFailure ScriptRealm::TakeFailure() {
  using Kind = ScriptFailure::Kind;
  if (state_->vm == nullptr) return {.kind = Kind::kOther, .message = "no script engine"};
  JSContext* cx = state_->vm->Cx();
  // The script has unwound: what reads its failure is not refused memory for its stop.
  state_->vm->StopTaken();
  if (auto stopped = state_->vm->Stopped()) {
    JS_ClearPendingException(cx);
    return {.kind = Kind::kInterrupted, .message = stopped->first, .line = stopped->second};
  }
  if (!JS_IsExceptionPending(cx)) {
    if (state_->vm->OutOfMemory()) {
      return {.kind = Kind::kOutOfMemory, .message = state_->vm->MemoryText()};
    }
    return {.kind = Kind::kOther, .message = "the script engine stopped the script"};
  }
  JS::ExceptionStack exception(cx);
  if (!JS::StealPendingExceptionStack(cx, &exception)) {
    JS_ClearPendingException(cx);
    return {.kind = Kind::kOther, .message = "the script's exception could not be read"};
  }
  JS::RootedValue thrown(cx, exception.exception());
  JS::RootedObject stack(cx, exception.stack());
  // An error object keeps the stack of where it was made: the line of a throw, also once a
  // finally block (a counted function's) has thrown it again further on.
  if (thrown.isObject()) {
    JS::RootedObject obj(cx, &thrown.toObject());
    if (JSObject* own = JS::ExceptionStackOrNull(obj)) stack = own;
  }
  const std::int64_t line = FirstLine(cx, stack);
  if (thrown.isObject()) {
    JS::RootedObject obj(cx, &thrown.toObject());
    if (JSErrorReport* report = JS_ErrorFromException(cx, obj);
        report != nullptr && report->errorNumber == JSMSG_OVER_RECURSED) {
      // The engine's guard is on the bytes of its stack: a deep chain of the script's calls
      // reaches it with many frames, a pattern or a built-in that recursed inside with few.
      if (ScriptFrames(cx, stack, kDeepFrames) < kDeepFrames) {
        return {.kind = Kind::kException, .message = StackSpentMessage(), .line = line};
      }
      // The frame that found no room may be a call just begun, at its function's first line:
      // the line of the call is its caller's.
      const std::int64_t caller = CallerLine(cx, stack);
      return {
          .kind = Kind::kTooDeep, .message = TooDeepMessage(), .line = caller > 0 ? caller : line};
    }
    bool hasName = false;
    std::string name = PropertyText(cx, obj, "name", &hasName);
    std::string message = PropertyText(cx, obj, "message", nullptr);
    if (hasName && !name.empty() && name != "Error") message = name + ": " + message;
    if (message.empty()) message = ValueText(cx, thrown);
    // Reading them ran script code (a getter, a toString) that was stopped.
    if (auto stopped = state_->vm->Stopped()) {
      return {.kind = Kind::kInterrupted, .message = stopped->first, .line = stopped->second};
    }
    return {.kind = Kind::kException, .message = Cut500(message), .line = line};
  }
  // The engine's own out-of-memory error, uncaught: the run ends with the budget's text, as it
  // does when the stop is what ends it.
  if (thrown.isString() && state_->vm->OutOfMemory()) {
    return {.kind = Kind::kOutOfMemory, .message = state_->vm->MemoryText(), .line = line};
  }
  return {.kind = Kind::kException, .message = Cut500(ValueText(cx, thrown)), .line = line};
}

std::expected<std::string, ScriptFailure> ScriptRealm::Run(const Program& program) {
  // A line past the script's own is the wrapper's closing one: the script's last line.
  auto failed = [&] {
    ScriptFailure f = TakeFailure();
    f.line = std::min(f.line, program.Lines());
    return std::unexpected(std::move(f));
  };
  if (!Ok()) {
    return std::unexpected(ScriptFailure{.kind = ScriptFailure::Kind::kOutOfMemory,
                                         .message = "the script engine could not make a realm"});
  }
  JSContext* cx = Cx();
  JS::CompileOptions options(cx);
  options.setFileAndLine("script", 1).setForceStrictMode();
  JS::InstantiateOptions instantiate(options);
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, instantiate, program.Stencil()));
  JS::RootedValue fn(cx);
  if (!script || !JS_ExecuteScript(cx, script, &fn)) return failed();
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
    return std::unexpected(ScriptFailure{.kind = ScriptFailure::Kind::kOther,
                                         .message = "the script did not compile to a function"});
  }
  JS::RootedValue result(cx);
  if (!JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray::empty(), &result)) {
    return failed();
  }
  // The promise reactions the script queued, and those they queue in turn. A reaction catches
  // its own exceptions (they reject its promise); a failed call is a stop, a deep recursion or a
  // full heap, and ends the run like one in the function.
  std::string text = result.isNullOrUndefined() ? std::string() : Cut500(ValueText(cx, result));
  // The value's toString was stopped: the run did not end well.
  if (state_->vm->Stopped()) return failed();
  if (!RunJobs()) return failed();
  return text;
}

void ScriptRealm::DropJobs() {
  if (state_->vm != nullptr) state_->vm->Jobs().Clear();
}

bool ScriptRealm::RunJobs() {
  if (!Ok()) return true;
  JSContext* cx = Cx();
  RealmJobs& jobs = state_->vm->Jobs();
  for (JS::RootedObject job(cx, jobs.Take()); job; job = jobs.Take()) {
    JS::RootedValue ignored(cx);
    if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarveloquin::protocols::sequence
