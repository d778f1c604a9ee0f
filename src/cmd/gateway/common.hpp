// Steps every command of the runtime program shares: the default data directory, the failure
// message, integers from the environment, and opening the logger and credential store of a data
// directory. Commands return their exit status to main; nothing here ends the process.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "diag/logger.hpp"
#include "secrets/store.hpp"
#include "service/data_dir.hpp"

namespace tarveloquin::cmd::gateway {

// The runtime's data directory rule, shared with the console.
using service::DefaultDataDir;

// Exit statuses: success (also a help request), a failed command, a usage or flag error.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Writes `message` and a line break to standard error, after what the command printed to
// standard output, and gives kExitFailure for the command to return. Nothing is logged.
int Failure(std::string_view message);

template <typename... Args>
int Failuref(fmt::format_string<Args...> format, Args&&... args) {
  return Failure(fmt::format(format, std::forward<Args>(args)...));
}

// Writes `text` to standard output or standard error and flushes it.
void Print(std::string_view text);
void WriteStderr(std::string_view text);

// Reads standard input to its end, at most `limit` bytes.
base::Result<std::string> ReadStdin(std::size_t limit);

// The variable's value trimmed and read as a base-10 signed 64-bit integer (a leading sign is
// allowed); 0 when unset, empty or not such a number.
std::int64_t EnvInt64(const char* name);

struct Services {
  std::shared_ptr<diag::Logger> logger;
  std::shared_ptr<secrets::Store> store;
};

// Creates the data directory (mode 0750), the logger in its folder "logs" (echoing to standard
// error when `echo` is set) with the rotation from TARVELOQUIN_LOG_MAX_MB and
// TARVELOQUIN_LOG_FILES, and opens the credential store. The error's sentence is the command's
// failure message ("cannot create the data directory ...", "secret store: ...").
base::Result<Services> OpenServices(const std::string& dataDir, bool echo);

}  // namespace tarveloquin::cmd::gateway
