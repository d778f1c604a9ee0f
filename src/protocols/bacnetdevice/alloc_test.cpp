// Heap allocations of an update reaching a served object: none for a number once the object has
// held a value. A program of its own: it replaces the global operator new to count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>

#include "protocols/bacnetdevice/destination.hpp"
#include "support/counting_new.hpp"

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
  tarveloquin::testing::tAllocations = 0;
  for (int round = 0; round < 100; ++round) {
    for (const auto& u : numbers) d.Update(u);
  }
  EXPECT_EQ(tarveloquin::testing::tAllocations, 0U);
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
