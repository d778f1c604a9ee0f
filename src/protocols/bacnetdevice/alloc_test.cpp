// Heap allocations of an update reaching a served object: none for a number once the object has
// held a value. A program of its own: it replaces the global operator new to count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "protocols/bacnetdevice/destination.hpp"

// The replaced operators hand out and take back malloc's memory; g++ cannot see that every new
// below goes with this delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local std::uint64_t tObjectAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++tObjectAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own operator new still serves code it reached first (the standard library's);
// its memory comes back through the delete above.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }
#endif

namespace tarveloquin::protocols::bacnetdevice {
namespace {

TEST(BacnetDeviceAllocations, NumberUpdatesAllocateNothing) {
  Destination d(Config{}, {.name = "bms"});
  d.Configure({{.id = "a", .name = "A", .dataType = "number"},
               {.id = "b", .name = "B", .dataType = "bool"}});
  // The longest text a number takes, once, so the object's string has its room.
  d.Update({.tagId = "a", .value = 1.2345678901234567e+300, .quality = "GOOD"});
  d.Update({.tagId = "b", .value = true, .quality = "GOOD"});

  adapter::TagUpdate numbers[] = {
      {.tagId = "a", .value = 21.5, .quality = "GOOD"},
      {.tagId = "a", .value = -0.000123456789012345, .quality = "UNCERTAIN"},
      {.tagId = "a", .value = 1e+300, .quality = "GOOD"},
      {.tagId = "a", .value = 7, .quality = "BAD"},
      {.tagId = "b", .value = false, .quality = "GOOD"},
      {.tagId = "unknown", .value = 1, .quality = "GOOD"},
  };
  tObjectAllocations = 0;
  for (int round = 0; round < 100; ++round) {
    for (const auto& u : numbers) d.Update(u);
  }
  EXPECT_EQ(tObjectAllocations, 0U);
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
