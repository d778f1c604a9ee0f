// Where the runtime keeps everything it owns. The runtime and the console both take this rule, so
// they agree on the data directory without configuration.
#pragma once

#include <string>

namespace tarveloquin::service {

// TARVELOQUIN_GATEWAY_DATA when set and not empty (unchanged, not trimmed); otherwise
// /var/lib/tarveloquin/gateway for root and $XDG_DATA_HOME/tarveloquin/gateway for other users
// ($HOME/.local/share when XDG_DATA_HOME is unset or not an absolute path).
std::string DefaultDataDir();

}  // namespace tarveloquin::service
