// What refuses an install, or a change of remote mode, before anything is stopped or written: a
// runtime of this data directory that the service manager did not start, and a data directory
// that is not the gateway's to take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::cmd::console {

// A process that holds the run lock of a data directory.
struct LockHolder {
  std::int64_t pid = 0;
  std::string command;   // its command line, words joined by blanks (empty when unreadable)
  bool service = false;  // started by the service manager (its command line has "--service")
};

// The process the kernel's lock table `table` (the text of /proc/locks) names as holding a
// whole-file lock on the file (`dev`, `inode`): the entry with both numbers, else one with the
// inode whose process holds a lock through a descriptor of that file, as /proc shows (a
// filesystem whose table shows another device number than stat does). None when no entry fits.
std::optional<std::int64_t> LockTableHolder(std::string_view table, std::uint64_t dev,
                                            std::uint64_t inode);

// The process holding the run lock of `dataDir` (the kernel's lock table, /proc/locks), or none
// when no process holds it or the lock file is not there. Nothing is locked or written.
std::optional<LockHolder> HoldsDataDir(const std::string& dataDir);

// Refuses with the sentence for the user when a runtime the service manager did not start holds
// `dataDir`: the service could not take the folder, and the console cannot stop that process.
// `nothingDone` ends the sentence ("nothing was installed").
base::Status RefuseHandRun(const std::string& dataDir, std::string_view nothingDone);

// Whether `dataDir` holds what only a gateway's data directory holds (its run lock, the console's
// state, the designs, or a log folder holding only the gateway's logs).
bool IsGatewayDataDir(const std::string& dataDir);

// Whether the console may make `dataDir` the gateway's data directory: a folder that does not
// exist yet, this gateway's own data directory (this user's, holding a gateway's marks), or an
// empty folder that other users cannot write. A folder shared by every user (the system's
// temporary folder), another user's folder (empty or not), one others may write or one that
// holds other files is refused with its reason, since the install would set its mode and mix the
// gateway's files into it.
base::Status CheckDataDir(const std::string& dataDir);

}  // namespace tarveloquin::cmd::console
