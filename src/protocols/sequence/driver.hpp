// The driver of the "sequence" and "script" kinds: the generic pushed driver with one runner per
// device as its listener, and the write side that turns a write to a device's command tag into a
// request for a run.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "protocols/sequence/paths.hpp"
#include "protocols/sequence/runner.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::sequence {

// Builds the driver of one kind ("sequence" or "script") for `devices`. Needs the engine's tag
// store in `deps`; takes the engine's write bound to "sequence" and the run's interlock from the
// services when there are (without an interlock the driver makes one for its own devices).
// `execute` replaces the runtime's run (tests give their own); empty: the runtime's.
base::Result<std::unique_ptr<sources::Driver>> NewDriver(
    std::string_view kind, const project::Project& project,
    const std::vector<project::Device>& devices, const sources::Deps& deps, Execute execute = {});

}  // namespace tarveloquin::protocols::sequence
