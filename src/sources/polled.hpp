// The generic polled driver: one poller task per device that connects with back-off, reads each
// due tag with the protocol's operations, and reports values, qualities and status. Request-
// response protocols hand it their PolledSpec from their factory.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "project/project.hpp"
#include "sources/driver.hpp"

namespace tarveloquin::sources {

// Builds the driver for `devices` over the project's enabled, non-calculated tags. A tag whose
// address the spec cannot parse fails the build with "device %q tag %q: <cause>". The driver is
// also a Writer; CanWrite holds when the spec has a write operation.
base::Result<std::unique_ptr<Driver>> NewPolled(const PolledSpec& spec,
                                                const project::Project& project,
                                                const std::vector<project::Device>& devices,
                                                const Deps& deps);

// Bytes of a device that stores values least significant byte first, as register words in the
// codec's default order: each whole element of `elementSize` bytes is reversed (trailing bytes
// of a partial element are ignored), then the bytes are paired high byte first (an odd count
// gets a zero byte at the end; a single byte gives one word holding it).
base::Result<std::vector<std::uint16_t>> LittleEndianWords(std::span<const std::uint8_t> bytes,
                                                           int elementSize);

// Registers to read for a tag of the data type (read as documents write it): 2 for the 32-bit
// types, 4 for the 64-bit ones, 1 for everything else and for a text that is no data type.
int WordCount(std::string_view dataType);

}  // namespace tarveloquin::sources
