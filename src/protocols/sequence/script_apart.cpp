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
#include "protocols/sequence/script_engine_pool.hpp"
#include "protocols/sequence/script_wire.hpp"
#include "protocols/sequence/watchdog.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

// How long an engine may take to start before a run gives up on it.
constexpr auto kEngineStart = std::chrono::seconds(30);
// At most this many lines of what an engine says on its standard error are logged per run, each
// cut at kSaidLineBytes.
constexpr int kSaidLines = 20;
constexpr std::size_t kSaidLineBytes = 500;
// How often the bounds of a run are looked at while its process computes.
constexpr int kLookEveryMs = 10;
// What a small compute budget is given beyond its own before its process is ended.
constexpr base::Duration kComputeSlack = std::chrono::milliseconds(250);
// The state export's own processor-time budget.
constexpr base::Duration kExportBound = std::chrono::milliseconds(200);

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
    ScriptResult result = Serve();
    // What the engine said on its standard error goes to the gateway's log as lines.
    process_.ReadSaid();
    std::string said = process_.TakeSaid();
    int lines = 0;
    for (std::string_view rest = said; !rest.empty() && lines < kSaidLines;) {
      const auto nl = rest.find('\n');
      std::string_view line = base::TrimSpace(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      ++lines;
      if (run_.engineSaid) run_.engineSaid(line.substr(0, kSaidLineBytes));
    }
    return result;
  }

  ScriptResult Serve() {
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
    mainId_ = phaseId_;
    Stamp(request);
    if (!SendMessage(process_.Fd(), request)) return Ended(kDied);
    for (;;) {
      pollfd p[2] = {{.fd = process_.Fd(), .events = POLLIN, .revents = 0},
                     {.fd = process_.ErrFd(), .events = POLLIN, .revents = 0}};
      const int n = ::poll(p, 2, kLookEveryMs);
      if (n > 0 && p[1].revents != 0) process_.ReadSaid();
      // A run still under way after a look's time may have moved on to its state's export.
      if (n == 0) ReadNotes();
      if (n > 0 && p[0].revents != 0) {
        auto m = ReadMessage(process_.Fd());
        if (!m) return Ended(kDied);
        if (auto done = Take(*m)) return *done;
        if (dead_) return Ended(kDied);
      }
      if (auto why = Overdue()) return Ended(*why);
    }
  }

  // The text of a process that ended on its own, by what it said and its exit status: the memory
  // text for an allocation past its limit that it could not do without, or when the system ended
  // it (its memory), else the cause it ended with.
  std::string DiedText() const {
    const std::optional<int> status = process_.Died();
    // The engine's own report of an allocation it could not do without (at its data limit), or
    // the address checker's of its own allocation or mapping failing there.
    const std::string& said = process_.Said();
    for (std::string_view report :
         {"unhandlable oom", "out of memory", "failed to allocate", "Failed to mmap"}) {
      if (said.find(report) != std::string::npos) return MemoryText(heap_);
    }
    if (!status) return "the script engine ended unexpectedly";
    if (WIFEXITED(*status)) {
      const int code = WEXITSTATUS(*status);
      if (code == kEngineExitOutOfMemory) return MemoryText(heap_);
      const char* why = code == kEngineExitGatewayGone  ? " (its socket closed)"
                        : code == kEngineExitBadMessage ? " (it was sent what it could not read)"
                        : code == kEngineExitCannotSend ? " (it could not send to the gateway)"
                                                        : "";
      return fmt::format("the script engine ended unexpectedly: exit status {}{}", code, why);
    }
    const int sig = WTERMSIG(*status);
    // The system ends a process for its memory (the gateway's own ending is not this).
    if (sig == SIGKILL) return MemoryText(heap_);
    const char* name = ::sigabbrev_np(sig);
    return fmt::format("the script engine ended unexpectedly: signal SIG{}",
                       name != nullptr ? name : std::to_string(sig));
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

  // The engine's notes: that the run's state is being exported, with the result so far. Read
  // when a run takes longer than a look, and before its process is ended.
  void ReadNotes() {
    while (auto note = ReadMessageIfAny(process_.StopFd())) {
      if (phase_ == kExport || note->value("op", std::string()) != "export" ||
          note->value("phase", std::int64_t{-1}) != mainId_) {
        continue;
      }
      EndRecovery();
      sofar_ = ResultOf(*note);
      Begin(kExport, nullptr, {}, kExportBound);
    }
  }

  std::optional<Why> Overdue() {
    StopIfDone();
    if (stopAt_ && std::chrono::steady_clock::now() >= *stopAt_) return kStop;
    if (!process_.Ready()) return std::nullopt;
    // The engine's own watchdog stops a script at its budget; these bounds are for one it could
    // not stop (a long built-in call), with room for a small budget's ticks. The time outside
    // host calls is wall time, and on a busy machine the engine's ticks fall behind it: twice
    // the budget, so that a script the engine is stopping is not ended with its process.
    if (Outside() - posted_ > std::max(phaseCompute_ * 2, phaseCompute_ + 4 * kComputeSlack)) {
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
      } else if (peeked->value && !FitsMessage(*peeked->value)) {
        reply["error"] = TooLargeText("read", name);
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
      undoSource_ = m.value("source", std::string());
    } else if (op == "failed") {
      sofar_ = ResultOf(m);
    } else if (op == "recovery") {
      EnterHost();
      recovery_ = run_.recovery();
      Begin(kRecovery, &recovery_->ctx, recovery_->timedOut, compute_);
      Reply({{"phase", phaseId_}});
    } else if (op == "done") {
      EndRecovery();
      ReadNotes();  // the export's note, read so that none is left for the next run
      ScriptResult r = ResultOf(m);
      NotPastTimeOut(r);
      return r;
    } else {
      dead_ = true;  // not a message of a run: the process is not one to trust
    }
    return std::nullopt;
  }

  // A run that ended past its time-out (its script just as the time ran out, or its state's
  // export after it) is not OK, and what it wrote is undone as after any other failure.
  void NotPastTimeOut(ScriptResult& r) {
    if (r.outcome != "OK" || !ctx_.Done() || !EndedByTimeOut(ctx_, run_.timedOut)) return;
    r = {.outcome = "FAILED", .message = StopText(ctx_, run_.limit, true), .state = r.state};
    if (onFailure_) {
      if (!host_.Wrote()) {
        r.onFailure = "SKIPPED";
        r.message += "; its onFailure function did not run: nothing had been written";
      } else if (run_.recovery) {
        UndoApart(r);
      }
    }
  }

  // The script's onFailure function, run after its engine had to be ended (or after it ended
  // past its time-out): in a fresh engine, from its source text, with the same host and a fresh
  // time-out that starts once that engine is ready. A function that needs what only the ended
  // engine held (a variable of the script's) fails there with the engine's own text.
  void UndoApart(ScriptResult& r) {
    auto failed = [&r](std::string_view why) {
      r.onFailure = "FAILED";
      r.message += fmt::format("; its onFailure function failed: {}", why);
    };
    if (undoSource_.empty()) {
      return failed("it is not a function of the script's own, and it ended with its engine");
    }
    auto program = CompileScript(fmt::format(
        "({})({});", undoSource_,
        base::Json(r.message).dump(-1, ' ', false, base::Json::error_handler_t::replace)));
    if (!program) return failed(program.error().Message());
    if (auto st = process_.AwaitReady(kEngineStart); !st) return failed(st.error().Message());
    Recovery recovery = run_.recovery();
    ScriptRun undo{.host = &host_,
                   .command = run_.command,
                   .trigger = run_.trigger,
                   .state = run_.state,
                   .fresh = run_.fresh,
                   .limit = run_.limit,
                   .timedOut = recovery.timedOut,
                   .compute = run_.compute,
                   .heap = run_.heap,
                   .watchClock = run_.watchClock};
    ScriptResult got = Apart(process_, recovery.ctx, **program, undo).Run();
    if (recovery.cancel) recovery.cancel();
    if (got.outcome == "OK") {
      r.onFailure = "OK";
      r.message += "; its onFailure function ran";
    } else {
      failed(got.message);
    }
  }

  void EndRecovery() {
    if (recovery_ && recovery_->cancel) recovery_->cancel();
    if (recovery_) recovery_->cancel = nullptr;
  }

  // The run's result once its process had to be ended: the text the engine would have given.
  ScriptResult Ended(Why why) {
    // One ended in its state's export keeps the run's outcome.
    ReadNotes();
    process_.End(why == kDied);
    std::string text;
    switch (why) {
      case kStop:
        // (An export has no stop of its own: its phase is not stopped.)
        if (phaseCtx_ != nullptr) {
          text = StopText(*phaseCtx_, run_.limit, EndedByTimeOut(*phaseCtx_, phaseTimedOut_));
        }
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
            UndoApart(r);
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
        // An export that had to be ended leaves no state, as one the engine stopped.
        r = sofar_;
        r.state.clear();
        NotPastTimeOut(r);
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
  base::Duration posted_{};  // the engine's time in logs and progress texts: a host call's
  std::int64_t mainId_ = 0;  // the phase of the run's script

  bool dead_ = false;
  bool onFailure_ = false;
  std::string undoSource_;  // the onFailure function's text
  std::optional<Recovery> recovery_;
  ScriptResult sofar_;
};

}  // namespace

base::Status StartScriptEngine(const base::Context& ctx) {
  EngineProcess* process = LeaseEngine(ctx);
  if (process == nullptr) return base::Fail("stopped");
  return process->AwaitReady(kEngineStart, ctx);
}

void ReleaseScriptEngine() { ReturnEngine(); }

EngineUse ScriptEngineUse() {
  EngineProcess* process = LeaseEngine(base::Context());
  return process != nullptr ? process->Use() : EngineUse{};
}

void EndScriptEngine() {
  if (EngineProcess* process = LeaseEngine(base::Context())) process->End();
}

int ScriptEnginePid() {
  const EngineProcess* process = LeasedEngine();
  return process != nullptr && process->Alive() ? process->Pid() : -1;
}

ScriptResult RunScriptApart(const base::Context& ctx, const Program& program,
                            const ScriptRun& run) {
  EngineProcess* process = LeaseEngine(ctx);
  if (process == nullptr) return {.outcome = "FAILED", .message = "stopped", .state = run.state};
  if (auto st = process->Ensure(); !st) {
    ReturnEngine();
    return {.outcome = "FAILED", .message = st.error().Message(), .state = run.state};
  }
  ScriptResult result = Apart(*process, ctx, program, run).Run();
  // An engine ended by the run is replaced at once, so the next run finds one ready.
  if (!ctx.Done()) (void)process->Ensure();
  ReturnEngine();
  return result;
}

}  // namespace tarveloquin::protocols::sequence
