// The script engine processes of the gateway: one process each, started from one thread that
// lives as long as the gateway (an engine ends with the thread that started it), shared by the
// threads that run scripts through a pool. A thread leases an engine for a run and gives it back;
// the pool keeps a few idle ones asleep on their sockets, ends the rest, and ends idle ones after
// an idle spell. At most kMostEngines run at once: a run waits for one before its time-out
// starts.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/script_wire.hpp"

namespace tarveloquin::protocols::sequence {

// How many engine processes run scripts at once, at most.
inline constexpr std::size_t kMostEngines = 8;
// How many idle engine processes the pool keeps between runs.
inline constexpr std::size_t kIdleEngines = 2;
// The descriptors the gateway holds for one engine process: its two sockets, its standard error
// and its process descriptor.
inline constexpr std::size_t kEngineDescriptors = 4;
// How long an engine process whose sockets closed is given to end on its own.
inline constexpr std::chrono::milliseconds kEndingItself{1000};

// One script engine process: started from the spawner thread, run by one thread at a time (the
// thread that leased it), kept in the pool between runs.
class EngineProcess {
 public:
  EngineProcess() = default;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess() { End(); }

  // Starts the process when there is none (or it ended while idle); returns at once.
  base::Status Ensure();

  // Waits until the started process says it is ready, at most `within`, or until `ctx` ends.
  base::Status AwaitReady(std::chrono::milliseconds within,
                          const base::Context& ctx = base::Context()) {
    if (auto st = Ensure(); !st) return st;
    if (ready_) return {};
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      if (ctx.Done()) return base::Fail("stopped");
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, 50);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return base::Fail("the script engine did not start");
      if (std::chrono::steady_clock::now() >= until) {
        End();
        return base::Fail("the script engine did not start in time");
      }
    }
    auto m = ReadMessage(fd_);
    if (!m || m->value("op", std::string()) != "ready") {
      End();
      return base::Fail("the script engine did not start");
    }
    ready_ = true;
    return {};
  }

  pid_t Pid() const { return pid_; }
  // Whether a process has been started and not seen to end.
  bool Alive() const { return pid_ > 0; }
  int Fd() const { return fd_; }
  int StopFd() const { return stopFd_; }
  // Whether the process has said it is ready (its engine started).
  bool Ready() const { return ready_; }
  void SetReady() { ready_ = true; }
  std::int64_t NextPhase() { return ++phase_; }

  // The processor time the process has used.
  base::Duration Cpu() const {
    timespec ts{};
    if (cpu_ == -1 || ::clock_gettime(cpu_, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  EngineUse Use() const {
    if (pid_ <= 0) return last_;
    EngineUse use{.cpu = Cpu()};
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmHWM:")) use.peakBytes = std::stoull(line.substr(6)) * 1024;
    }
    return use;
  }

  // Ends the process. `itself`: its socket has closed, so it is given up to kEndingItself to end
  // on its own (on a busy machine a process's end can lag its sockets' closing) and the cause it
  // ended with is kept (Died()).
  void End(bool itself = false) {
    if (pid_ <= 0) return;
    int status = 0;
    rusage usage{};
    pid_t got = 0;
    if (itself && pidFd_ >= 0) {
      const auto until = std::chrono::steady_clock::now() + kEndingItself;
      for (auto now = std::chrono::steady_clock::now(); now < until;
           now = std::chrono::steady_clock::now()) {
        pollfd p{.fd = pidFd_, .events = POLLIN, .revents = 0};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0 || (n < 0 && errno != EINTR)) break;
      }
    }
    for (int i = 0; itself && i < 50 && got == 0; ++i) {
      got = ::wait4(pid_, &status, WNOHANG, &usage);
      if (got == 0) ::usleep(2000);
    }
    died_ = got == pid_ ? std::optional<int>(status) : std::nullopt;
    // The peak of a live process is read from it: the reaped one's counts the gateway's own memory
    // too, as the process was started sharing it until it ran its program.
    std::size_t peak = 0;
    if (got != pid_) {
      peak = Use().peakBytes;
      ::kill(pid_, SIGKILL);
      while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    last_.peakBytes = peak != 0 ? peak : static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    last_.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    Forget();
  }

  // Drops an ended process's sockets (it has been reaped).
  void Forget() {
    ReadSaid();
    ::close(fd_);
    ::close(stopFd_);
    ::close(errFd_);
    if (pidFd_ >= 0) ::close(pidFd_);
    pid_ = -1;
    fd_ = -1;
    stopFd_ = -1;
    errFd_ = -1;
    pidFd_ = -1;
    ready_ = false;
  }

  // Whether the started process has ended (it is then reaped and forgotten). Asked before and
  // after every run: a look at its process descriptor, not a wait, which takes a lock the whole
  // system's process starts and ends contend for.
  bool EndedWhileIdle() {
    if (pid_ <= 0) return true;
    if (pidFd_ >= 0) {
      pollfd p{.fd = pidFd_, .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 0) == 0) return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return false;
    Forget();
    return true;
  }

  int ErrFd() const { return errFd_; }
  // Reads what the engine has said on its standard error so far (kept up to kSaidMost bytes).
  void ReadSaid() {
    if (errFd_ < 0) return;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (said_.size() < kSaidMost)
        said_.append(buf, std::min<std::size_t>(n, kSaidMost - said_.size()));
    }
  }
  // What it said since last asked, and forgets it.
  std::string TakeSaid() { return std::exchange(said_, std::string()); }
  const std::string& Said() const { return said_; }
  // How the last process ended when it ended on its own (a wait status).
  std::optional<int> Died() const { return died_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int stopFd_ = -1;  // stops go apart, so that the running engine reads its own socket
  int errFd_ = -1;   // its standard error
  int pidFd_ = -1;   // readable once the process has ended
  std::string said_;
  static constexpr std::size_t kSaidMost = 64 * 1024;
  clockid_t cpu_ = -1;
  bool ready_ = false;
  std::int64_t phase_ = 0;
  EngineUse last_;
  std::optional<int> died_;
};

// The calling thread's leased engine: one from the pool, or a new one (not yet started), waiting
// while kMostEngines are leased; null when `ctx` ended first. The lease holds until
// ReturnEngine.
EngineProcess* LeaseEngine(const base::Context& ctx);
// The calling thread's lease, if it holds one.
EngineProcess* LeasedEngine();
// Gives the calling thread's lease back to the pool (an ended engine is dropped).
void ReturnEngine();

}  // namespace tarveloquin::protocols::sequence
