// Giving freed heap memory back to the system.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarveloquin::base {

// The allocator keeps the pages of what was freed for later use, spread between what is still
// in use, until it is told to hand them back: after a burst has been freed, so the resident size
// comes down again.
inline void ReturnFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace tarveloquin::base
