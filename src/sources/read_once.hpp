// A one-off read of a device through its protocol's own driver, for the commissioning routes: the
// driver is built from the registry for that one device and the tags given, exactly as a run
// builds it, started, and closed as soon as the read has its answer. No other protocol's bytes
// ever reach the device.
#pragma once

#include <optional>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "device/status.hpp"
#include "project/device.hpp"
#include "project/tag.hpp"
#include "sources/driver.hpp"
#include "tags/value.hpp"

namespace tarveloquin::sources {

struct ReadOnceResult {
  // The first value (or quality) each tag received, in the order of the tags given; absent for a
  // tag that received none before the read ended.
  std::vector<std::optional<tags::Value>> values;
  // For each of `values`: whether the device answered the read that gave it (HeardOf).
  std::vector<bool> answered;
  // The device's status as the read ended: its state and last error.
  device::Status status;
  // Without tags, from a driver that tests: its request that needs no tag (Tester::Probe).
  std::optional<base::Result<Probed>> probe;
};

// Builds the driver of `device`'s protocol for `device` and `tags` alone (both taken as enabled,
// the tags' source device set to the device and any expression left out, the one-device project
// normalised as a run's is),
// starts it with a context derived from `ctx` and `deps`, and waits: with tags, until each has
// received a value or a quality; without, until the device's link is up or its attempt failed
// (state "connected" or "error"); either way no longer than `ctx`. A driver that tests
// (Tester) is not started: the test connects it and reads each tag once (TestRead), or without
// tags asks its request that needs none (Probe). The driver is closed before
// this returns, so nothing it emits afterwards is seen, and the caller's tasks are never called
// back. Runs on the caller's task.
//
// Errors are the build's, unchanged: no driver serves the protocol, the driver refuses the
// device's settings, or a tag's address ("device %q tag %q: <cause>").
base::Result<ReadOnceResult> ReadOnce(const base::Context& ctx, project::Device device,
                                      std::vector<project::Tag> tags, const Deps& deps);

}  // namespace tarveloquin::sources
