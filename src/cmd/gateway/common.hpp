// Steps every command of the runtime program shares: the default data directory, the fatal exit,
// integers from the environment, and opening the logger and credential store of a data directory.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "diag/logger.hpp"
#include "secrets/store.hpp"

namespace tarveloquin::cmd::gateway {

// TARVELOQUIN_GATEWAY_DATA when set and not empty (unchanged, not trimmed); otherwise
// /var/lib/tarveloquin/gateway for root and $XDG_DATA_HOME/tarveloquin/gateway for other users
// ($HOME/.local/share when XDG_DATA_HOME is unset or not an absolute path).
std::string defaultDataDir();

// Writes `message` and a line break to standard error and ends the process with status 1 at
// once: nothing is cleaned up and nothing is logged (what was printed to standard output before
// is flushed first).
[[noreturn]] void failMessage(std::string_view message);

template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  failMessage(fmt::format(format, std::forward<Args>(args)...));
}

// The variable's value trimmed and read as a base-10 signed 64-bit integer (a leading sign is
// allowed); 0 when unset, empty or not such a number.
std::int64_t envInt64(const char* name);

struct Services {
  std::shared_ptr<diag::Logger> logger;
  std::shared_ptr<secrets::Store> store;
};

// Creates the data directory (mode 0750), the logger in its folder "logs" (echoing to standard
// error when `echo` is set) with the rotation from TARVELOQUIN_LOG_MAX_MB and
// TARVELOQUIN_LOG_FILES, and opens the credential store. A failure ends the process through fail.
Services openServices(const std::string& dataDir, bool echo);

}  // namespace tarveloquin::cmd::gateway
