// What the clock check is told: which time servers, how often, how far off the clock may be, and
// whether it may set the clock at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"

namespace tarveloquin::timesync {

struct Config {
  std::vector<std::string> servers;  // host or address, optionally with a port
  base::Duration interval{};         // between regular checks
  bool setClock = false;             // whether the clock may be set
  base::Duration tolerance{};        // an offset of at most this counts as in step
  std::string note;                  // why the clock is not set, shown when setClock is off
};

// The built-in servers used when none is configured (a build setting).
std::vector<std::string> DefaultServers();

// The configuration with defaults applied: blank server texts dropped (the default servers when
// none remains), the interval 1 hour when unset and at least 1 minute, the tolerance 1 second
// when unset.
Config Normalize(Config cfg);

// The UDP address asked for a server text: the text itself when it names a port, else the host
// (a bare IPv6 address in brackets) at port 123.
std::string Address(std::string_view server);

// Whether this machine's clock may be set by the gateway, and the note when it may not.
struct ClockRight {
  bool maySet = true;
  std::string note;
};
// From the name of whoever else keeps the clock (see platform::SystemTimeKeeper): nobody means
// the gateway may set it.
ClockRight ClockRightFrom(const std::optional<std::string>& keeper);
// The answer for this machine.
ClockRight AutoSet();

// The default configuration for this machine: the clock right from AutoSet, then Normalize.
Config Auto();

}  // namespace tarveloquin::timesync
