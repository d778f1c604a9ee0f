#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

int WaitStatus(pid_t pid) {
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

base::Result<ProgramOutput> RunProgram(const std::vector<std::string>& argv,
                                       const ProgramOptions& options) {
  if (argv.empty() || argv[0].empty()) return base::Fail("no program to run");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 2);
  // Nothing else of this process: descriptors opened elsewhere without close-on-exec included.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with default signal handling and nothing blocked, whatever this process
  // set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  writeEnd.Close();
  if (rc != 0) return base::Fail(base::ErrnoError(fmt::format("start {}", argv[0]), rc));

  // Readable once the program has ended, so that one that closes its output early is still
  // held to the time-out. Without it (older kernels) the end is only waited for.
  Fd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
    pollfd p[2] = {{outputOpen ? readEnd.Get() : -1, POLLIN, 0}, {ended.Get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::kill(pid, SIGKILL);
      WaitStatus(pid);
      return base::Fail(base::ErrnoError("poll", err));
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
  result.status = WaitStatus(pid);
  return result;
}

}  // namespace tarveloquin::platform
