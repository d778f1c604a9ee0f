// Test peers that run beside a test: a child process with its standard input and output on pipes
// (stopped by its own id when the test ends), and a pair of linked pseudo terminals from socat.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::testing {

// Starts `args` (a path, or a name looked up on PATH, first) without a shell, with this
// process's environment less INVOCATION_ID and with `env` set over it, reading /dev/null and
// appending its output and errors to `outFile`. Its process id, or -1 when it could not start; the
// caller ends and reaps it.
pid_t SpawnWithOutput(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& outFile);

class PeerProcess {
 public:
  // Starts argv (a path, or a name looked up on PATH) without a shell. Its standard error is
  // kept in a file for failure messages. A peer that `endsOnEof` is given time to end by
  // itself once its standard input closes; others are sent SIGTERM at once.
  explicit PeerProcess(const std::vector<std::string>& argv, bool endsOnEof = true);
  ~PeerProcess();  // Stop()
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // The next line of standard output, without its newline; nothing when none came in time or
  // the output ended.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes `line` and a newline to its standard input; false when that failed.
  bool WriteLine(std::string_view line);
  // What the peer wrote to its standard error so far.
  std::string Stderr() const;
  // Closes its standard input, then ends it (SIGTERM, then SIGKILL) and waits for it. Twice is
  // harmless.
  void Stop();

 private:
  bool endsOnEof_ = true;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  std::filesystem::path errFile_;
};

// The full path of the program `name` in a folder of PATH, empty when none has it: a test of a
// peer that the set-up script installs skips when the peer is missing.
std::string FindOnPath(std::string_view name);

// Two pseudo terminals joined by socat: bytes written to one are read from the other.
class PtyPair {
 public:
  explicit PtyPair(const std::filesystem::path& dir);
  bool Ready() const { return ready_; }
  const std::string& A() const { return a_; }
  const std::string& B() const { return b_; }

 private:
  std::string a_, b_;
  bool ready_ = false;
  PeerProcess socat_;
};

}  // namespace tarveloquin::testing
