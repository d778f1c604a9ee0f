#include "protocols/sequence/script_engine_pool.hpp"

#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarveloquin::protocols::sequence {
namespace {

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

// The one thread that starts engine processes, asleep while there is nothing to start. Never
// destroyed, so an exit with an engine alive cannot hang.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* spawner = new Spawner();
    return *spawner;
  }
  int Run(std::function<int()> job) {
    std::packaged_task<int()> task(std::move(job));
    std::future<int> done = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([&task] { task(); });
    }
    cv_.notify_one();
    return done.get();
  }

 private:
  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// The engines not leased, newest last, with when each was given back.
class Pool {
 public:
  static Pool& Get() {
    static Pool* pool = new Pool();
    return *pool;
  }

  std::unique_ptr<EngineProcess> Take(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (leased_ >= kMostEngines) {
      if (ctx.Done()) return nullptr;
      freed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++leased_;
    if (idle_.empty()) return std::make_unique<EngineProcess>();
    std::unique_ptr<EngineProcess> p = std::move(idle_.back().process);
    idle_.pop_back();
    return p;
  }

  void Give(std::unique_ptr<EngineProcess> p) {
    std::vector<std::unique_ptr<EngineProcess>> ended;
    {
      std::lock_guard lock(mu_);
      --leased_;
      if (p->Alive()) idle_.push_back({std::move(p), std::chrono::steady_clock::now()});
      while (idle_.size() > kIdleEngines) {
        ended.push_back(std::move(idle_.front().process));
        idle_.pop_front();
      }
    }
    freed_.notify_all();
    ended.clear();  // ended outside the lock
  }

  // One idle engine at least, started now: runs find it ready.
  void Spare() {
    std::lock_guard lock(mu_);
    if (!idle_.empty() || leased_ > 0) return;
    auto p = std::make_unique<EngineProcess>();
    if (!p->Ensure()) return;
    idle_.push_back({std::move(p), std::chrono::steady_clock::now()});
  }

  void Hold() {
    std::lock_guard lock(mu_);
    ++holders_;
  }
  void Unhold() {
    std::deque<Idle> ended;
    {
      std::lock_guard lock(mu_);
      if (--holders_ > 0) return;
      ended.swap(idle_);
    }
    // Ended outside the lock.
  }

  void Trim(base::Duration idle) {
    std::vector<std::unique_ptr<EngineProcess>> ended;
    {
      std::lock_guard lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!idle_.empty() && now - idle_.front().since >= idle) {
        ended.push_back(std::move(idle_.front().process));
        idle_.pop_front();
      }
    }
  }

 private:
  struct Idle {
    std::unique_ptr<EngineProcess> process;
    std::chrono::steady_clock::time_point since;
  };
  std::mutex mu_;
  std::condition_variable freed_;
  std::deque<Idle> idle_;    // guarded by mu_
  std::size_t leased_ = 0;   // guarded by mu_
  std::size_t holders_ = 0;  // guarded by mu_
};

// The calling thread's lease; one still held when the thread ends is ended with it.
struct Lease {
  std::unique_ptr<EngineProcess> process;
  bool counted = false;  // taken from the pool (counts against kMostEngines)
  ~Lease() {
    if (process && counted) Pool::Get().Give(std::make_unique<EngineProcess>());
  }
};
thread_local Lease lease;

}  // namespace

base::Status EngineProcess::Ensure() {
  // One that ended while idle (killed from outside) is replaced before a run is handed to it.
  if (!EndedWhileIdle()) return {};
  std::vector<std::string> argv;
  {
    std::lock_guard lock(programMu);
    argv = EngineArgv();
  }
  if (argv.empty()) return base::Fail("no script engine program is set");
  int fds[2];
  int stops[2];
  int errs[2];
  if (::pipe2(errs, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Failf("cannot make the script engine's pipe: {}", std::strerror(errno));
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const int err = errno;
    ::close(errs[0]);
    ::close(errs[1]);
    return base::Failf("cannot make the script engine's socket: {}", std::strerror(err));
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stops) != 0) {
    const int err = errno;
    ::close(errs[0]);
    ::close(errs[1]);
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Failf("cannot make the script engine's socket: {}", std::strerror(err));
  }
  // The child's ends move to descriptors from 5 up first: one at 2, 3 or 4 would be overwritten by
  // another's move there before its own.
  for (int* end : {&fds[1], &stops[1], &errs[1]}) {
    if (*end >= 5) continue;
    const int moved = ::fcntl(*end, F_DUPFD_CLOEXEC, 5);
    if (moved < 0) continue;
    ::close(*end);
    *end = moved;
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
  // What the engine says on its standard error (a crash report) comes to us, line by line,
  // for the gateway's log; the write end blocks as usual once inside the process.
  posix_spawn_file_actions_adddup2(&actions, errs[1], 2);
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
  // An engine ends with the thread that started it: the spawner's lives as long as the gateway.
  const int rc = Spawner::Get().Run(
      [&] { return ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  ::close(stops[1]);
  ::close(errs[1]);
  if (rc != 0) {
    ::close(fds[0]);
    ::close(stops[0]);
    ::close(errs[0]);
    return base::Failf("cannot start the script engine {}: {}", argv[0], std::strerror(rc));
  }
  pid_ = pid;
  fd_ = fds[0];
  stopFd_ = stops[0];
  errFd_ = errs[0];
  said_.clear();
  if (::clock_getcpuclockid(pid_, &cpu_) != 0) cpu_ = -1;
  // (Called through syscall: this C library's header declares it without C linkage.)
  pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));  // none: EndedWhileIdle waits
  return {};
}

EngineProcess* LeaseEngine(const base::Context& ctx) {
  if (lease.process && lease.counted) return lease.process.get();
  std::unique_ptr<EngineProcess> p = Pool::Get().Take(ctx);
  if (p == nullptr) return nullptr;
  lease.process = std::move(p);
  lease.counted = true;
  return lease.process.get();
}

EngineProcess* LeasedEngine() { return lease.process.get(); }

void ReturnEngine() {
  if (!lease.process || !lease.counted) return;
  lease.counted = false;
  Pool::Get().Give(std::move(lease.process));
}

void SpawnScriptEngine() { Pool::Get().Spare(); }

void TrimScriptEngines(base::Duration idle) { Pool::Get().Trim(idle); }

ScriptEngineHold::ScriptEngineHold() { Pool::Get().Hold(); }
ScriptEngineHold::~ScriptEngineHold() { Pool::Get().Unhold(); }

void SetScriptEngineProgram(std::vector<std::string> argv) {
  std::lock_guard lock(programMu);
  EngineArgv() = std::move(argv);
}

std::vector<std::string> ScriptEngineProgram() {
  std::lock_guard lock(programMu);
  return EngineArgv();
}

}  // namespace tarveloquin::protocols::sequence
