// One polled device's rounds, run one at a time by the caller instead of the driver's pool: what a
// fault does to a device is measured by running them on a fake clock (sources/faults_test.cpp).
#pragma once

#include <memory>
#include <optional>

#include "sources/polled.hpp"

namespace tarveloquin::sources::detail {

class PolledRounds {
 public:
  virtual ~PolledRounds() = default;
  // One round, as the driver's pool runs it: answers the wait before the next.
  virtual std::optional<base::Duration> Round(const base::Context& ctx, const Emit& emit) = 0;
  virtual device::Status Status() = 0;
};

// The rounds of `device` over the project's tags of it, as NewPolled builds its poller.
base::Result<std::unique_ptr<PolledRounds>> NewPolledRounds(PolledOps ops,
                                                            const project::Project& project,
                                                            PolledDevice device, const Deps& deps);

}  // namespace tarveloquin::sources::detail
