// Running another program and collecting what it printed: never through a shell, so no word of
// the argument list is ever read as shell syntax.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::platform {

struct ProgramOutput {
  int status = 0;      // the exit status, or 128 + the signal number that ended the program
  int signal = 0;      // the number of the signal that ended the program; 0: it exited
  std::string output;  // standard output and standard error together, in the order written
};

struct ProgramOptions {
  // The program is killed when it has not ended by then; the result is then a kTimeout error.
  std::chrono::milliseconds timeout{60000};
  // Written to the program's standard input, which is then closed; none: /dev/null.
  std::optional<std::string> input;
};

// Starts argv[0] (a path, or a name looked up on PATH) with the other words as its arguments,
// standard input from /dev/null (or options.input), and waits for it to end. A program that cannot
// be started or does not end in time is an error; a program that ends with a non-zero status is
// not.
base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       const ProgramOptions& options = {});

// The executable regular file `name` in the first folder of PATH that holds one (folders not given
// from the root are passed over; without PATH, /usr/bin and /bin); empty when none does.
std::string FindOnPath(std::string_view name);

struct StartOptions {
  std::string folder;  // the working folder; empty: this process's
  // The environment ("NAME=value" words); none: this process's.
  std::optional<std::vector<std::string>> environment;
  // Standard output and standard error appended to this file (created 0640); empty: this
  // process's own. Standard input is /dev/null either way.
  std::string outputFile;
  // Standard output and standard error are this descriptor (a pipe's write end, say; the caller
  // keeps and closes its own copy); -1: none. Taken before outputFile.
  int outputFd = -1;
  // The program and what it starts ignore SIGPIPE: once the reader of outputFd has gone (this
  // program ended), their writes there fail instead of ending them.
  bool ignoreBrokenPipe = false;
  // The program leads a process group of its own, so a Ctrl-C at the terminal does not reach it
  // and Signal can reach what it starts in turn.
  bool ownGroup = true;
  // Start as this account (a user name): its supplementary groups, group and user, in a session
  // of its own, so the program also leads its group whatever ownGroup says. Needs the right to
  // change user (root). Empty: as this process's user.
  std::string user;
  // The program is killed (SIGKILL) when the thread that started it ends, the whole process
  // included, however it ends (kill -9 too): for programs that must not outlive their starter.
  // The kernel ties the signal to the starting thread, so start such programs from a task that
  // lives as long as they should. Only the program itself is tied; what it starts in turn is not.
  bool dieWithParent = false;
};

// A program started with StartProcess. The destructor kills it (and its group) when it was
// neither waited for to its end nor released.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t Pid() const { return pid_; }
  // Waits for the end until `deadline`: the exit status (128 + the signal number for a program a
  // signal ended), or none when it still runs then. Once it has answered a status, it answers
  // the same again.
  std::optional<int> Wait(std::chrono::steady_clock::time_point deadline);
  std::optional<int> Wait() { return Wait(std::chrono::steady_clock::time_point::max()); }
  // The number of the signal that ended the program once Wait has seen its end; 0 when it exited
  // (an exit status above 128 included) or has not ended.
  int TermSignal() const { return signal_; }
  // Sends `signal` to the program (to its group when it leads one); nothing once it has ended.
  void Signal(int signal);

 private:
  friend base::Result<Process> StartProcess(const std::vector<std::string>&, const StartOptions&);
  Process(pid_t pid, int pidfd, bool group) : pid_(pid), pidfd_(pidfd), group_(group) {}
  void Reset();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_ = false;
  std::optional<int> status_;
  int signal_ = 0;
};

// Starts argv[0] (a path, or a name looked up on PATH) with the other words as its arguments and
// returns at once. The child starts with default signal handling and nothing blocked.
base::Result<Process> StartProcess(const std::vector<std::string>& argv,
                                   const StartOptions& options = {});

struct DetachedOptions {
  // Where systemd is the init system: the name of the transient unit the program runs in, outside
  // the caller's own unit, so that stopping the caller's service does not end it. Empty: started
  // as elsewhere.
  std::string unit;
  // Settings of that unit ("Name=value"), each passed to systemd-run with "-p".
  std::vector<std::string> properties;
};

// The systemd-run command StartDetached runs for `argv` in the unit `options.unit`: each word of
// argv reaches the program as written ("$" in an argument is doubled for the service manager's
// expansion).
std::vector<std::string> SystemdRunWords(const std::vector<std::string>& argv,
                                         const DetachedOptions& options);

// Starts argv[0] (a path) with the other words as its arguments so that it outlives this process
// and the service it runs in: in a transient systemd unit where systemd is the init system
// (/run/systemd/system exists and options.unit is set), otherwise as the grandchild of a child
// that leads a new session and ends at once. Standard input, output and error are /dev/null.
// Returns once the program has been started (its exec has happened); does not wait for it.
base::Status StartDetached(const std::vector<std::string>& argv,
                           const DetachedOptions& options = {});

}  // namespace tarveloquin::platform
