// What a destination that makes its connection by itself after Start offers the delivery worker,
// besides adapter::Destination (found with dynamic_cast).
#pragma once

#include "base/time.hpp"

namespace tarveloquin::routing {

class Connecting {
 public:
  virtual ~Connecting() = default;
  // The longest the first connection attempt after Start may take; cannot fail. While the
  // destination's Status still reads "connecting" and this has not passed since Start, the
  // worker holds its first send back: values routed while the connection is being made are
  // neither failed nor moved to disk.
  virtual base::Duration ConnectTimeout() = 0;
};

}  // namespace tarveloquin::routing
