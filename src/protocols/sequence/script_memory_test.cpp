#include "protocols/sequence/script_memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace tarveloquin::protocols::sequence {
namespace {

std::size_t Usable(void* p) { return p == nullptr ? 0 : ::malloc_usable_size(p); }

// What a run counts as the engine's allocator is called on its thread, before it, after it and on
// other threads: each case gives the count it expects once its calls are made.
TEST(AllocMeter, CountsWhatTheRunHoldsWhereverItIsFreed) {
  ASSERT_TRUE(AllocMeter::Install());
  const AllocMeter::Hooks h = AllocMeter::HooksForTest();
  void* kept = nullptr;  // held by the run: what a wrong subtraction would take from
  struct Case {
    std::string name;
    // Called with the meter (a case may end its run and begin another, holding `kept` anew);
    // gives the count expected beside `kept`.
    std::function<std::size_t(AllocMeter&)> calls;
  };
  const Case cases[] = {
      {"malloc, then free",
       [&](AllocMeter&) {
         h.free(h.malloc(5000));
         return std::size_t{0};
       }},
      {"free of null",
       [&](AllocMeter&) {
         h.free(nullptr);
         return std::size_t{0};
       }},
      {"calloc whose size overflows",
       [&](AllocMeter&) {
         EXPECT_EQ(h.calloc(SIZE_MAX / 2, 4), nullptr);
         return std::size_t{0};
       }},
      {"realloc of null, grown, moved, shrunk, to 0",
       [&](AllocMeter&) {
         void* p = h.realloc(nullptr, 100);
         p = h.realloc(p, 200000);
         p = h.realloc(p, 10);
         const std::size_t n = Usable(p);
         void* gone = h.realloc(p, 0);
         if (gone != nullptr) return Usable(gone);  // an allocator that gives a block for 0
         return n - n;
       }},
      {"aligned blocks, freed",
       [&](AllocMeter&) {
         void* a = nullptr;
         EXPECT_EQ(h.posixMemalign(&a, 64, 5000), 0);
         void* b = h.memalign(4096, 70000);
         h.free(a);
         h.free(b);
         return std::size_t{0};
       }},
      {"a block of before the run, freed and grown in it",
       [&](AllocMeter& m) {
         h.free(kept);
         m.End();
         void* before = h.malloc(3000);
         void* grown = h.malloc(3000);
         m.Begin(SIZE_MAX >> 2);
         kept = h.malloc(1000);
         h.free(before);
         grown = h.realloc(grown, 90000);  // now the run's
         const std::size_t n = Usable(grown);
         h.free(grown);
         return n - n;
       }},
      {"a block of an earlier run, freed in this one",
       [&](AllocMeter& m) {
         void* earlier = h.malloc(3000);
         h.free(kept);
         m.End();
         m.Begin(SIZE_MAX >> 2);
         kept = h.malloc(1000);
         h.free(earlier);
         return std::size_t{0};
       }},
      {"a block freed after its run ended",
       [&](AllocMeter& m) {
         void* p = h.malloc(3000);
         h.free(kept);
         m.End();
         h.free(p);
         m.Begin(SIZE_MAX >> 2);
         kept = h.malloc(1000);
         return std::size_t{0};
       }},
      {"a block freed on another thread, and one allocated there",
       [&](AllocMeter&) {
         void* p = h.malloc(3000);
         void* theirs = nullptr;
         std::thread([&] {
           h.free(p);
           theirs = h.malloc(3000);
         }).join();
         h.free(theirs);
         return std::size_t{0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AllocMeter meter([](void*) {}, nullptr);
    meter.Begin(SIZE_MAX >> 2);
    kept = h.malloc(1000);
    const std::size_t extra = c.calls(meter);
    EXPECT_EQ(meter.Live(), Usable(kept) + extra);
    h.free(kept);
    EXPECT_EQ(meter.Live(), extra);
    meter.End();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
