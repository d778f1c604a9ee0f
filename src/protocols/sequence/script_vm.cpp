#include "protocols/sequence/script_vm.hpp"

#include <fmt/format.h>
#include <js/ContextOptions.h>
#include <js/Initialization.h>
#include <js/MemoryCallbacks.h>
#include <js/MemoryMetrics.h>
#include <js/SavedFrameAPI.h>
#include <js/Stack.h>
#include <jsfriendapi.h>
#include <malloc.h>

#include <algorithm>

#include "protocols/sequence/script_engine.hpp"
#include "protocols/sequence/script_where.hpp"

namespace tarveloquin::protocols::sequence {

namespace {

// The native stack a script may use: the guard against calls nested without end. 500 nested calls
// of an ordinary function take a fraction of it (in the sanitizer build 4 000 fit, 1 000 through
// Array.prototype.map); the threads that run scripts have 8 MiB.
constexpr std::size_t kScriptStackQuota = 1u << 20;
// The heap that the realms of past runs may hold before they are collected.
constexpr std::uint32_t kCollectAbove = 8u << 20;
// A run whose memory grew past this gives what it freed back to the system as it ends: the
// allocator would otherwise keep those pages for good.
constexpr std::size_t kTrimAbove = 8u << 20;

std::atomic<RunZones> g_runZones{RunZones::kShared};

const JSClass kZoneHolderClass = {
    "zone", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

}  // namespace

void SetRunZones(RunZones zones) { g_runZones.store(zones); }

ThreadVm::ThreadVm() {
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

ThreadVm::~ThreadVm() {
  zone_.reset();
  jobs_.Reset();  // its roots go before the context
  if (cx_ != nullptr) JS_DestroyContext(cx_);
}

JSObject* ThreadVm::RunZone() {
  // Without the allocation counts a run's memory is measured by walking its zone, which must
  // then hold the run's realm alone.
  if (g_runZones.load() != RunZones::kShared || !AllocMeter::Installed()) return nullptr;
  if (!zone_) {
    JS::RealmOptions options;
    JSObject* holder =
        JS_NewGlobalObject(cx_, &kZoneHolderClass, nullptr, JS::DontFireOnNewGlobalHook, options);
    if (holder == nullptr) {
      JS_ClearPendingException(cx_);
      return nullptr;
    }
    zone_.emplace(cx_, holder);
  }
  return zone_->get();
}

void ThreadVm::Begin(base::Clock* clock, std::size_t heap) {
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

void ThreadVm::End() {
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

void ThreadVm::Interrupt(std::string reason) {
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

void ThreadVm::ClearInterrupt() {
  if (heapLowered_) {
    heapLowered_ = false;
    if (!heapRestored_) {
      JS_SetGCParameter(cx_, JSGC_MAX_BYTES, static_cast<std::uint32_t>(heapLimit_));
    }
  }
  loweredInVain_ = false;
  heapRestored_ = false;
  (void)meter_.TakeRefusal();
  std::lock_guard lock(mu_);
  meter_.StopTaken();
  interrupted_ = false;
  stoppedHere_ = false;
  refusedLine_ = 0;
  reason_.clear();
  line_ = 0;
}

void ThreadVm::SetMemoryText(std::string text) {
  std::lock_guard lock(mu_);
  memoryText_ = std::move(text);
}

void ThreadVm::CheckMemory() {
  if (AllocMeter::Installed()) {
    if (meter_.Live() > budget_.load()) RequestMemoryCheck();
    return;
  }
  const std::size_t malloced = ProcessHeapInUse();
  const std::size_t base = baseMalloc_.load();
  if (malloced <= base || malloced - base <= budget_.load()) return;
  RequestMemoryCheck();
}

void ThreadVm::RequestMemoryCheck() {
  checkMemory_.store(true);
  JS_RequestInterruptCallback(cx_);
}

void ThreadVm::Wake(void* data) {
  auto* vm = static_cast<ThreadVm*>(data);
  vm->checkMemory_.store(true);
  JS_RequestInterruptCallbackCanWait(vm->cx_);
}

std::optional<std::pair<std::string, std::int64_t>> ThreadVm::Stopped() {
  std::lock_guard lock(mu_);
  if (stoppedHere_) return std::pair(reason_, line_);
  if (interrupted_ && refusedLine_ != 0) {
    return std::pair(reason_, std::max<std::int64_t>(refusedLine_, 0));
  }
  return std::nullopt;
}

bool ThreadVm::OutOfMemory() {
  std::lock_guard lock(mu_);
  return outOfMemory_;
}

bool ThreadVm::TakeOutOfMemory() {
  std::lock_guard lock(mu_);
  return std::exchange(outOfMemory_, false);
}

std::string ThreadVm::MemoryText() {
  std::lock_guard lock(mu_);
  return memoryText_;
}

bool ThreadVm::Interrupted() {
  std::lock_guard lock(mu_);
  return interrupted_;
}

void ThreadVm::StopHere(std::string reason) {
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

bool ThreadVm::OnInterrupt(JSContext* cx) {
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

std::int64_t ThreadVm::CurrentLine(JSContext* cx, int skip) {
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

std::size_t ThreadVm::Growth() {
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

void ThreadVm::CollectAll() {
  collecting_ = true;
  JS_GC(cx_);
  JS_GC(cx_);
  collecting_ = false;
}

bool ThreadVm::OverBudget() {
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

std::optional<std::size_t> ThreadVm::RealmSize() {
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
std::size_t ThreadVm::UsableSize(const void* p) {
  return ::malloc_usable_size(const_cast<void*>(p));
}

#endif
void ThreadVm::OnCollected(JSContext*, JSGCStatus status, JS::GCReason, void* data) {
  auto* vm = static_cast<ThreadVm*>(data);
  // A full collection while the limit is down for a stop: the built-in's young cells went on
  // moving to the old heap (a young collection does not fail for the limit), and every young
  // collection from now on would collect the whole heap again, slowing the built-in on its way
  // to the allocation that is refused. The limit goes back up at the next young collection.
  if (status == JSGC_END && vm->heapLowered_) vm->loweredInVain_ = true;
  if (status != JSGC_END || !vm->watching_ || vm->collecting_) return;

  const std::size_t growth = vm->Growth();
  vm->peak_ = std::max(vm->peak_, growth);
  if (growth > vm->budget_.load()) vm->RequestMemoryCheck();
}

void ThreadVm::OnNurseryCollected(JSContext* cx, JS::GCNurseryProgress progress, JS::GCReason) {
  auto* vm = static_cast<ThreadVm*>(JS_GetContextPrivate(cx));
  if (vm == nullptr || progress != JS::GCNurseryProgress::GC_NURSERY_COLLECTION_END ||
      !vm->watching_) {
    return;
  }
  if (vm->heapLowered_) {
    if (vm->loweredInVain_ && !vm->heapRestored_) {
      vm->heapRestored_ = true;
      JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<std::uint32_t>(vm->heapLimit_));
    }
    return;
  }
  if (!vm->meter_.StopOverdue()) return;
  vm->heapLowered_ = true;
  vm->meter_.NoteStopRefusal();
  JS_SetGCParameter(cx, JSGC_MAX_BYTES,
                    static_cast<std::uint32_t>(JS_GetGCParameter(cx, JSGC_BYTES)));
}

void ThreadVm::OnOutOfMemory(JSContext* cx, void* data) {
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

}  // namespace tarveloquin::protocols::sequence
