// The "mtconnect" source: a device is an MTConnect agent reached over HTTP at its host and port,
// and each tag names one of the agent's data items by its dataItemId. Each connection attempt
// asks for a "current" snapshot, then follows the agent with "sample" requests from the next
// sequence every 500 ms; each available observation becomes a sample for the tags of its data
// item. Runs on the generic pushed driver (one listener task and one silence watchdog per device,
// reconnection with back-off). Read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "project/project.hpp"
#include "protocols/mtconnect/address.hpp"
#include "protocols/mtconnect/client.hpp"
#include "sources/driver.hpp"
#include "sources/registry.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::mtconnect {

// The pause between polls and the most observations one sample request asks for.
inline constexpr base::Duration kPollInterval = std::chrono::milliseconds(500);
inline constexpr std::int64_t kSampleCount = 500;

// The sample value of an observation: its trimmed text as a number when it reads completely as
// one, else the trimmed text.
tags::AnyValue ValueOf(const Observation& o);

// The agent client's settings of a device: host and port (0 is 5000), and a whole-request
// time-out of limits.timeoutMs in whole seconds, 10 s when that comes to 0 or less.
Config ConfigOf(const project::Device& device);
// "host:port" with port 0 as 5000.
std::string LinkOf(const project::Device& device);

// One connection attempt's follower of the agent's stream: Run starts with "current" and then
// samples from the next sequence on each tick of a 500 ms timer on `clock` (one pending tick; a
// poll that overruns is followed at once, missed ticks are not made up). A failed poll ends Run
// with its error; the end of the context ends it without one. Close does nothing.
class Stream final : public sources::Listener {
 public:
  Stream(Config cfg, base::Clock& clock);

  base::Status Run(const base::Context& ctx, sources::Deliver deliver) override;
  // The link is up once the agent has answered a poll.
  base::Status Listen(const base::Context& ctx, sources::Deliver deliver,
                      const std::function<void()>& up) override;
  void Close() override {}

 private:
  const Client client_;
  base::Clock& clock_;
};

// The driver: the generic pushed driver over the kind's operations.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    const project::Project& project, std::vector<sources::Configured<Config>> devices,
    const sources::Deps& deps);

}  // namespace tarveloquin::protocols::mtconnect
