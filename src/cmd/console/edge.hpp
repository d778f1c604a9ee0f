// The runtime program's commands as the console runs them, and the waits on the service they
// start and stop.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace tarveloquin::cmd::console {

class Client;

inline constexpr mode_t kModeProgram = 0755;

inline bool TextHas(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What a runtime command printed (standard output and standard error together, trimmed) and,
// when it failed, why: the text, or the platform's reason when the text is empty.
struct EdgeResult {
  std::string text;
  std::optional<std::string> error;
};

// Why `program` ended with a failure: "P ended by signal N" when signal N ended it (`signal`,
// not 0), otherwise "P ended with exit status S" (also for a status above 128 it exited with).
std::string EndedText(std::string_view program, int status, int signal = 0);

// Runs the runtime program with `args`, then "--data-dir" and `dataDir`, and waits for it (no
// shell; standard input empty, or `input` when given).
EdgeResult Edge(const std::string& runtime, const std::string& dataDir,
                std::vector<std::string> args, std::optional<std::string> input = std::nullopt);

// Whether a `service status` run says the service runs: it succeeded and its text holds
// "running: true".
bool ServiceRunning(const EdgeResult& status);

// Puts `bytes` in place of the program at `path` (0755) through path.new, keeping the earlier
// one as path.old; a running program keeps running from the old file.
base::Status ReplaceExecutable(const std::string& path, std::string_view bytes);

// Both paths exist and name the same file.
bool SameFile(const std::string& a, const std::string& b);

// Asks `service status` each second until its text holds `marker` (present: true) or no longer
// holds it (present: false), up to `limit` on `clock`; false when the limit passed first.
bool WaitStatus(const std::string& runtime, const std::string& dataDir, std::string_view marker,
                bool present, base::Duration limit, base::Clock& clock);
// How a wait for a started service ended.
enum class Came { kServing, kStopped, kNotRunning, kNotAnswering };

// Asks `service status` every second on `clock` until the gateway runs by GatewayRuns (the
// service reported running, and the runtime it started says where it serves and answers there) on
// a client made afresh each time by `client` (kServing), for at most `limit`. A service reported
// running and then not (a runtime that ended at once: systemd reports a Type=exec service running
// as soon as its program started) is kStopped; at the limit, kNotRunning or kNotAnswering.
Came WaitServing(const std::string& runtime, const std::string& dataDir,
                 const std::function<Client()>& client,
                 const std::function<bool(const Client&)>& answers, base::Duration limit,
                 base::Clock& clock);

// Whether a program accepts connections on the listen address (dialled as the console dials it),
// within 1.5 s.
bool Listening(std::string_view listen);

}  // namespace tarveloquin::cmd::console
