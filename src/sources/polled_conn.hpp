// Glue for polled drivers whose connection is a class of their own and whose operations read the
// run's clock: the spec's dial, read and write from functions on that class, and the kind's make.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "sources/polled.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::sources {

// The spec's dial from `dial(config, clock)`, which makes the driver's own connection `C`.
template <typename Config, typename C>
auto DialOn(base::Clock& clock,
            base::Result<std::unique_ptr<C>> (*dial)(const Config&, base::Clock&)) {
  return [&clock, dial](const Configured<Config>& d) -> base::Result<std::unique_ptr<Conn>> {
    auto conn = dial(d.config, clock);
    if (!conn) return base::Fail(std::move(conn.error()));
    return std::unique_ptr<Conn>(std::move(*conn));
  };
}

// The spec's read from one on the driver's own connection `C` (what its dial makes).
template <typename C, typename Address>
auto ReadAs(base::Result<Reading> (*read)(const base::Context&, C&, const Address&)) {
  return [read](const base::Context& ctx, Conn& conn, const Address& address) {
    return read(ctx, static_cast<C&>(conn), address);
  };
}

// The spec's write from one on the driver's own connection `C` (what its dial makes).
template <typename C, typename Address>
auto WriteAs(base::Status (*write)(const base::Context&, C&, const Address&, const WriteRequest&)) {
  return [write](const base::Context& ctx, Conn& conn, const Address& address,
                 const WriteRequest& request) {
    return write(ctx, static_cast<C&>(conn), address, request);
  };
}

// A kind's make: the polled driver on the spec `specOn` builds on the run's clock (the system
// clock when the run names none).
template <typename Config, typename Address>
auto MakePolledOn(PolledSpec<Config, Address> (*specOn)(base::Clock&)) {
  return [specOn](const project::Project& project, std::vector<Configured<Config>> devices,
                  const Deps& deps) {
    base::Clock& clock = deps.clock ? *deps.clock : base::SystemClock();
    return NewPolled(specOn(clock), project, std::move(devices), deps);
  };
}

}  // namespace tarveloquin::sources
