// Counts the heap allocations of each thread, for a test program of its own that checks what a
// path allocates. It replaces the global operator new and delete, so exactly one file of the
// program includes it.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarveloquin::testing {
// The allocations the calling thread made through operator new since it started.
inline thread_local std::uint64_t tAllocations = 0;
// The bytes held through operator new by every thread, as the allocator counts them.
inline std::atomic<std::int64_t> gLiveBytes{0};
}  // namespace tarveloquin::testing

// The replaced operators hand out and take back malloc's memory; g++ cannot see that every new
// in the including file goes with this delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  ++tarveloquin::testing::tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    tarveloquin::testing::gLiveBytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)),
                                               std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p != nullptr) {
    tarveloquin::testing::gLiveBytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)),
                                               std::memory_order_relaxed);
  }
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new still serves code it reached first (the standard library's);
// its memory comes back through the delete above.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif
