// The boot note: a small file that every start of the runtime writes once the management API
// listens. The self-update applier removes it before it starts a new build and waits for the new
// build to write it again with its own version.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/time.hpp"

namespace tarveloquin::selfupdate {

// The file's name in the data directory.
inline constexpr std::string_view kBootNoteFile = "runtime-boot.json";

struct BootNote {
  std::string version;
  std::string startedAt;  // UTC, RFC 3339 to the second with "Z"
};

// Writes {"version":…,"startedAt":…} (compact, mode 0644) to the boot note of `dataDir`, with
// the clock's current time. A failure to write is ignored: nothing but the applier reads it.
void WriteBootNote(const std::filesystem::path& dataDir, std::string_view version,
                   const base::Clock& clock = base::SystemClock());

// The boot note of `dataDir`; empty texts when it is missing or cannot be read.
BootNote ReadBootNote(const std::filesystem::path& dataDir);

}  // namespace tarveloquin::selfupdate
