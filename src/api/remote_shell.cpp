// The remote shell: a login shell on a pseudo terminal for an administrator of the fleet hub,
// whose request arrives through the tunnel. The shell's output goes to the caller as binary
// WebSocket messages and the caller's keystrokes come back the same way.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "api/installed.hpp"
#include "api/query.hpp"
#include "api/server.hpp"
#include "base/json.hpp"
#include "base/task.hpp"
#include "base/text.hpp"
#include "platform/process.hpp"
#include "platform/websocket.hpp"

extern char** environ;

namespace tarveloquin::api {

namespace {

constexpr int kMaxShells = 4;
constexpr auto kShellIdle = std::chrono::minutes(30);
constexpr std::size_t kShellReadLimit = 65536;
constexpr std::size_t kShellChunk = 32768;
constexpr auto kShellWriteTimeout = std::chrono::seconds(20);
constexpr auto kHangupGrace = std::chrono::seconds(1);
// How long a closing shell waits for the caller to answer its close; the shell itself has
// ended by then, so a caller that never answers holds nothing but its own connection.
constexpr auto kCloseReplyWait = std::chrono::seconds(2);

constexpr std::string_view kShellNotAdmin =
    "a shell on the gateway is for the workspace's owner and its admins";
constexpr std::string_view kShellOff = "the remote shell is switched off at this gateway";
constexpr std::string_view kTooManyShells =
    "as many shells are open on this gateway as it allows; close one first";
constexpr std::string_view kShellEnded = "the shell ended";

// Sends `sig` to every live process of the session `sid` (the shell's: jobs run in process groups
// of their own); the number signalled. Each process is taken by a pidfd before its session is
// read, so a pid reused meanwhile is never signalled. While a member lives, no new process can
// get the session's id.
int SignalShellSession(pid_t sid, int sig) {
  int signalled = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;
    std::ifstream in(entry.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp session ..."; comm may hold anything but ends at the last ')'.
    const auto end = stat.rfind(')');
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (end != std::string::npos &&
        std::sscanf(stat.c_str() + end + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) ==
            4 &&
        session == sid && state != 'Z' && state != 'X' &&
        ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0) == 0) {
      signalled++;
    }
    ::close(fd);
  }
  return signalled;
}

// A shell on a pseudo terminal. Read and Write wait on the terminal and on Close, so Close
// wakes them; the descriptors stay open until the terminal is destroyed.
class Terminal {
 public:
  Terminal(int master, pid_t pid)
      : master_(master), pid_(pid), exit_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  }
  ~Terminal() {
    Close();
    ::close(master_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
    if (exit_ >= 0) ::close(exit_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Output of the shell; an error once the shell has ended or the terminal was closed. The shell
  // may end while jobs it left running still hold the terminal: its end is watched apart, and
  // what it wrote before is still read (a bounded amount, as a job may write on).
  base::Result<std::size_t> Read(char* buf, std::size_t size) {
    while (true) {
      if (!exited_ && !Wait(POLLIN)) return base::Fail("the terminal is closed");
      if (closed_.load()) return base::Fail("the terminal is closed");
      ssize_t n = ::read(master_, buf, size);
      if (n > 0 && (!exited_ || ++readsAfterExit_ <= kReadsAfterExit)) {
        return static_cast<std::size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && !exited_) continue;
      return base::Fail("the shell ended");
    }
  }
  // Input for the shell, written whole.
  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      if (!Wait(POLLOUT)) return base::Fail("the terminal is closed");
      ssize_t n = ::write(master_, data.data(), data.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return base::Fail(std::string("the terminal: ") + std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  base::Status Resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
      return base::Fail(std::string("the terminal: ") + std::strerror(errno));
    }
    return {};
  }
  // Wakes Read and Write, hangs up the shell's process group and its session (the jobs it
  // started), kills what is left of them once the shell has ended or after a second, and reaps
  // the shell. Harmless twice.
  void Close() {
    std::lock_guard lock(closeMu_);
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
    ::kill(-pid_, SIGHUP);
    (void)SignalShellSession(pid_, SIGHUP);
    const auto until = std::chrono::steady_clock::now() + kHangupGrace;
    while (std::chrono::steady_clock::now() < until) {
      siginfo_t info{};
      int got = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (got == 0 && info.si_pid == pid_) break;
      if (got < 0 && errno != EINTR) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Until the shell is reaped its process group and session cannot be another's: what is left
    // of them goes, the jobs the shell left running included.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it has not made its session yet
    for (int pass = 0; pass < 100 && SignalShellSession(pid_, SIGKILL) > 0; pass++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t Pid() const { return pid_; }

 private:
  // Waits until the terminal is ready for `events`; false once closed.
  // Waiting for output (the reader's) also ends when the shell has ended: `exited_` is set.
  bool Wait(short events) {
    while (!closed_.load()) {
      const int exitFd = events == POLLIN ? exit_ : -1;
      pollfd fds[3] = {{master_, events, 0}, {wake_[0], POLLIN, 0}, {exitFd, POLLIN, 0}};
      int n = ::poll(fds, 3, 1000);
      if (n < 0 && errno != EINTR) return false;
      if (closed_.load()) return false;
      if (n > 0 && fds[2].revents != 0) exited_ = true;
      if (n > 0 && (fds[0].revents != 0 || fds[2].revents != 0)) return true;
    }
    return false;
  }

  const int master_;
  const pid_t pid_;
  int wake_[2] = {-1, -1};
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
  const int exit_;  // a pidfd of the shell, readable once it has ended; -1 without one
  // The reader's alone: the shell has ended, and how much was read since.
  static constexpr int kReadsAfterExit = 64;
  bool exited_ = false;
  int readsAfterExit_ = 0;
};

// The shell to start: bash when the machine has it, else sh, each as a login shell.
struct ShellCommand {
  std::string path;
  std::string kind;
};

ShellCommand ChooseShell() {
  for (const char* kind : {"bash", "sh"}) {
    if (std::string found = platform::FindOnPath(kind); !found.empty()) return {found, kind};
  }
  return {"/bin/sh", "sh"};
}

// Starts the shell on a new pseudo terminal of cols × rows, in `dir` when it is not empty, with
// the runtime's own account and environment and TERM=xterm-256color.
base::Result<std::unique_ptr<Terminal>> StartTerminal(int cols, int rows, const std::string& dir,
                                                      std::string* kind) {
  ShellCommand shell = ChooseShell();
  *kind = shell.kind;
  // Everything the child needs is built before the fork.
  std::string arg0 = "-" + shell.kind;  // a login shell
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).starts_with("TERM=")) continue;
    env.emplace_back(*e);
  }
  env.emplace_back("TERM=xterm-256color");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string login = "-l";
  char* argv[] = {arg0.data(), login.data(), nullptr};

  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return base::Fail(std::string("no pseudo terminal: ") + std::strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) signal(sig, SIG_DFL);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) _exit(126);
    ::close_range(3, ~0U, 0);
    ::execve(shell.path.c_str(), argv, envp.data());
    _exit(127);
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return std::make_unique<Terminal>(master, pid);
}

// One open shell: the terminal, its connection and the one-time close step.
struct Shell {
  std::unique_ptr<Terminal> term;
  std::shared_ptr<std::atomic<int>> counter;
  std::atomic<bool> counted{true};
  std::atomic<base::Instant::rep> lastInput{0};
  std::mutex wmu;
  std::once_flag closed;

  ~Shell() { Release(); }
  void Release() {
    if (counted.exchange(false)) counter->fetch_sub(1);
  }
};

}  // namespace

int ClampSize(std::string_view text, int def, int max) {
  auto n = ParseInteger(text, true);
  if (!n || *n < 2) return def;
  return static_cast<int>(std::min<std::int64_t>(*n, max));
}

int Server::OpenShells() const { return shells_->load(); }

platform::HttpServerResponse Server::RemoteShell(const platform::HttpServerRequest& http,
                                                 const std::string& name, const std::string& role) {
  if (role != kRoleAdmin) return ErrorReply(ApiError(403, std::string(kShellNotAdmin)));
  if (!RemoteShellAllowed(installed_->Read()))
    return ErrorReply(ApiError(403, std::string(kShellOff)));
  if (shells_->fetch_add(1) + 1 > kMaxShells) {
    shells_->fetch_sub(1);
    return ErrorReply(ApiError(429, std::string(kTooManyShells)));
  }
  auto shell = std::make_shared<Shell>();
  shell->counter = shells_;
  platform::WebSocketOptions options;
  options.readLimit = kShellReadLimit;
  options.writeTimeout = kShellWriteTimeout;
  // A request that is no handshake is answered as such before a shell is started for it.
  if (platform::CheckWebSocketHandshake(http, options)) {
    shell.reset();
    return platform::UpgradeWebSocket(http, std::move(options), {});
  }
  std::string_view query = http.target;
  auto q = query.find('?');
  query = q == std::string_view::npos ? std::string_view() : query.substr(q + 1);
  const int cols = ClampSize(QueryValue(query, "cols").value_or(""), 100, 500);
  const int rows = ClampSize(QueryValue(query, "rows").value_or(""), 30, 200);
  std::string kind;
  auto term = StartTerminal(cols, rows, opt_.dataDir, &kind);
  if (!term)
    return ErrorReply(ApiError(500, "the shell could not be started: " + term.error().Message()));
  shell->term = std::move(*term);

  return platform::UpgradeWebSocket(
      http, std::move(options), [this, name, kind, shell](platform::WebSocket& ws) {
        const base::Instant opened = clock_.Steady();
        AuditAs(name, "remote-shell", "opened (" + kind + ")");
        diag::Logf(log_, "warning", "remote access: {} opened a shell ({}) on this gateway", name,
                   kind);
        base::Signal done;
        auto send = [&](auto write) {
          std::lock_guard lock(shell->wmu);
          return write();
        };
        // The one close of the session. The shell is hung up and its slot given back first: what
        // follows waits on the caller, who may never answer. Then the notice, if any, and the
        // close with `reason` when one is given (none once the caller has left).
        auto closeStep = [&](std::optional<std::string> reason, std::string notice) {
          std::call_once(shell->closed, [&] {
            done.Notify();
            shell->term->Close();
            shell->Release();
            if (reason) {
              if (!notice.empty()) (void)send([&] { return ws.WriteBinary(notice); });
              ws.SetReadDeadline(std::chrono::steady_clock::now() + kCloseReplyWait);
              (void)send([&] { return ws.WriteClose(1000, *reason); });
            }
            ws.Close();
          });
        };
        shell->lastInput.store(clock_.Steady().time_since_epoch().count());

        base::Task pump(
            "shell output",
            [&](const base::Context&) {
              std::string buf(kShellChunk, '\0');
              while (true) {
                auto n = shell->term->Read(buf.data(), buf.size());
                if (!n) break;
                auto st = send([&] { return ws.WriteBinary(std::string_view(buf.data(), *n)); });
                if (!st) break;
              }
              closeStep(std::string(kShellEnded), "");
            },
            log_);
        base::Task watcher(
            "shell switch watcher",
            [&](const base::Context& ctx) {
              while (clock_.Sleep(ctx, std::chrono::seconds(1), &done) == base::Wake::kElapsed) {
                std::string reason;
                const base::Instant last{base::Instant::duration(shell->lastInput.load())};
                const InstalledNote note = installed_->Read();
                if (clock_.Steady() - last > kShellIdle) {
                  reason =
                      "the shell was closed after no input for " + base::FormatDuration(kShellIdle);
                } else if (!api::RemoteAllowed(note)) {
                  reason = kRemoteTurnedOff;
                } else if (!RemoteShellAllowed(note)) {
                  reason = kShellOff;
                } else {
                  continue;
                }
                closeStep(reason, "\r\n[" + reason + "]\r\n");
                return;
              }
            },
            log_);

        while (true) {
          auto m = ws.Read();
          if (!m) break;
          if (!m->binary) {
            auto j = base::Json::parse(m->data, nullptr, false);
            if (!j.is_object()) continue;
            std::string type;
            std::optional<std::int64_t> c, r;
            for (auto it = j.begin(); it != j.end(); ++it) {
              const std::string key = base::AsciiLower(it.key());
              if (key == "type" && it->is_string()) type = it->get<std::string>();
              if (key == "cols" && it->is_number_integer()) c = it->get<std::int64_t>();
              if (key == "rows" && it->is_number_integer()) r = it->get<std::int64_t>();
            }
            if (type == "resize" && c && r && *c >= 2 && *c <= 500 && *r >= 2 && *r <= 200) {
              (void)shell->term->Resize(static_cast<int>(*c), static_cast<int>(*r));
            }
            continue;
          }
          shell->lastInput.store(clock_.Steady().time_since_epoch().count());
          if (!shell->term->Write(m->data)) break;
        }

        closeStep(std::nullopt, "");
        pump.Stop();
        watcher.Stop();
        RemoteClosed(name, "shell", opened);
        shell->Release();
      });
}

}  // namespace tarveloquin::api
