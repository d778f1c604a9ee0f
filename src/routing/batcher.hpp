// What a destination that sends several messages as one offers the delivery worker, besides
// adapter::Destination (found with dynamic_cast).
#pragma once

#include "base/time.hpp"

namespace tarveloquin::routing {

struct BatchSettings {
  int size = 1;            // the largest number of messages sent as one
  base::Duration wait{0};  // how long a batch waits for companions of its first message
};

class Batcher {
 public:
  virtual ~Batcher() = default;
  // Asked once, when the worker's loop starts; cannot fail. The worker batches only when `size`
  // is above 1.
  virtual BatchSettings BatchSize() = 0;
};

}  // namespace tarveloquin::routing
