#include "platform/clock_setter.hpp"

#include <sys/timex.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <string_view>

namespace tarveloquin::platform {

base::Status SetSystemClock(base::Time t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.Unix());
  ts.tv_nsec = t.Nanosecond();
  if (::clock_settime(CLOCK_REALTIME, &ts) == 0) return {};
  int err = errno;
  if (err == EPERM) {
    return base::Fail(base::Error(
        "the gateway is not allowed to set the clock: run it as the installed service, or as an "
        "administrator",
        &kClockNotAllowed));
  }
  auto cause = base::ErrnoError("clock_settime", err);
  return base::Fail(base::Error::Wrap("setting the clock: " + cause.Message(), cause));
}

bool KernelClockSynchronised() {
  timex tx{};
  tx.modes = 0;  // read only
  int state = ::adjtimex(&tx);
  if (state < 0 || state == TIME_ERROR) return false;
  return (tx.status & STA_UNSYNC) == 0;
}

std::vector<std::string> RunningProcessNames(const std::filesystem::path& proc) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(it->path() / "comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> TimeKeeperFrom(bool kernelSynchronised,
                                          const std::vector<std::string>& processNames) {
  // comm is cut to 15 characters, which "systemd-timesyncd" (17) is.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kServices = {{
      {"chronyd", "chronyd"},
      {"systemd-timesyn", "systemd-timesyncd"},
      {"ntpd", "ntpd"},
      {"openntpd", "openntpd"},
      {"timemaster", "timemaster"},
  }};
  for (const auto& [comm, service] : kServices) {
    for (const auto& name : processNames) {
      if (name == comm) return std::string(service);
    }
  }
  if (kernelSynchronised) return std::string("kernel");
  return std::nullopt;
}

std::optional<std::string> SystemTimeKeeper() {
  return TimeKeeperFrom(KernelClockSynchronised(), RunningProcessNames());
}

}  // namespace tarveloquin::platform
