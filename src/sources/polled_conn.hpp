// Glue for polled drivers whose connection is a class of their own: the spec's dial, read and
// write from functions on that class, and the kind's make for a spec built on the run's clock.
#pragma once

#include <memory>
#include <type_traits>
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

// The spec's dial for a connection `C` made from the device's config alone, `C(config)`, which
// cannot fail; the connection checks what it must when it connects.
template <typename C>
auto DialNew() {
  return [](const auto& d) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<C>(d.config);
  };
}

// The same for a connection that times itself on the run's clock: `C(config, clock)`.
template <typename C>
auto DialNew(base::Clock& clock) {
  return [&clock](const auto& d) -> base::Result<std::unique_ptr<Conn>> {
    return std::make_unique<C>(d.config, clock);
  };
}

// The spec's read from one on the driver's own connection `C` (what its dial makes). The read
// gives a Reading, or a finished value (a tags::AnyValue) that becomes one; its error is the
// read's.
template <typename C, typename Address, typename R>
auto ReadAs(base::Result<R> (*read)(const base::Context&, C&, const Address&)) {
  return [read](const base::Context& ctx, Conn& conn,
                const Address& address) -> base::Result<Reading> {
    if constexpr (std::is_same_v<R, Reading>) {
      return read(ctx, static_cast<C&>(conn), address);
    } else {
      auto value = read(ctx, static_cast<C&>(conn), address);
      if (!value) return base::Fail(std::move(value.error()));
      return Reading(std::move(*value));
    }
  };
}

// The spec's read from a member of the driver's own connection `C`: `conn.read(ctx, address)`.
template <typename C, typename Address>
auto ReadAs(base::Result<Reading> (C::*read)(const base::Context&, const Address&)) {
  return [read](const base::Context& ctx, Conn& conn, const Address& address) {
    return (static_cast<C&>(conn).*read)(ctx, address);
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

// The spec's write from a member of the driver's own connection `C`:
// `conn.write(ctx, address, request)`.
template <typename C, typename Address>
auto WriteAs(base::Status (C::*write)(const base::Context&, const Address&, const WriteRequest&)) {
  return [write](const base::Context& ctx, Conn& conn, const Address& address,
                 const WriteRequest& request) {
    return (static_cast<C&>(conn).*write)(ctx, address, request);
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
