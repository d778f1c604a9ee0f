// The engine's error kinds, shared with every origin of a write (destinations, input sources,
// the management API), which tell a refused write from a failed one by them.
#pragma once

#include "base/error.hpp"

namespace tarveloquin::engine {

// A write the engine refused (tag unknown, not writable, its device not running).
inline constexpr base::ErrorKind kWriteRefused{"write refused"};

}  // namespace tarveloquin::engine
