#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "platform/exec_words.hpp"
#include "platform/process_user.hpp"

extern char** environ;

namespace tarveloquin::platform {

namespace {

// Closes a descriptor once, at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The status as ProgramOutput gives it from waitpid's `raw`; `signal` gets the number of the
// signal that ended the program, or 0.
int StatusOf(int raw, int* signal) {
  if (signal != nullptr) *signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

int WaitStatus(pid_t pid, int* signal = nullptr) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return StatusOf(raw, signal);
}

// The child's start: default signal handling and nothing blocked, whatever this process set up
// for itself.
void ResetChildSignals(posix_spawnattr_t& attr, short extraFlags) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extraFlags));
}

int PidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       const ProgramOptions& options) {
  if (argv.empty() || argv[0].empty()) return base::Fail("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  // The input goes through a socket, so that a program that ends without reading it all costs a
  // write error rather than SIGPIPE.
  Fd inputChild, inputOwn;
  if (options.input) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      return base::Fail(base::ErrnoError("socketpair", errno));
    }
    inputChild.Reset(pair[0]);
    inputOwn.Reset(pair[1]);
    ::shutdown(inputChild.Get(), SHUT_WR);
    ::fcntl(inputOwn.Get(), F_SETFL, O_NONBLOCK);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input) {
    posix_spawn_file_actions_adddup2(&actions, inputChild.Get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);
  // Nothing else of this process: descriptors opened elsewhere without close-on-exec included.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ResetChildSignals(attr, 0);

  ExecWords words(argv);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, words.Program(), &actions, &attr, words.Argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.Close();
  inputChild.Close();
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("start {}", argv[0]), rc));

  // Readable once the program has ended, so that one that closes its output early is still
  // held to the time-out. Without it (older kernels) the end is only waited for.
  Fd ended(PidFd(pid));
  std::string_view pending = options.input ? std::string_view(*options.input) : "";
  if (pending.empty()) inputOwn.Close();
  bool outputOpen = true;
  ProgramOutput result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  while (outputOpen || ended.Get() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      return base::Fail(
          base::Error(fmt::format("{} did not end within {} ms", argv[0], options.timeout.count()),
                      &base::kTimeout));
    }
    pollfd p[3] = {{outputOpen ? readEnd.Get() : -1, POLLIN, 0},
                   {ended.Get(), POLLIN, 0},
                   {inputOwn.Get(), POLLOUT, 0}};
    int n = ::poll(p, 3, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      return base::Fail(base::ErrnoError("poll", err));
    }
    if (inputOwn.Get() >= 0 && p[2].revents != 0) {
      ssize_t put = ::send(inputOwn.Get(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (put > 0) pending.remove_prefix(static_cast<std::size_t>(put));
      // A program that does not take its input (or all of it) is not an error of the run.
      if (pending.empty() || (put < 0 && errno != EAGAIN && errno != EINTR)) inputOwn.Close();
    }
    // The output first: a program that has ended may have left some of it in the pipe.
    if (outputOpen && p[0].revents != 0) {
      char buf[8192];
      ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        outputOpen = false;
      } else {
        result.output.append(buf, static_cast<std::size_t>(got));
      }
      continue;
    }
    if (p[1].revents != 0) ended.Close();
  }
  result.status = WaitStatus(pid, &result.signal);
  return result;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      group_(other.group_),
      status_(other.status_),
      signal_(other.signal_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Reset();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    group_ = other.group_;
    status_ = other.status_;
    signal_ = other.signal_;
  }
  return *this;
}

Process::~Process() { Reset(); }

void Process::Reset() {
  if (pid_ > 0 && !status_) {
    Signal(SIGKILL);
    WaitStatus(pid_);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pid_ = -1;
  pidfd_ = -1;
}

std::optional<int> Process::Wait(std::chrono::steady_clock::time_point deadline) {
  if (status_ || pid_ <= 0) return status_;
  for (;;) {
    int raw = 0;
    pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_) {
      status_ = StatusOf(raw, &signal_);
      return status_;
    }
    if (got < 0 && errno != EINTR) {
      status_ = -1;
      return status_;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait = static_cast<int>(std::min<long long>(left, 100));
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait);
    } else {
      ::poll(nullptr, 0, std::min(wait, 10));
    }
  }
}

void Process::Signal(int signal) {
  if (pid_ <= 0 || status_) return;
  // Not yet reaped, so the number still names this program (or its group).
  ::kill(group_ ? -pid_ : pid_, signal);
}

std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const std::size_t colon = std::min(rest.find(':'), rest.size());
    const std::string_view dir = rest.substr(0, colon);
    rest.remove_prefix(std::min(colon + 1, rest.size()));
    if (dir.empty() || dir.front() != '/') continue;
    const std::string file = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(file.c_str(), X_OK) == 0) {
      return file;
    }
  }
  return {};
}

base::Result<Process> StartProcess(const std::vector<std::string>& argv,
                                   const StartOptions& options) {
  if (argv.empty() || argv[0].empty()) return base::Fail("no program to start");
  // posix_spawn can neither change user, set the parent-death signal nor ignore a signal.
  if (!options.user.empty() || options.dieWithParent || options.ignoreBrokenPipe) {
    auto pid = detail::SpawnAsUser(argv, options);
    if (!pid) return std::unexpected(pid.error());
    return Process(*pid, PidFd(*pid), !options.user.empty() || options.ownGroup);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else if (!options.outputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.outputFile.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0640);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (!options.folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  ResetChildSignals(attr, options.ownGroup ? POSIX_SPAWN_SETPGROUP : 0);
  if (options.ownGroup) posix_spawnattr_setpgroup(&attr, 0);

  ExecWords words(argv, options.environment);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, words.Program(), &actions, &attr, words.Argv(), words.Envp());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("start {}", argv[0]), rc));
  return Process(pid, PidFd(pid), options.ownGroup);
}

}  // namespace tarveloquin::platform

namespace tarveloquin::platform {

namespace {

// fork, setsid, fork: the grandchild leads no session and has no parent but init, so nothing of
// this process's session, terminal or group reaches it. Only async-signal-safe calls after fork.
base::Status ForkDetached(const std::vector<std::string>& argv) {
  ExecWords words(argv);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  // Above the standard descriptors, so that pointing those at /dev/null keeps it open.
  if (fds[1] <= 2) {
    const int moved = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    ::close(fds[1]);
    if (moved < 0) {
      ::close(fds[0]);
      return base::Fail(base::ErrnoError("pipe", err));
    }
    fds[1] = moved;
  }
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  const int errPipe = fds[1];
  const pid_t child = ::fork();
  if (child < 0) return base::Fail(base::ErrnoError("fork", errno));
  if (child == 0) {
    auto report = [errPipe](int err) {
      (void)!::write(errPipe, &err, sizeof err);
      ::_exit(127);
    };
    if (::setsid() < 0) report(errno);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report(errno);
    if (grandchild > 0) ::_exit(0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) report(errno);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
    // Nothing else of this process's descriptors reaches the program; the error pipe closes on
    // exec.
    const auto pipeFd = static_cast<unsigned>(errPipe);
    if (!detail::CloseFrom(3U, pipeFd - 1) || !detail::CloseFrom(pipeFd + 1, ~0U)) report(errno);
    ::execve(words.Program(), words.Argv(), environ);
    report(errno);
  }
  writeEnd.Close();
  const int status = WaitStatus(child);
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(readEnd.Get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    return base::Fail(base::ErrnoError(fmt::format("start {}", argv[0]), err));
  }
  if (status != 0)
    return base::Failf("start {}: the starting process ended with {}", argv[0], status);
  return {};
}

}  // namespace

std::vector<std::string> SystemdRunWords(const std::vector<std::string>& argv,
                                         const DetachedOptions& options) {
  std::vector<std::string> words = {"systemd-run", "--unit=" + options.unit, "--collect",
                                    "--no-block", "--quiet"};
  for (const std::string& p : options.properties) words.insert(words.end(), {"-p", p});
  words.emplace_back("--");
  if (argv.empty()) return words;
  // The service manager expands "${NAME}" and "$$" in the arguments of the command it is handed
  // (the program path is taken as it is): every "$" of an argument is doubled, so that each word
  // arrives as written.
  words.push_back(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string word;
    for (char c : argv[i]) {
      word += c;
      if (c == '$') word += c;
    }
    words.push_back(std::move(word));
  }
  return words;
}

base::Status StartDetached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  if (argv.empty() || argv[0].empty()) return base::Fail("no program to start");
  struct stat st {};
  if (!options.unit.empty() && ::stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode)) {
    auto r = RunProgram(SystemdRunWords(argv, options));
    if (!r) return base::Fail(std::move(r.error()));
    if (r->status != 0) {
      return base::Failf("systemd-run ended with {}: {}", r->status, base::TrimSpace(r->output));
    }
    return {};
  }
  return ForkDetached(argv);
}

}  // namespace tarveloquin::platform
