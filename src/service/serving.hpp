// The runtime's statement of where it serves, for the programs beside it: the file serving.json
// in the data directory, written once the management API listens and removed at a clean stop. The
// console reads the address from it (never from log text) and takes an answer on that address as
// its runtime's only while the process the file names still runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::service {

inline constexpr std::string_view kServingFile = "serving.json";
// The largest serving file read: a record is a few hundred bytes.
inline constexpr std::size_t kServingMax = 4096;

struct Serving {
  std::string url;      // "http://127.0.0.1:8787" or "https://0.0.0.0:8443"
  std::string address;  // the listener's host:port as the system reports it
  std::string asked;    // the --listen address the runtime was given
  std::int64_t pid = 0;
  base::Time started;            // when the process started, as the kernel counts it
  std::uint64_t startTicks = 0;  // the same in clock ticks since boot: with pid, the identity
  bool service = false;          // started by the service manager
  std::string version;

  bool operator==(const Serving&) const = default;
};

// The kernel's start of process `pid` in clock ticks since boot (/proc/PID/stat); none when the
// process does not exist.
std::optional<std::uint64_t> ProcessStartTicks(std::int64_t pid);

// A record for this process: pid, start and `version`, the addresses to be filled in.
Serving ThisProcess(std::string_view version);

// Writes serving.json in `dataDir` (0640, through a temporary file).
base::Status WriteServing(const std::string& dataDir, const Serving& s);

// Removes serving.json from `dataDir` when it names this process (a later runtime's stays).
void RemoveServing(const std::string& dataDir);

// serving.json of `dataDir`; none when it is missing or not such a record: it must be a regular
// file (a link is not followed, a pipe not waited on) of at most kServingMax bytes, owned by root,
// by the user of the process it names or by this program's user.
std::optional<Serving> ReadServing(const std::string& dataDir);

// Whether the process the record names still runs: the same id with the same start (an id the
// system gave to another program since is not it).
bool StillRuns(const Serving& s);

// Whether process `pid` runs the program file `program` (/proc/PID/exe is the same file). A
// process whose program this user may not look at (another user's) counts only when it runs as
// root, as the service's runtime does.
bool RunsProgram(std::int64_t pid, const std::string& program);

// serving.json of `dataDir` when the process it names still runs and, when `program` is not
// empty, runs that program file.
std::optional<Serving> LiveServing(const std::string& dataDir, const std::string& program = {});

}  // namespace tarveloquin::service
