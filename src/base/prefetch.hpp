// Asking the processor to fetch memory ahead of its use.
#pragma once

#include <cstddef>

namespace tarveloquin::base {

// Fetches every cache line of `*object` ahead of a read or write of it. A walk over records
// scattered in memory calls it a few records ahead, so their misses overlap instead of coming one
// after another. Only a hint: nothing is read, so a pointer about to go stale is harmless.
template <typename T>
inline void PrefetchObject(const T* object) {
  constexpr std::size_t kLine = 64;
  const char* at = reinterpret_cast<const char*>(object);
  for (std::size_t offset = 0; offset < sizeof(T); offset += kLine) __builtin_prefetch(at + offset);
  __builtin_prefetch(at + sizeof(T) - 1);  // the last line, where the object straddles one more
}

}  // namespace tarveloquin::base
