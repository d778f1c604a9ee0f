// Setting the machine's clock, and finding out whether the system's own time service keeps it
// (in which case the gateway leaves the clock alone).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace tarveloquin::platform {

// The process lacks the right to set the clock (CAP_SYS_TIME).
inline constexpr base::ErrorKind kClockNotAllowed{"not allowed to set the clock"};

// Sets the system's real-time clock to `t`. Without the right to do so it fails with "the gateway
// is not allowed to set the clock: run it as the installed service, or as an administrator"
// (kind kClockNotAllowed); any other failure reads "setting the clock: <reason>".
base::Status SetSystemClock(base::Time t);

// True when the kernel says an NTP discipline keeps the clock synchronised (adjtimex without
// STA_UNSYNC). False when it is not, or the question fails.
bool KernelClockSynchronised();

// Names (comm) of the running processes, read from `proc`.
std::vector<std::string> RunningProcessNames(const std::filesystem::path& proc = "/proc");

// Who keeps the clock other than the gateway, from the two readings above: "chronyd",
// "systemd-timesyncd", "ntpd" (and the like) when such a service runs, else "kernel" when the
// kernel reports the clock synchronised; nothing when the clock is left to us.
std::optional<std::string> TimeKeeperFrom(bool kernelSynchronised,
                                          const std::vector<std::string>& processNames);
// The same for this machine, now.
std::optional<std::string> SystemTimeKeeper();

}  // namespace tarveloquin::platform
