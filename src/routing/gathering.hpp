// What a destination that keeps many messages of a run on their way at once offers the delivery
// worker, besides adapter::Destination (found with dynamic_cast).
#pragma once

#include "base/time.hpp"

namespace tarveloquin::routing {

class Gathering {
 public:
  virtual ~Gathering() = default;
  // How long a run whose first message found the worker idle waits for the messages that follow
  // it before it goes; cannot fail. Values come in bursts (every tag of a device read in one
  // answer), so a short wait hands the destination the burst as one run: one wake-up of the
  // worker and of the destination's own tasks for all of it instead of one for each message.
  // A run taken while the worker was busy (a backlog) goes at once.
  virtual base::Duration GatherFor() = 0;
};

}  // namespace tarveloquin::routing
