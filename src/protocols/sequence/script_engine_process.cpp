// The script engine process: runs what the gateway hands it on its socket, with the host
// functions answered across it.
#include <fcntl.h>
#include <js/Utility.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/script_wire.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

constexpr std::size_t kMaxKeptPrograms = 64;

// One phase of a run (the script, then its recovery), stopped from the socket's reader.
struct Phase {
  explicit Phase(std::int64_t n) : id(n) {}
  std::int64_t id;
  base::CancelSource source;
  std::atomic<bool> timedOut{false};
};

// The sockets: the running thread reads its messages itself; a thread of its own takes the stops
// as they come (the script may be computing). Once the gateway is gone, so is this process.
class Channel {
 public:
  Channel(int fd, int stopFd)
      : fd_(fd),
        stopFd_(stopFd),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        reader_([this] { ReadStops(); }) {
    reader_.detach();
  }

  void Send(const base::Json& message) {
    std::lock_guard lock(sendMu_);
    FlushLocked();
    SendLocked(message);
  }
  // Logs and progress texts need no answer: they go in batches (a script that logs in a tight
  // loop is not held up by one message each), at most kPostEvery after they were posted. Like
  // every host function their time is not the script's: each batch says how long they took.
  void Post(std::string_view kind, std::string_view text) {
    const auto start = std::chrono::steady_clock::now();
    std::lock_guard lock(sendMu_);
    const bool first = pending_.empty();
    pendingBytes_ += text.size();
    pending_.push_back(base::Json::array({kind, text}));
    if (pendingBytes_ >= kPostBytes || pending_.size() >= kPostItems) {
      FlushLocked();
    } else if (first) {
      // The reader sleeps without a deadline while nothing waits to be sent: wake it to flush.
      ::eventfd_write(wake_, 1);
    }
    postTime_ += std::chrono::steady_clock::now() - start;
  }
  base::Json Next() {
    auto m = ReadMessage(fd_);
    if (!m) ::_exit(kEngineExitGatewayGone);
    return std::move(*m);
  }
  base::Json Call(const base::Json& request) {
    Send(request);
    base::Json reply = Next();
    if (reply.value("op", std::string()) != "reply") ::_exit(kEngineExitBadMessage);
    if (auto it = reply.find("stop"); it != reply.end()) TakeStop(*it);
    return reply;
  }
  // A note the gateway reads only when it needs it (the result so far of a run whose state is
  // being exported, should this process have to be ended there): it goes on the stops' socket,
  // which the gateway does not wait on, so a run costs it no wake-up.
  void Note(const base::Json& message) {
    if (!SendMessage(stopFd_, message)) ::_exit(kEngineExitCannotSend);
  }
  // The phase a stop reaches from now on; null: none.
  void Begin(Phase* phase) {
    std::lock_guard lock(mu_);
    phase_ = phase;
    if (phase_ != nullptr && stopped_ == phase_->id) Stop(stoppedTimedOut_);
  }

 private:
  static constexpr std::size_t kPostBytes = 64 * 1024;
  static constexpr std::size_t kPostItems = 1024;
  static constexpr int kPostEveryMs = 20;

  void SendLocked(const base::Json& message) {
    if (!SendMessage(fd_, message)) ::_exit(kEngineExitCannotSend);
  }
  void FlushLocked() {
    if (pending_.empty()) return;
    base::Json batch = {
        {"op", "posts"}, {"items", std::move(pending_)}, {"hostNs", postTime_.count()}};
    pending_ = base::Json::array();
    pendingBytes_ = 0;
    postTime_ = {};
    SendLocked(batch);
  }
  // Asleep on its sockets while idle: it wakes for a stop, or to send posted texts at most
  // kPostEveryMs after the first of them.
  void ReadStops() {
    for (;;) {
      int timeout = -1;
      {
        std::lock_guard lock(sendMu_);
        if (!pending_.empty()) timeout = kPostEveryMs;
      }
      pollfd p[2] = {{.fd = stopFd_, .events = POLLIN, .revents = 0},
                     {.fd = wake_, .events = POLLIN, .revents = 0}};
      const int n = ::poll(p, 2, timeout);
      if (n == 0) {
        std::lock_guard lock(sendMu_);
        FlushLocked();
        continue;
      }
      if (n < 0) continue;
      if ((p[1].revents & POLLIN) != 0) {
        eventfd_t drained = 0;
        ::eventfd_read(wake_, &drained);
      }
      if (p[0].revents == 0) continue;
      auto m = ReadMessage(stopFd_);
      if (!m) ::_exit(kEngineExitGatewayGone);
      TakeStop(*m);
    }
  }
  void TakeStop(const base::Json& m) {
    std::lock_guard lock(mu_);
    stopped_ = m.value("phase", std::int64_t{-1});
    stoppedTimedOut_ = m.value("timedOut", false);
    if (phase_ != nullptr && phase_->id == stopped_) Stop(stoppedTimedOut_);
  }
  void Stop(bool timedOut) {
    phase_->timedOut.store(timedOut);
    phase_->source.Cancel();
  }

  int fd_;
  int stopFd_;
  int wake_;
  std::mutex sendMu_;
  base::Json pending_ = base::Json::array();  // guarded by sendMu_
  std::size_t pendingBytes_ = 0;              // guarded by sendMu_
  base::Duration postTime_{};                 // guarded by sendMu_
  std::mutex mu_;
  Phase* phase_ = nullptr;        // guarded by mu_
  std::int64_t stopped_ = -1;     // the last phase stopped; guarded by mu_
  bool stoppedTimedOut_ = false;  // guarded by mu_
  std::thread reader_;
};

// The gateway's clock as its answers carry it; the system clock when the gateway's is that.
class RemoteClock final : public base::Clock {
 public:
  void Set(const base::Json& message) {
    if (auto it = message.find("now"); it != message.end() && it->is_number()) {
      ns_.store(it->get<std::int64_t>());
    }
    if (auto it = message.find("real"); it != message.end() && it->is_boolean()) {
      real_.store(it->get<bool>());
    }
  }
  base::Time Now() const override {
    if (real_.load()) return base::SystemClock().Now();
    return base::Time::FromUnixNano(ns_.load(), base::Time::Zone::kLocal);
  }
  base::Instant Steady() const override { return base::SystemClock().Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* signal) override {
    return base::SystemClock().Sleep(ctx, d, signal);
  }

 private:
  std::atomic<std::int64_t> ns_{0};
  std::atomic<bool> real_{true};
};

class RemoteHost final : public ScriptHost {
 public:
  RemoteHost(Channel& channel, RemoteClock& clock) : channel_(channel), clock_(clock) {}

  void Log(std::string_view text) override { channel_.Post("log", text); }
  base::Clock& Clock() override { return clock_; }
  base::Result<Peeked> Peek(std::string_view name) override {
    base::Json reply = Call({{"op", "peek"}, {"name", std::string(name)}});
    if (auto it = reply.find("error"); it != reply.end()) return base::Fail(it->get<std::string>());
    Peeked peeked;
    if (auto it = reply.find("value"); it != reply.end()) peeked.value = FromWire(*it);
    peeked.reason = reply.value("reason", std::string());
    return peeked;
  }
  void Progress(std::string_view text) override { channel_.Post("progress", text); }
  base::Status Publish(std::string_view name, const tags::AnyValue& value) override {
    if (!FitsMessage(value)) return base::Fail(TooLargeText("publish", name));
    return Status(
        Call({{"op", "publish"}, {"name", std::string(name)}, {"value", WireValue(value)}}));
  }
  bool Sleep(base::Duration d) override {
    return Call({{"op", "sleep"}, {"ns", d.count()}}).value("ok", false);
  }
  base::Status Write(std::string_view name, const tags::AnyValue& value) override {
    if (!FitsMessage(value)) return base::Fail(TooLargeText("write", name));
    return Status(
        Call({{"op", "write"}, {"name", std::string(name)}, {"value", WireValue(value)}}));
  }
  bool Wrote() const override { return Call({{"op", "wrote"}}).value("wrote", false); }

 private:
  base::Json Call(const base::Json& request) const {
    base::Json reply = channel_.Call(request);
    clock_.Set(reply);
    return reply;
  }
  static base::Status Status(const base::Json& reply) {
    if (auto it = reply.find("error"); it != reply.end()) return base::Fail(it->get<std::string>());
    return {};
  }

  Channel& channel_;
  RemoteClock& clock_;
};

// Bytes of this process's data (its heap, anonymous mappings and thread stacks); read before
// every run, so without a stream's set-up.
std::size_t DataBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long size = 0, resident = 0, shared = 0, code = 0, lib = 0, data = 0;
  if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &size, &resident, &shared, &code, &lib,
                  &data) != 6) {
    return 0;
  }
  return static_cast<std::size_t>(data) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// An allocation this process cannot do without has failed (its data limit): it says so on its
// standard error, which the gateway logs, and its exit status tells the gateway the cause.
[[noreturn]] void OutOfMemory() {
  static constexpr char kSaid[] = "the script engine ran out of memory\n";
  (void)!::write(2, kSaid, sizeof kSaid - 1);
  ::_exit(kEngineExitOutOfMemory);
}

// Holds the run's memory below 1.75 × its budget above what the process holds now: past it,
// the engine's allocations fail (it then stops the script, or ends this process). Runs of a
// small script leave the process's data much as they found it: a limit within kLimitSlack of
// the one in force is kept, without a call to set it.
class DataLimit {
 public:
  void Set(std::size_t heap) {
    if (heap == 0) heap = kDefaultScriptHeap;
    if (!max_) {
      rlimit r{};
      if (::getrlimit(RLIMIT_DATA, &r) != 0) return;
      max_ = r.rlim_max;
    }
    const std::size_t want = DataBytes() + heap / 4 * 7;
    const rlim_t cur = *max_ == RLIM_INFINITY ? want : std::min<rlim_t>(want, *max_);
    if (set_ && (cur > *set_ ? cur - *set_ : *set_ - cur) < kLimitSlack) return;
    rlimit r{.rlim_cur = cur, .rlim_max = *max_};
    if (::setrlimit(RLIMIT_DATA, &r) == 0) set_ = cur;
  }

 private:
  static constexpr rlim_t kLimitSlack = 1u << 20;
  std::optional<rlim_t> max_;
  std::optional<rlim_t> set_;
};

// The engine's first run (its start, the learning of its allocations, its helper threads) before
// any budget is set.
void Warm() {
  auto program = CompileScript(
      "const a = [];\nfor (let i = 0; i < 20000; i++) a.push({ i, s: 'x' + i });\n"
      "return JSON.stringify(a).length + 'y'.repeat(40000).toUpperCase().length;");
  if (!program) return;
  ScriptRealm realm(base::SystemClock());
  if (realm.Ok()) (void)realm.Run(**program);
}

// A script needs no rights of the gateway's: the process gains none by what it could run
// (no new privileges), and holds no capabilities, inherited or ambient.
void DropRights() {
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
  __user_cap_data_struct none[2] = {};
  ::syscall(SYS_capset, &header, none);
}

base::Json ResultMessage(std::string_view op, const ScriptResult& r) {
  return {{"op", std::string(op)}, {"outcome", r.outcome}, {"message", r.message},
          {"line", r.line},        {"state", r.state},     {"onFailure", r.onFailure}};
}

}  // namespace

int ScriptEngineMain(int fd, int stopFd) {
  // Ended with the gateway's thread that started it; a gateway already gone before this line
  // (this process is then some other's child) leaves it nothing to run for.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (const char* parent = std::getenv(kScriptEngineParent);
      parent != nullptr && std::to_string(::getppid()) != parent) {
    return kEngineExitOrphan;
  }
  DropRights();
  std::signal(SIGPIPE, SIG_IGN);
  // What the engine cannot refuse to the script (its own bookkeeping, past the data limit), and
  // our own allocations, end the process with a status that says so.
  std::set_new_handler([] { OutOfMemory(); });
  js::AutoEnterOOMUnsafeRegion::setAnnotateOOMAllocationSizeCallback(
      [](std::size_t) { OutOfMemory(); });
  Channel channel(fd, stopFd);
  Warm();
  channel.Send({{"op", "ready"}});
  std::map<std::string, ProgramPtr, std::less<>> programs;
  RemoteClock clock;
  DataLimit limit;
  for (;;) {
    base::Json m = channel.Next();
    if (m.value("op", std::string()) != "run") return kEngineExitBadMessage;
    clock.Set(m);
    const std::string code = m.value("code", std::string());
    auto it = programs.find(code);
    if (it == programs.end()) {
      auto compiled = CompileScript(code);
      if (!compiled) {
        channel.Send(
            ResultMessage("done", {.outcome = "FAILED", .message = compiled.error().Message()}));
        continue;
      }
      if (programs.size() >= kMaxKeptPrograms) programs.clear();
      it = programs.emplace(code, std::move(*compiled)).first;
    }
    auto main = std::make_unique<Phase>(m.value("phase", std::int64_t{0}));
    std::unique_ptr<Phase> recovery;
    RemoteHost host(channel, clock);
    const std::size_t heap = m.value("heap", std::size_t{0});
    ScriptRun run{
        .host = &host,
        .command = m.value("command", base::Json()),
        .trigger = m.value("trigger", base::Json::object()),
        .state = m.value("state", std::string()),
        .fresh = base::Duration(m.value("freshNs", std::int64_t{0})),
        .limit = base::Duration(m.value("limitNs", std::int64_t{0})),
        .timedOut = [p = main.get()] { return p->timedOut.load(); },
        .compute = base::Duration(m.value("computeNs", std::int64_t{0})),
        .heap = heap,
        .reached =
            [&](std::string_view phase, const ScriptResult& sofar) {
              if (phase == "onFailure") {
                // Its text goes along: should this process have to be ended, the gateway runs
                // the function in a fresh one.
                channel.Send({{"op", "onFailure"}, {"source", sofar.message}});
              } else if (phase == "export") {
                base::Json note = ResultMessage("export", sofar);
                note["phase"] = main->id;
                channel.Note(note);
              } else if (phase == "recovery") {
                channel.Send(ResultMessage("failed", sofar));
              }
            },
    };
    if (m.value("recovery", false)) {
      run.recovery = [&] {
        base::Json reply = channel.Call({{"op", "recovery"}});
        clock.Set(reply);
        recovery = std::make_unique<Phase>(reply.value("phase", std::int64_t{0}));
        channel.Begin(recovery.get());
        return Recovery{.ctx = recovery->source.Get(),
                        .timedOut = [p = recovery.get()] { return p->timedOut.load(); }};
      };
    }
    limit.Set(heap);
    channel.Begin(main.get());
    ScriptResult result = RunScript(main->source.Get(), *it->second, run);
    channel.Begin(nullptr);
    channel.Send(ResultMessage("done", result));
  }
}

}  // namespace tarveloquin::protocols::sequence
