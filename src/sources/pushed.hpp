// The generic pushed driver: one listener per device, bound with back-off, its samples matched to
// tags by key, new tags taken in when a sample names one, silent keys reported STALE. And the
// hybrid driver that joins a polled and a pushed driver over the same devices.
#pragma once

#include <memory>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::sources {

// Builds the driver for `devices` over the project's enabled, non-calculated tags. A tag the
// spec cannot form a key for fails the build with "device %q tag %q: <cause>".
base::Result<std::unique_ptr<Driver>> NewPushed(const PushedSpec& spec,
                                                const project::Project& project,
                                                const std::vector<project::Device>& devices,
                                                const Deps& deps);

// A polled and a pushed driver over the same devices (the pushed half without a silence watch).
// Its status is the polled one with the pushed samples added to the successes, the later of the
// two last-success times, and the pushed error where polling has none. It accepts no writes.
base::Result<std::unique_ptr<Driver>> NewHybrid(const PolledSpec& polled, const PushedSpec& pushed,
                                                const project::Project& project,
                                                const std::vector<project::Device>& devices,
                                                const Deps& deps);

}  // namespace tarveloquin::sources
