// How a destination's settings become its disk buffer: the folder under the data directory and
// the queue's limits.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "project/destination.hpp"
#include "storeforward/queue.hpp"

namespace tarveloquin::storeforward {

// "<dataDir>/buffer/<destination id>". The identifier comes from a project, so it must be one
// plain folder name: an identifier that would reach outside "buffer" is refused.
base::Result<std::filesystem::path> BufferFolder(const std::filesystem::path& dataDir,
                                                 std::string_view destinationId);

// maxBytes = maxSizeMb MiB, maxRecords, maxAge = maxAgeMinutes minutes, the overflow policy, the
// default segment size. Sizes too large to count are held at the largest count.
Options OptionsFrom(const project::StoreForward& settings);

// The destination's queue in its folder. Fails when the identifier cannot name a folder or the
// folder cannot be created; the destination then runs without a disk buffer.
base::Result<std::unique_ptr<Queue>> OpenBuffer(const std::filesystem::path& dataDir,
                                                std::string_view destinationId,
                                                const project::StoreForward& settings,
                                                base::Clock& clock = base::SystemClock());

}  // namespace tarveloquin::storeforward
