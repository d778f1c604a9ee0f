// Design validation: the check of one whole project before it is started, deployed or installed,
// and on request. It reports every rule the project breaks, each finding pinned to an item by its
// scope word and identifier, the key path of the offending value inside that item, a level and a
// sentence for the user. A report holding an error stops the project; warnings stop nothing.
//
// The check is pure: it changes nothing, keeps nothing between calls, starts no task and takes no
// lock of its own (the driver and descriptor registries are read through their own read locks),
// so any number of checks may run at once.
#pragma once

#include <cstdint>
#include <vector>

#include "adapter/records.hpp"
#include "base/json_fwd.hpp"
#include "project/project.hpp"

namespace tarveloquin::validation {

struct Report {
  bool ok = true;                      // errors == 0
  std::int64_t errors = 0;             // issues whose level is exactly "error"
  std::int64_t warnings = 0;           // every other issue
  std::vector<adapter::Issue> issues;  // in the order found; written as [] when empty

  bool operator==(const Report&) const = default;
};

// Runs every section of the check in its fixed order over a project that the caller has already
// normalised, and never stops early: a bad project yields issues, never a failure.
Report Validate(const project::Project& project);

// {"ok", "errors", "warnings", "issues"} in that order.
base::Json ToJson(const Report& report);

// Whether the device learns its tags while it runs (its protocol's description says so, through
// `learnsTags`) and no enabled tag of the project names it as its source. Whether the device is
// enabled is the caller's test.
bool Discovering(const project::Project& project, const project::Device& device);

// Whether the route selects, by all or by device identifier, an enabled discovering device.
bool SelectsDiscovering(const project::Project& project, const project::Route& route);

}  // namespace tarveloquin::validation
