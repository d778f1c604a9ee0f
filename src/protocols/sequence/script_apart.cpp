#include "protocols/sequence/script_apart.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "protocols/sequence/script_wire.hpp"
#include "protocols/sequence/watchdog.hpp"

extern char** environ;

namespace tarveloquin::protocols::sequence {
namespace {

// How often the bounds of a run are looked at while its process computes.
constexpr int kLookEveryMs = 10;
// What a small compute budget is given beyond its own before its process is ended.
constexpr base::Duration kComputeSlack = std::chrono::milliseconds(250);
// The state export's own processor-time budget.
constexpr base::Duration kExportBound = std::chrono::milliseconds(200);

std::mutex programMu;
std::vector<std::string>& EngineArgv() {
  static std::vector<std::string> argv{
#ifdef TV_SCRIPT_ENGINE_HELPER
      TV_SCRIPT_ENGINE_HELPER
#endif
  };
  return argv;
}

// The environment of an engine process: the sanitizers' settings and the time zone only.
std::vector<std::string> EngineEnvironment() {
  std::vector<std::string> env;
  for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    std::string value = std::getenv(name) != nullptr ? std::getenv(name) : "";
#if defined(__SANITIZE_ADDRESS__)
    // The engine's memory limit counts the checker's quarantine of freed blocks: kept small, and
    // an allocation past the limit fails as it would without the checker.
    if (std::string_view(name) == "ASAN_OPTIONS") {
      value += ":quarantine_size_mb=16:allocator_may_return_null=1";
    }
#endif
#if defined(__SANITIZE_THREAD__)
    // Likewise an allocation past the limit fails as it would without the thread checker.
    if (std::string_view(name) == "TSAN_OPTIONS") value += ":allocator_may_return_null=1";
#endif
    if (!value.empty()) env.push_back(fmt::format("{}={}", name, value));
  }
  env.push_back(fmt::format("{}={}", kScriptEngineParent, ::getpid()));
  return env;
}

// The engine process of one thread: started on first use, ended with the thread.
class EngineProcess {
 public:
  static EngineProcess& ForThread() {
    thread_local EngineProcess process;
    return process;
  }
  ~EngineProcess() { End(); }

  base::Status Ensure() {
    if (pid_ > 0) return {};
    std::vector<std::string> argv;
    {
      std::lock_guard lock(programMu);
      argv = EngineArgv();
    }
    if (argv.empty()) return base::Fail("no script engine program is set");
    int fds[2];
    int stops[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return base::Failf("cannot make the script engine's socket: {}", std::strerror(errno));
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stops) != 0) {
      const int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return base::Failf("cannot make the script engine's socket: {}", std::strerror(err));
    }
    std::vector<std::string> env = EngineEnvironment();
    std::vector<char*> args;
    std::vector<char*> envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_adddup2(&actions, stops[1], 4);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing else of the gateway's (its files, its sockets) reaches the engine.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    ::close(stops[1]);
    if (rc != 0) {
      ::close(fds[0]);
      ::close(stops[0]);
      return base::Failf("cannot start the script engine {}: {}", argv[0], std::strerror(rc));
    }
    pid_ = pid;
    fd_ = fds[0];
    stopFd_ = stops[0];
    if (::clock_getcpuclockid(pid_, &cpu_) != 0) cpu_ = -1;
    return {};
  }

  // Waits until the started process says it is ready, at most `within`.
  base::Status AwaitReady(std::chrono::milliseconds within) {
    if (auto st = Ensure(); !st) return st;
    if (ready_) return {};
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) {
      return base::Fail("the script engine did not start in time");
    }
    auto m = ReadMessage(fd_);
    if (!m || m->value("op", std::string()) != "ready") {
      End();
      return base::Fail("the script engine did not start");
    }
    ready_ = true;
    return {};
  }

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

  // Ends the process. `itself`: its socket has closed, so it is given a moment to end on its own
  // and the cause it ended with is kept (Died()).
  void End(bool itself = false) {
    if (pid_ <= 0) return;
    int status = 0;
    rusage usage{};
    pid_t got = 0;
    for (int i = 0; itself && i < 50 && got == 0; ++i) {
      got = ::wait4(pid_, &status, WNOHANG, &usage);
      if (got == 0) ::usleep(2000);
    }
    died_ = got == pid_ ? std::optional<int>(status) : std::nullopt;
    if (got != pid_) {
      ::kill(pid_, SIGKILL);
      while (::wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
      }
    }
    ::close(fd_);
    ::close(stopFd_);
    last_.peakBytes = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
    last_.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    pid_ = -1;
    fd_ = -1;
    stopFd_ = -1;
    ready_ = false;
  }
  // How the last process ended when it ended on its own (a wait status).
  std::optional<int> Died() const { return died_; }

  // Bytes of the process's memory in use (resident), 0 when unknown.
  std::size_t ResidentBytes() const {
    if (pid_ <= 0) return 0;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid_));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    unsigned long long f[6] = {};
    if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &f[0], &f[1], &f[2], &f[3], &f[4],
                    &f[5]) != 6) {
      return 0;
    }
    return static_cast<std::size_t>(f[1]) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  }

 private:
  EngineProcess() = default;

  pid_t pid_ = -1;
  int fd_ = -1;
  int stopFd_ = -1;  // stops go apart, so that the running engine reads its own socket
  clockid_t cpu_ = -1;
  bool ready_ = false;
  std::int64_t phase_ = 0;
  EngineUse last_;
  std::optional<int> died_;
};

bool EndedByTimeOut(const base::Context& ctx, const std::function<bool()>& timedOut) {
  if (timedOut && timedOut()) return true;
  auto err = ctx.Err();
  return err && base::Is(*err, base::kDeadlineExceeded);
}

ScriptResult ResultOf(const base::Json& m) {
  return {.outcome = m.value("outcome", std::string("FAILED")),
          .message = m.value("message", std::string()),
          .line = m.value("line", std::int64_t{0}),
          .state = m.value("state", std::string()),
          .onFailure = m.value("onFailure", std::string())};
}

// One run handed to the thread's engine process, served and bounded from here.
class Apart {
 public:
  Apart(EngineProcess& process, const base::Context& ctx, const Program& program,
        const ScriptRun& run)
      : process_(process), ctx_(ctx), program_(program), run_(run), host_(*run.host) {
    compute_ = run.compute <= base::Duration::zero() ? kDefaultCompute : run.compute;
    heap_ = run.heap == 0 ? kDefaultScriptHeap : run.heap;
  }

  ScriptResult Run() {
    base::Json request = {
        {"op", "run"},
        {"code", std::string(ProgramCode(program_))},
        {"command", run_.command},
        {"trigger", run_.trigger},
        {"state", run_.state},
        {"freshNs", run_.fresh.count()},
        {"limitNs", run_.limit.count()},
        {"computeNs", run_.compute.count()},
        {"heap", run_.heap},
        {"recovery", static_cast<bool>(run_.recovery)},
    };
    Begin(kMain, &ctx_, run_.timedOut, compute_);
    request["phase"] = phaseId_;
    dataBase_ = dataMost_ = process_.ResidentBytes();
    Stamp(request);
    if (!SendMessage(process_.Fd(), request)) return Ended(kDied);
    for (;;) {
      pollfd p{.fd = process_.Fd(), .events = POLLIN, .revents = 0};
      const int n = ::poll(&p, 1, kLookEveryMs);
      if (n > 0) {
        auto m = ReadMessage(process_.Fd());
        if (!m) return Ended(kDied);
        if (auto done = Take(*m)) return *done;
        if (dead_) return Ended(kDied);
      }
      if (auto why = Overdue()) return Ended(*why);
    }
  }

  // The text of a process that ended on its own: the memory text when it had taken half its
  // budget or more (an allocation past its limit failed where the engine could not refuse it) or
  // the system ended it (its memory), else the cause it ended with.
  std::string DiedText() const {
    const std::optional<int> status = process_.Died();
    const std::size_t grew = dataMost_ > dataBase_ ? dataMost_ - dataBase_ : 0;
    if (grew >= heap_ / 2) return MemoryText(heap_);
    if (!status) return "the script engine ended unexpectedly";
    if (WIFSIGNALED(*status)) {
      const int sig = WTERMSIG(*status);
      if (sig == SIGKILL) return MemoryText(heap_);
      const char* name = ::sigabbrev_np(sig);
      return fmt::format("the script engine ended unexpectedly: signal SIG{}",
                         name != nullptr ? name : std::to_string(sig));
    }
    return fmt::format("the script engine ended unexpectedly: exit status {}",
                       WIFEXITED(*status) ? WEXITSTATUS(*status) : *status);
  }

 private:
  enum Phase { kMain, kRecovery, kExport };
  enum Why { kStop, kCompute, kDied };

  void Begin(Phase phase, const base::Context* ctx, std::function<bool()> timedOut,
             base::Duration compute) {
    phase_ = phase;
    phaseCtx_ = ctx;
    phaseTimedOut_ = std::move(timedOut);
    phaseId_ = process_.NextPhase();
    phaseCompute_ = compute;
    stopSent_ = false;
    stopAt_.reset();
    outside_ = {};
    posted_ = {};
    // A process still starting computes nothing of the script's yet.
    if (process_.Ready()) {
      outsideSince_ = std::chrono::steady_clock::now();
    } else {
      outsideSince_.reset();
    }
    cpuBase_ = process_.Cpu();
  }

  void Stamp(base::Json& m) const {
    base::Clock& clock = host_.Clock();
    m["now"] = clock.Now().UnixNano();
    m["real"] = &clock == &base::SystemClock();
  }

  // The time the script has computed since its phase began: all but the host calls.
  base::Duration Outside() const {
    if (!outsideSince_) return outside_;
    return outside_ + (std::chrono::steady_clock::now() - *outsideSince_);
  }
  void EnterHost() {
    outside_ = Outside();
    outsideSince_.reset();
  }
  void LeaveHost() { outsideSince_ = std::chrono::steady_clock::now(); }

  // Sends the stop of the phase once its context has ended.
  void StopIfDone() {
    if (stopSent_ || phaseCtx_ == nullptr || !phaseCtx_->Done()) return;
    stopSent_ = true;
    stopAt_ = std::chrono::steady_clock::now() + kStopGrace;
    SendMessage(process_.StopFd(), StopMessage());
  }
  base::Json StopMessage() const {
    return {{"op", "stop"},
            {"phase", phaseId_},
            {"timedOut", EndedByTimeOut(*phaseCtx_, phaseTimedOut_)}};
  }

  std::optional<Why> Overdue() {
    StopIfDone();
    // What the process holds, read now and then: a process that dies tells nothing more.
    if (const auto now = std::chrono::steady_clock::now(); now >= nextSample_) {
      nextSample_ = now + std::chrono::milliseconds(kLookEveryMs);
      dataMost_ = std::max(dataMost_, process_.ResidentBytes());
    }
    if (stopAt_ && std::chrono::steady_clock::now() >= *stopAt_) return kStop;
    if (!process_.Ready()) return std::nullopt;
    // The engine's own watchdog stops a script at its budget; these bounds are for one it could
    // not stop (a long built-in call), with room for a small budget's ticks.
    if (Outside() - posted_ > std::max(phaseCompute_ * 3 / 2, phaseCompute_ + kComputeSlack)) {
      return kCompute;
    }
    if (process_.Cpu() - cpuBase_ - posted_ >
        std::max(phaseCompute_ * 19 / 10, phaseCompute_ + 2 * kComputeSlack)) {
      return kCompute;
    }
    return std::nullopt;
  }

  void Reply(base::Json reply) {
    StopIfDone();
    // A host call the stop ended tells it with its answer too: the script must see its phase
    // stopped as the call returns, whichever socket the engine reads first.
    if (stopSent_) reply["stop"] = StopMessage();
    reply["op"] = "reply";
    Stamp(reply);
    LeaveHost();
    if (!SendMessage(process_.Fd(), reply)) dead_ = true;
  }

  // Serves one message; the result once the run is over.
  std::optional<ScriptResult> Take(const base::Json& m) {
    const std::string op = m.value("op", std::string());
    const std::string name = m.value("name", std::string());
    if (op == "ready") {
      // The process has started: its start-up is not the script's.
      process_.SetReady();
      cpuBase_ = process_.Cpu();
      dataBase_ = dataMost_ = process_.ResidentBytes();
      outside_ = {};
      outsideSince_ = std::chrono::steady_clock::now();
    } else if (op == "posts") {
      posted_ += base::Duration(m.value("hostNs", std::int64_t{0}));
      for (const base::Json& item : m.value("items", base::Json::array())) {
        if (!item.is_array() || item.size() != 2 || !item[1].is_string()) continue;
        if (item[0] == "progress") {
          host_.Progress(item[1].get<std::string>());
        } else {
          host_.Log(item[1].get<std::string>());
        }
      }
    } else if (op == "peek") {
      EnterHost();
      base::Json reply = base::Json::object();
      if (auto peeked = host_.Peek(name); !peeked) {
        reply["error"] = peeked.error().Message();
      } else {
        if (peeked->value) reply["value"] = WireValue(*peeked->value);
        reply["reason"] = peeked->reason;
      }
      Reply(std::move(reply));
    } else if (op == "write" || op == "publish") {
      EnterHost();
      const tags::AnyValue value = FromWire(m.value("value", base::Json()));
      auto st = op == "write" ? host_.Write(name, value) : host_.Publish(name, value);
      base::Json reply = base::Json::object();
      if (!st) reply["error"] = st.error().Message();
      Reply(std::move(reply));
    } else if (op == "sleep") {
      EnterHost();
      const bool ok = host_.Sleep(base::Duration(m.value("ns", std::int64_t{0})));
      Reply({{"ok", ok}});
    } else if (op == "wrote") {
      EnterHost();
      Reply({{"wrote", host_.Wrote()}});
    } else if (op == "onFailure") {
      onFailure_ = true;
    } else if (op == "failed") {
      sofar_ = ResultOf(m);
    } else if (op == "recovery") {
      EnterHost();
      recovery_ = run_.recovery();
      Begin(kRecovery, &recovery_->ctx, recovery_->timedOut, compute_);
      Reply({{"phase", phaseId_}});
    } else if (op == "export") {
      EndRecovery();
      sofar_ = ResultOf(m);
      Begin(kExport, nullptr, {}, kExportBound);
    } else if (op == "done") {
      EndRecovery();
      return ResultOf(m);
    } else {
      dead_ = true;  // not a message of a run: the process is not one to trust
    }
    return std::nullopt;
  }

  void EndRecovery() {
    if (recovery_ && recovery_->cancel) recovery_->cancel();
    if (recovery_) recovery_->cancel = nullptr;
  }

  // The run's result once its process had to be ended: the text the engine would have given.
  ScriptResult Ended(Why why) {
    process_.End(why == kDied);
    std::string text;
    switch (why) {
      case kStop:
        text = StopText(*phaseCtx_, run_.limit, EndedByTimeOut(*phaseCtx_, phaseTimedOut_));
        break;
      case kCompute:
        text = ComputeText(phaseCompute_);
        break;
      case kDied:
        text = DiedText();
        break;
    }
    ScriptResult r{.outcome = "FAILED", .state = run_.state};
    switch (phase_) {
      case kMain: {
        r.message = text;
        const bool cancelled = ctx_.Done() && !EndedByTimeOut(ctx_, run_.timedOut);
        if (onFailure_ && !cancelled) {
          if (!host_.Wrote()) {
            r.onFailure = "SKIPPED";
            r.message += "; its onFailure function did not run: nothing had been written";
          } else if (run_.recovery) {
            r.onFailure = "FAILED";
            r.message +=
                "; its onFailure function failed: the script engine was ended before "
                "it could run";
          }
        }
        break;
      }
      case kRecovery:
        EndRecovery();
        r = sofar_;
        r.state = run_.state;
        r.onFailure = "FAILED";
        r.message += "; its onFailure function failed: " + text;
        break;
      case kExport:
        r = sofar_;
        r.state = run_.state;
        break;
    }
    return r;
  }

  EngineProcess& process_;
  const base::Context& ctx_;
  const Program& program_;
  const ScriptRun& run_;
  ScriptHost& host_;
  base::Duration compute_{};
  std::size_t heap_ = 0;

  Phase phase_ = kMain;
  const base::Context* phaseCtx_ = nullptr;
  std::function<bool()> phaseTimedOut_;
  std::int64_t phaseId_ = 0;
  base::Duration phaseCompute_{};
  bool stopSent_ = false;
  std::optional<std::chrono::steady_clock::time_point> stopAt_;
  base::Duration outside_{};
  std::optional<std::chrono::steady_clock::time_point> outsideSince_;
  base::Duration cpuBase_{};
  base::Duration posted_{};   // the engine's time in logs and progress texts: a host call's
  std::size_t dataBase_ = 0;  // the process's resident memory when the run began
  std::size_t dataMost_ = 0;  // the most it was seen holding since
  std::chrono::steady_clock::time_point nextSample_{};

  bool dead_ = false;
  bool onFailure_ = false;
  std::optional<Recovery> recovery_;
  ScriptResult sofar_;
};

}  // namespace

void SetScriptEngineProgram(std::vector<std::string> argv) {
  std::lock_guard lock(programMu);
  EngineArgv() = std::move(argv);
}

base::Status StartScriptEngine() {
  return EngineProcess::ForThread().AwaitReady(std::chrono::seconds(30));
}

EngineUse ScriptEngineUse() { return EngineProcess::ForThread().Use(); }

void EndScriptEngine() { EngineProcess::ForThread().End(); }

ScriptResult RunScriptApart(const base::Context& ctx, const Program& program,
                            const ScriptRun& run) {
  EngineProcess& process = EngineProcess::ForThread();
  if (auto st = process.Ensure(); !st) {
    return {.outcome = "FAILED", .message = st.error().Message(), .state = run.state};
  }
  return Apart(process, ctx, program, run).Run();
}

}  // namespace tarveloquin::protocols::sequence
