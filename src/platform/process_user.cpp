#include "platform/process_user.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exec_words.hpp"

namespace tarveloquin::platform::detail {

namespace {

// What the child reports through the pipe when a step fails before exec.
struct ChildFailure {
  int step;
  int error;
};

constexpr const char* kSteps[] = {"setsid",
                                  "setgroups",
                                  "setgid",
                                  "setuid",
                                  "chdir",
                                  "open /dev/null",
                                  "open the output file",
                                  "exec",
                                  "dup2",
                                  "close the other descriptors",
                                  "set the parent-death signal",
                                  "setpgid"};

[[noreturn]] void ChildFail(int pipe, int step) {
  ChildFailure f{step, errno};
  (void)!::write(pipe, &f, sizeof f);
  ::_exit(127);
}

}  // namespace

bool CloseFrom(unsigned from, unsigned to) {
  if (from > to) return true;
  if (::syscall(SYS_close_range, from, to, 0U) == 0) return true;
  if (errno != ENOSYS) return false;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  rlim_t last = lim.rlim_cur == RLIM_INFINITY ? 65535 : lim.rlim_cur - 1;
  for (rlim_t fd = from; fd <= last && fd <= to; ++fd) ::close(static_cast<int>(fd));
  return true;
}

base::Result<pid_t> SpawnAsUser(const std::vector<std::string>& argv, const StartOptions& options) {
  // Everything that may allocate or read files happens here, before the fork: the child of a
  // process with threads may only make system calls.
  const bool asUser = !options.user.empty();
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (asUser) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    int rc = ::getpwnam_r(options.user.c_str(), &pw, buf.data(), buf.size(), &found);
    if (rc != 0) return base::Fail(base::ErrnoError("getpwnam " + options.user, rc));
    if (found == nullptr) return base::Failf("there is no user {}", options.user);
    uid = pw.pw_uid;
    gid = pw.pw_gid;
    int ngroups = 64;
    groups.resize(ngroups);
    if (::getgrouplist(options.user.c_str(), gid, groups.data(), &ngroups) < 0) {
      groups.resize(ngroups);
      if (::getgrouplist(options.user.c_str(), gid, groups.data(), &ngroups) < 0) {
        return base::Failf("the groups of {} cannot be read", options.user);
      }
    }
    groups.resize(ngroups);
  }
  const pid_t parent = ::getpid();

  ExecWords words(argv, options.environment);
  char** envp = words.Envp();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::ErrnoError("pipe", errno));
  // The report's end must stay clear of 0, 1 and 2, which the child replaces (a service may
  // run with them closed, and then the pipe would take them).
  if (fds[1] < 3) {
    int high = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[1]);
    if (high < 0) {
      ::close(fds[0]);
      return base::Fail(base::ErrnoError("pipe", err));
    }
    fds[1] = high;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);  // no handler of ours runs in the child
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (options.ignoreBrokenPipe) ::signal(SIGPIPE, SIG_IGN);
    if (asUser) {
      if (::setsid() < 0) ChildFail(fds[1], 0);
      if (::setgroups(groups.size(), groups.data()) != 0) ChildFail(fds[1], 1);
      if (::setgid(gid) != 0) ChildFail(fds[1], 2);
      if (::setuid(uid) != 0) ChildFail(fds[1], 3);
    } else if (options.ownGroup && ::setpgid(0, 0) != 0) {
      ChildFail(fds[1], 11);
    }
    if (options.dieWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFail(fds[1], 10);
      // The starter may have ended before the signal was set: then nothing would send it.
      if (::getppid() != parent) ::_exit(127);
    }
    if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ChildFail(fds[1], 4);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0) ChildFail(fds[1], 5);
    if (::dup2(in, 0) < 0) ChildFail(fds[1], 8);
    if (options.outputFd >= 0) {
      if (::dup2(options.outputFd, 1) < 0 || ::dup2(1, 2) < 0) ChildFail(fds[1], 8);
    } else if (!options.outputFile.empty()) {
      int out = ::open(options.outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0640);
      if (out < 0) ChildFail(fds[1], 6);
      if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ChildFail(fds[1], 8);
    }
    // Every other descriptor but the report pipe (closed by exec) goes.
    auto report = static_cast<unsigned>(fds[1]);
    if (!CloseFrom(3U, report - 1) || !CloseFrom(report + 1, ~0U)) ChildFail(fds[1], 9);
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(words.Program(), words.Argv(), envp);
    ChildFail(fds[1], 7);
  }
  int forkErr = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return base::Fail(base::ErrnoError("fork", forkErr));
  }
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(fds[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::close(fds[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    // Without a change of user a failed exec reads as it does from posix_spawn.
    if (!asUser && f.step == 7) {
      return base::Fail(base::ErrnoError(fmt::format("start {}", argv[0]), f.error));
    }
    const std::string who = asUser ? " as " + options.user : "";
    return base::Fail(
        base::ErrnoError(fmt::format("start {}{}: {}", argv[0], who, kSteps[f.step]), f.error));
  }
  return pid;
}

}  // namespace tarveloquin::platform::detail
