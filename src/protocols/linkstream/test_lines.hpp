// The rig of the serial drivers' tests of two stations on one line: the run's table of shared
// lines filed in the driver's dependencies, as the engine files it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "project/device.hpp"
#include "protocols/linkstream/lines.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::protocols::linkstream {

struct TwoStations {
  std::vector<project::Device> devices;
  sources::Deps deps;
};

// `first` and a copy of it with the id and name `secondId` at the unit `secondUnit`, on the same
// line of a table that is filed in `deps.services`.
inline TwoStations TwoStationsOnOneLine(const project::Device& first, const std::string& secondId,
                                        std::int64_t secondUnit) {
  TwoStations rig;
  project::Device second = first;
  second.id = second.name = secondId;
  second.unitId = secondUnit;
  rig.devices = {first, std::move(second)};
  FileLines(rig.deps.services);
  return rig;
}

}  // namespace tarveloquin::protocols::linkstream
