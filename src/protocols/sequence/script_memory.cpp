#include "protocols/sequence/script_memory.hpp"

#include <dlfcn.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/GCAPI.h>
#include <js/HeapAPI.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <link.h>
#include <malloc.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/import_patch.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

// The engine library, as the loader names it.
constexpr std::string_view kEngineLibrary = "libmozjs-";
// Only a block at least this large is refused, and only where the engine allocates it for one of
// the built-ins that make a value huge (learnt at start-up: Learn). The engine takes a refused
// allocation as an ordinary out-of-memory almost everywhere, but some places end the process
// instead (its pattern matcher's backtrack stack and compiler, the collector's bookkeeping of
// young cells): a refusal must never reach them.
constexpr std::size_t kLargeBlock = std::size_t{256} << 10;
// While learning, the places that allocate at least this much are noted.
constexpr std::size_t kLearnFrom = std::size_t{16} << 10;
// Where a refusal would end the process, smaller ones too (the small blocks of the run that learns
// them are of places that are refused nothing).
constexpr std::size_t kUnsafeFrom = 1024;
// How long a stop may stay untaken before allocations are refused for it: a script running its own
// code takes one within microseconds.
constexpr std::int64_t kGrace = 50'000'000;

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The allocator the engine's calls reach through us.
void* (*g_malloc)(std::size_t) = nullptr;
void* (*g_calloc)(std::size_t, std::size_t) = nullptr;
void* (*g_realloc)(void*, std::size_t) = nullptr;
void (*g_free)(void*) = nullptr;
int (*g_posixMemalign)(void**, std::size_t, std::size_t) = nullptr;
void* (*g_memalign)(std::size_t, std::size_t) = nullptr;
void* (*g_new)(std::size_t) = nullptr;
void* (*g_newArray)(std::size_t) = nullptr;
void* (*g_newNothrow)(std::size_t, const std::nothrow_t&) = nullptr;
void (*g_delete)(void*) = nullptr;
void (*g_deleteArray)(void*) = nullptr;
std::atomic<bool> g_installed{false};

// The meter of the run in progress on this thread.
thread_local AllocMeter* t_meter = nullptr;

// Places in the engine (return addresses of its calls to the allocator): those whose blocks may be
// refused, and those whose blocks never are (where a refusal would end the process; a place in
// both is never refused). Written while learning, on one thread, before any run; read afterwards.
struct Sites {
  static constexpr std::size_t kMax = 256;
  std::atomic<const void*> at[kMax];
  std::atomic<std::size_t> count{0};
  std::atomic<bool> full{false};  // a place was left out

  void Add(const void* site) {
    if (Has(site)) return;
    const std::size_t n = count.load();
    if (n == kMax) {
      full.store(true);
      return;
    }
    at[n].store(site);
    count.store(n + 1);
  }
  bool Has(const void* site) const {
    const std::size_t n = count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) {
      if (at[i].load(std::memory_order_relaxed) == site) return true;
    }
    return false;
  }
};
Sites g_refusable;
Sites g_unsafe;
thread_local AllocMeter::Learning t_learning = AllocMeter::Learning::kOff;

void Note(const void* site, std::size_t bytes) {
  if (t_learning == AllocMeter::Learning::kOff) return;
  // A place that allocates inside a collection (the built-in's allocations made one) cannot take
  // a refusal there, and may be code the engine shares with callers that cannot either: never
  // refused, whatever else reaches it.
  if (t_learning == AllocMeter::Learning::kUnsafe || JS::RuntimeHeapIsBusy()) {
    if (bytes >= kUnsafeFrom) g_unsafe.Add(site);
    return;
  }
  if (bytes >= kLearnFrom) g_refusable.Add(site);
}

// Where the places that must never be refused were not all kept, none is refused.
bool Refusable(const void* site) {
  return !g_unsafe.full.load(std::memory_order_relaxed) && g_refusable.Has(site) &&
         !g_unsafe.Has(site);
}

// The engine's second try after an allocation failed (it waits for its helper threads to free
// what they hold, then allocates again): the code of these functions. Refused only right after
// a refusal of ours, whose caller it retries for.
constexpr const char* kRetryFunctions[] = {
    "_ZN9JSRuntime13onOutOfMemoryEN2js13AllocFunctionEmmPvP9JSContext",
    "_ZN9JSRuntime18onOutOfMemoryCanGCEN2js13AllocFunctionEmmPv",
};
struct Range {
  std::uintptr_t begin = 0, end = 0;
};
Range g_retry[std::size(kRetryFunctions)];

void FindRetryFunctions() {
  for (std::size_t i = 0; i < std::size(kRetryFunctions); ++i) {
    void* fn = ::dlsym(RTLD_DEFAULT, kRetryFunctions[i]);
    Dl_info info;
    void* entry = nullptr;
    if (fn == nullptr || ::dladdr1(fn, &info, &entry, RTLD_DL_SYMENT) == 0) continue;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    if (sym == nullptr) {
      continue;
    }
    g_retry[i].begin = reinterpret_cast<std::uintptr_t>(fn);
    g_retry[i].end = g_retry[i].begin + sym->st_size;
  }
}

bool Retrying(const void* site) {
  const auto at = reinterpret_cast<std::uintptr_t>(site);
  for (const Range& r : g_retry) {
    if (at >= r.begin && at < r.end) return true;
  }
  return false;
}

// The blocks counted and not yet freed, by address: an open-addressed table (linear probing,
// deleted slots marked) in each of a number of shards, so that threads seldom wait on each other
// and counting a block allocates nothing. Never destroyed: the engine frees blocks until the
// process ends.
struct Block {
  AllocMeter* owner;
  std::uint32_t generation;
  std::size_t bytes;
};

class BlockTable {
 public:
  // Enters `b` under `p`; gives the block entered there before, if any (freed where we did not
  // see it). False when the table could not grow: the block is not counted.
  bool Put(void* p, const Block& b, std::optional<Block>* replaced) {
    if ((used_ + 1) * 4 > (mask_ + 1) * 3 && !Grow()) return false;
    Slot* free = nullptr;
    for (std::size_t i = Index(p);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == p) {
        *replaced = slot.block;
        slot.block = b;
        return true;
      }
      if (slot.key == Deleted() && free == nullptr) free = &slot;
      if (slot.key == nullptr) {
        if (free == nullptr) {
          free = &slot;
          ++used_;
        }
        *free = Slot{p, b};
        return true;
      }
    }
  }
  std::optional<Block> Take(void* p) {
    if (slots_ == nullptr) return std::nullopt;
    for (std::size_t i = Index(p);; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.key == nullptr) return std::nullopt;
      if (slot.key == p) {
        slot.key = Deleted();
        return slot.block;
      }
    }
  }
  // Forgets every block of `owner`.
  void Drop(const AllocMeter* owner) {
    for (std::size_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
      Slot& slot = slots_[i];
      if (slot.key != nullptr && slot.key != Deleted() && slot.block.owner == owner) {
        slot.key = Deleted();
      }
    }
  }

 private:
  struct Slot {
    void* key;  // null: never used
    Block block;
  };
  static void* Deleted() { return reinterpret_cast<void*>(std::uintptr_t{1}); }
  std::size_t Index(void* p) const { return Hash(p) & mask_; }

  // Twice as many slots, or as many again when most used ones are deleted.
  bool Grow() {
    std::size_t live = 0;
    for (std::size_t i = 0; slots_ != nullptr && i <= mask_; ++i) {
      if (slots_[i].key != nullptr && slots_[i].key != Deleted()) ++live;
    }
    std::size_t size = slots_ == nullptr ? 64 : mask_ + 1;
    while (live * 2 >= size) size *= 2;
    std::unique_ptr<Slot[]> old = std::move(slots_);
    const std::size_t oldSize = old != nullptr ? mask_ + 1 : 0;
    slots_.reset(new (std::nothrow) Slot[size]());
    if (slots_ == nullptr) {
      slots_ = std::move(old);
      return false;
    }
    mask_ = size - 1;
    used_ = 0;
    for (std::size_t i = 0; i < oldSize; ++i) {
      if (old[i].key == nullptr || old[i].key == Deleted()) continue;
      std::size_t j = Index(old[i].key);
      while (slots_[j].key != nullptr) j = (j + 1) & mask_;
      slots_[j] = old[i];
      ++used_;
    }
    return true;
  }

 public:
  static std::uint64_t Hash(void* p) {
    return (reinterpret_cast<std::uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15ull;
  }

 private:
  std::unique_ptr<Slot[]> slots_;
  std::size_t mask_ = 0;
  std::size_t used_ = 0;  // slots not empty: blocks and deleted ones
};

// The few instructions under it do not call into the system: spinning beats a mutex's cost here.
class SpinLock {
 public:
  static void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  // A holder that lost its processor (a busy machine; a table growing under the lock) is let run
  // after a short spin: the waiter gives its turn up (a system call that allocates nothing).
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
        if (spins < 128) {
          Pause();
        } else {
          ::sched_yield();
        }
      }
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct Shard {
  SpinLock mu;
  BlockTable blocks;
};
constexpr std::size_t kShards = 64;
Shard* Shards() {
  static Shard* shards = new Shard[kShards];
  return shards;
}
Shard& ShardOf(void* p) { return Shards()[BlockTable::Hash(p) >> 58]; }

std::size_t UsableSize(void* p) { return ::malloc_usable_size(p); }

// The counts change under the shard's lock: a meter goes only after it has dropped its blocks
// from every shard, so the owner of a block found here is alive.
void Count(AllocMeter* m, void* p) {
  const std::size_t bytes = UsableSize(p);
  Shard& s = ShardOf(p);
  std::lock_guard lock(s.mu);
  std::optional<Block> gone;
  if (!s.blocks.Put(p, Block{m, m->Generation(), bytes}, &gone)) return;
  // The block that had this address was freed where we did not see it: it is gone.
  if (gone && gone->owner->Generation() == gone->generation) gone->owner->Sub(gone->bytes);
  m->Add(bytes);
}

// Forgets a block about to be freed (before: its address may be handed out again at once).
// Gives what was counted for it, if anything.
std::optional<Block> Forget(void* p) {
  if (p == nullptr) return std::nullopt;
  Shard& s = ShardOf(p);
  std::lock_guard lock(s.mu);
  std::optional<Block> b = s.blocks.Take(p);
  // A block of an earlier run is not this one's to give back.
  if (b && b->owner->Generation() == b->generation) b->owner->Sub(b->bytes);
  return b;
}

// Counts a block again whose freeing failed (a realloc that could not move it).
void Remember(void* p, const Block& b) {
  Shard& s = ShardOf(p);
  std::lock_guard lock(s.mu);
  std::optional<Block> gone;
  if (!s.blocks.Put(p, b, &gone)) return;
  if (b.owner->Generation() == b.generation) b.owner->Add(b.bytes);
}

void* HookMalloc(std::size_t n) {
  const void* site = __builtin_return_address(0);
  Note(site, n);
  AllocMeter* m = t_meter;
  if (m != nullptr && m->Refuse(n, site)) return nullptr;
  void* p = g_malloc(n);
  if (m != nullptr && p != nullptr) Count(m, p);
  return p;
}

void* HookCalloc(std::size_t count, std::size_t size) {
  const void* site = __builtin_return_address(0);
  AllocMeter* m = t_meter;
  std::size_t n = 0;
  // No block has that size: the answer calloc gives, whatever allocator is underneath (the
  // sanitizers' ends the process instead).
  if (__builtin_mul_overflow(count, size, &n)) {
    errno = ENOMEM;
    return nullptr;
  }
  Note(site, n);
  if (m != nullptr && m->Refuse(n, site)) return nullptr;
  void* p = g_calloc(count, size);
  if (m != nullptr && p != nullptr) Count(m, p);
  return p;
}

void* HookRealloc(void* old, std::size_t n) {
  const void* site = __builtin_return_address(0);
  Note(site, n);
  AllocMeter* m = t_meter;
  if (m != nullptr) {
    const std::size_t had = old != nullptr ? UsableSize(old) : 0;
    // What a growth adds is counted against the budget; whether it may be refused goes by its size.
    if (n > had && m->Refuse(n - had, site, n)) return nullptr;
  }
  const std::optional<Block> was = Forget(old);
  void* p = g_realloc(old, n);
  if (p == nullptr) {
    // Nothing moved: the old block is still there (unless it was freed by a size of 0).
    if (n != 0 && was) Remember(old, *was);
    return nullptr;
  }
  if (m != nullptr) Count(m, p);
  return p;
}

void HookFree(void* p) {
  (void)Forget(p);
  g_free(p);
}

int HookPosixMemalign(void** out, std::size_t align, std::size_t n) {
  const void* site = __builtin_return_address(0);
  Note(site, n);
  AllocMeter* m = t_meter;
  if (m != nullptr && m->Refuse(n, site)) return ENOMEM;
  const int err = g_posixMemalign(out, align, n);
  if (m != nullptr && err == 0 && *out != nullptr) Count(m, *out);
  return err;
}

void* HookMemalign(std::size_t align, std::size_t n) {
  const void* site = __builtin_return_address(0);
  Note(site, n);
  AllocMeter* m = t_meter;
  if (m != nullptr && m->Refuse(n, site)) return nullptr;
  void* p = g_memalign(align, n);
  if (m != nullptr && p != nullptr) Count(m, p);
  return p;
}

// Operator new is never refused: the engine is built without exceptions, so its failing would end
// the process. It is counted.
void* HookNew(std::size_t n) {
  void* p = g_new(n);
  if (AllocMeter* m = t_meter; m != nullptr && p != nullptr) Count(m, p);
  return p;
}
void* HookNewArray(std::size_t n) {
  void* p = g_newArray(n);
  if (AllocMeter* m = t_meter; m != nullptr && p != nullptr) Count(m, p);
  return p;
}
void* HookNewNothrow(std::size_t n, const std::nothrow_t& tag) {
  void* p = g_newNothrow(n, tag);
  if (AllocMeter* m = t_meter; m != nullptr && p != nullptr) Count(m, p);
  return p;
}
void HookDelete(void* p) {
  (void)Forget(p);
  g_delete(p);
}
void HookDeleteArray(void* p) {
  (void)Forget(p);
  g_deleteArray(p);
}

bool InstallOnce() {
  // The originals first: the hooks forward to them from the moment a slot changes.
  const platform::ImportPatch patches[] = {
      {"malloc", reinterpret_cast<void*>(&HookMalloc), reinterpret_cast<void**>(&g_malloc)},
      {"calloc", reinterpret_cast<void*>(&HookCalloc), reinterpret_cast<void**>(&g_calloc)},
      {"realloc", reinterpret_cast<void*>(&HookRealloc), reinterpret_cast<void**>(&g_realloc)},
      {"free", reinterpret_cast<void*>(&HookFree), reinterpret_cast<void**>(&g_free)},
      {"posix_memalign", reinterpret_cast<void*>(&HookPosixMemalign),
       reinterpret_cast<void**>(&g_posixMemalign)},
      {"memalign", reinterpret_cast<void*>(&HookMemalign), reinterpret_cast<void**>(&g_memalign)},
      {"_Znwm", reinterpret_cast<void*>(&HookNew), reinterpret_cast<void**>(&g_new)},
      {"_Znam", reinterpret_cast<void*>(&HookNewArray), reinterpret_cast<void**>(&g_newArray)},
      {"_ZnwmRKSt9nothrow_t", reinterpret_cast<void*>(&HookNewNothrow),
       reinterpret_cast<void**>(&g_newNothrow)},
      {"_ZdlPv", reinterpret_cast<void*>(&HookDelete), reinterpret_cast<void**>(&g_delete)},
      {"_ZdaPv", reinterpret_cast<void*>(&HookDeleteArray),
       reinterpret_cast<void**>(&g_deleteArray)},
  };
  // Every original must be known before the first slot changes: a name the process does not
  // resolve would leave a hook forwarding to nothing.
  for (const auto& p : patches) {
    *p.original = ::dlsym(RTLD_DEFAULT, p.symbol);
    if (*p.original == nullptr) return false;
  }
  Shards();
  FindRetryFunctions();
  auto patched = platform::PatchImports(kEngineLibrary, patches);
  return patched && *patched > 0;
}

}  // namespace

bool AllocMeter::Install() {
  static const bool installed = [] {
    const bool ok = InstallOnce();
    g_installed.store(ok);
    return ok;
  }();
  return installed;
}

bool AllocMeter::Installed() { return g_installed.load(); }

AllocMeter::Hooks AllocMeter::HooksForTest() {
  return {&HookMalloc, &HookCalloc, &HookRealloc, &HookFree, &HookPosixMemalign, &HookMemalign};
}

AllocMeter::AllocMeter(void (*wake)(void*), void* data) : wake_(wake), data_(data) {}

AllocMeter::~AllocMeter() {
  if (t_meter == this) t_meter = nullptr;
  if (!Installed()) return;
  for (std::size_t i = 0; i < kShards; ++i) {
    Shard& s = Shards()[i];
    std::lock_guard lock(s.mu);
    s.blocks.Drop(this);
  }
}

void AllocMeter::Begin(std::size_t budget) {
  generation_.fetch_add(1);
  live_.store(0);
  budget_ = static_cast<std::int64_t>(budget);
  collected_ = 0;
  woke_ = false;
  stopAt_.store(0);
  refusal_.store(0);
  if (Installed()) t_meter = this;
}

void AllocMeter::End() {
  t_meter = nullptr;
  generation_.fetch_add(1);
  live_.store(0);
  stopAt_.store(0);
}

std::size_t AllocMeter::Live() const {
  const std::int64_t live = live_.load();
  return live > 0 ? static_cast<std::size_t>(live) : 0;
}

void AllocMeter::Checked() { woke_ = false; }

void AllocMeter::Stop() {
  std::int64_t none = 0;
  stopAt_.compare_exchange_strong(none, SteadyNanos());
}

void AllocMeter::StopTaken() { stopAt_.store(0); }

bool AllocMeter::StopOverdue() const {
  const std::int64_t stopAt = stopAt_.load();
  return stopAt != 0 && SteadyNanos() - stopAt >= kGrace;
}

AllocMeter::Refusal AllocMeter::TakeRefusal() { return static_cast<Refusal>(refusal_.exchange(0)); }

// The built-ins that can make one value huge (strings, arrays, buffers, tables, atoms and
// symbols, JSON) run with learning on, so that the places where they allocate become refusable;
// then those whose failing allocations end the process (the pattern matcher's backtrack stack
// and compiler), so that those never are. The inputs are made beforehand, not learning.
void AllocMeter::LearnSites(JSContext* cx) {
  static constexpr std::string_view kSetup = R"(
    var n = 1 << 13;
    var l = 'ab'.repeat(n / 2), t = '\u00e9\u4e00'.repeat(n / 2);
    var nums = Array.from({length: n}, (_, i) => i);
    var strs = nums.map(i => 's' + i), names = nums.map(i => 'p' + i);
    var symbols = nums.map(i => 'y' + i), pairs = nums.map(i => [i, i]);
    var lj = JSON.stringify(strs), nj = JSON.stringify(nums);
    var lq = JSON.stringify(l), tq = JSON.stringify(t);
    var backtrack = 'ab'.repeat(n) + 'c', pattern = '(?:ab|cd|ef)'.repeat(50);
    backtrack.indexOf('x'); pattern.indexOf('x');
  )";
  static constexpr std::string_view kRefusable[] = {
      R"(for (const s of [l, t]) {
           String(s + s + s).indexOf('z'); [s, s].join(','); JSON.stringify([s, s]);
           s.padEnd(4 * s.length, 'x'); s.repeat(4); s.toUpperCase(); s.concat(s, s);
           s.split(''); s.replace(/a/g, 'bb'); s.replaceAll('a', 'bb'); encodeURIComponent(s);
         })",
      "JSON.parse(lj); JSON.parse(nj); JSON.parse(lq); JSON.parse(tq);",
      R"(nums.join(','); strs.join(''); nums.concat(nums); nums.slice(); nums.map(x => x);
         nums.filter(x => true); [...nums]; Array.from(nums); Array(n * 4).fill(0);
         String(nums); Object.keys(nums); strs.sort();)",
      R"(new Uint8Array(n * 16); new Float64Array(n * 2); new ArrayBuffer(n * 16).slice(0);
         new Float64Array(nums); new Uint8Array(n * 16).slice(); new Int32Array(nums).map(x => x);)",
      "const m = new Map(); for (const i of nums) m.set(i, i); new Set(nums); new Map(pairs);",
      "const o = {}; for (const k of names) o[k] = 1; Object.assign({}, o); for (const k of "
      "symbols) Symbol.for(k);",
  };
  static constexpr std::string_view kUnsafe[] = {
      "for (let i = 0; i < 3; i++) /(a|b)*c/.exec(backtrack);",
      "new RegExp(pattern).exec('x'); new RegExp(pattern, 'u').exec('x');",
  };
  auto run = [&](std::string_view code, AllocMeter::Learning mode) {
    JS::CompileOptions options(cx);
    options.setFileAndLine("learn", 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, code.data(), code.size(), JS::SourceOwnership::Borrowed)) {
      JS_ClearPendingException(cx);
      return;
    }
    JS::RootedScript script(cx, JS::Compile(cx, options, source));
    JS::RootedValue ignored(cx);
    Learn(mode);
    if (!script || !JS_ExecuteScript(cx, script, &ignored)) JS_ClearPendingException(cx);
    Learn(Learning::kOff);
  };
  run(kSetup, Learning::kOff);
  for (std::string_view code : kUnsafe) run(code, Learning::kUnsafe);
  for (std::string_view code : kRefusable) run(code, Learning::kRefusable);
  // What the learning left for the collector.
  run("l = t = nums = strs = names = symbols = pairs = lj = nj = lq = tq = backtrack = pattern = "
      "null;",
      Learning::kOff);
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shrink, JS::GCReason::API);
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The allocator would keep the pages the learning used for good.
  malloc_trim(0);
#endif
}

void AllocMeter::Learn(Learning mode) { t_learning = mode; }
std::size_t AllocMeter::RefusableSites() {
  std::size_t n = 0;
  if (g_unsafe.full.load()) return 0;
  for (std::size_t i = 0; i < g_refusable.count.load(); ++i) {
    if (!g_unsafe.Has(g_refusable.at[i].load())) ++n;
  }
  return n;
}

bool AllocMeter::Refuse(std::size_t bytes, const void* site, std::size_t block) {
  if (block == 0) block = bytes;
  const std::int64_t stopAt = stopAt_.load(std::memory_order_relaxed);
  const std::int64_t total = live_.load(std::memory_order_relaxed) + collected_ +
                             static_cast<std::int64_t>(std::min<std::size_t>(bytes, SIZE_MAX >> 2));
  const bool retry = std::exchange(retrying_, false);
  if (stopAt == 0 && total <= budget_) return false;
  // Past the budget the script looks at its memory at its next interrupt check (a collection
  // first); a built-in that runs on meanwhile is refused its large blocks past half as much again.
  if (total > budget_ && !woke_) {
    woke_ = true;
    wake_(data_);
  }
  if (block < kLargeBlock || !(Refusable(site) || (retry && Retrying(site)))) return false;
  // Inside a collection the engine cannot take a refusal.
  if (JS::RuntimeHeapIsBusy()) return false;
  if (stopAt != 0 && SteadyNanos() - stopAt >= kGrace) {
    refusal_.store(static_cast<int>(Refusal::kStopped));
    retrying_ = true;
    return true;
  }
  if (total > budget_ + budget_ / 2) {
    refusal_.store(static_cast<int>(Refusal::kMemory));
    retrying_ = true;
    return true;
  }
  return false;
}

}  // namespace tarveloquin::protocols::sequence
