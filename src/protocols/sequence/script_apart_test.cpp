#include "protocols/sequence/script_apart.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "protocols/sequence/node_fixtures.hpp"
#include "protocols/sequence/script_engine_pool.hpp"
#include "protocols/sequence/values.hpp"
#include "protocols/sequence/watchdog.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The checkers' shadow memory grows with what the script holds.
constexpr std::size_t kShadow = 2;
#else
constexpr std::size_t kShadow = 1;
#endif

using Host = fixtures::TestHost;

// One built-in call of some seconds that the engine cannot stop (a quadratic conversion, no
// interrupt looked at inside): a script in it can only be ended with its engine process.
constexpr const char* kStuck = "(7n ** 356000n).toString(3);";
// One that would take hours but looks at the interrupt: a script in it is stopped by the engine.
// Its texts are made in a moment (a stop during the copy of a long text into one piece cannot be
// taken either).
constexpr const char* kLongSearch = "'a'.repeat(2e6).indexOf('a'.repeat(1e6) + 'b');";

// What a script that logs in a tight loop may cost apart, in processor time, against its cost in
// the gateway's process.
constexpr int kLogCostRatio = 3;
// And in time from its start to its end, with room for a busy machine.
constexpr int kLogWallRatio = 5;

ProgramPtr Compiled(std::string_view code) {
  auto prog = CompileScript(code);
  EXPECT_TRUE(prog) << prog.error().Message();
  return prog ? *prog : nullptr;
}

// The host API reaches the gateway across the process as it does in it: the same script gives
// the same outcome, writes, outputs, logs, state and recovery either way.
TEST(ScriptApart, HostFunctionsAndOutcomesAsInTheGateway) {
  const std::string scripts[] = {
      "log('start', command, trigger.source);\nconst v = read('a');\nwrite('b', v * 2);\n"
      "publish('out', 'x' + read('b'));\nprogress('half');\nwait(3);\nstate.n = (state.n || 0) + "
      "1;\nreturn [v, read('missing', 'none'), Date.now()].join(',');",
      "onFailure((m) => { write('b', 0); log('undo', m); });\nwrite('b', 1);\nfail('bad');",
      "onFailure(() => log('never'));\nread('missing');",
      "write('locked', 1);",
      "try { read('ghost'); } catch (e) { return e.message; }",
      "return waitFor('a', (v) => v > 1, 1);",
      "write('b', 1.0);\nwrite('c', true);\nwrite('d', 'text');\nreturn typeof read('b');",
      "state.big = 'x'.repeat(10);\nthrow new Error('thrown');",
  };
  for (const std::string& code : scripts) {
    SCOPED_TRACE(code);
    ProgramPtr prog = Compiled(code);
    ASSERT_NE(prog, nullptr);
    Host here;
    Host apart;
    for (Host* h : {&here, &apart}) h->values["a"] = 21.0;
    base::CancelSource stop;
    auto recovery = [&stop] { return Recovery{.ctx = stop.Get()}; };
    ScriptRun run{.command = 7.0,
                  .trigger = {{"source", "a test"}},
                  .state = R"({"n":1})",
                  .fresh = 1s,
                  .limit = 1min,
                  .recovery = recovery};
    run.host = &here;
    ScriptResult want = RunScript(stop.Get(), *prog, run);
    run.host = &apart;
    ScriptResult got = RunScriptApart(stop.Get(), *prog, run);
    EXPECT_EQ(got.outcome, want.outcome);
    EXPECT_EQ(got.message, want.message);
    EXPECT_EQ(got.line, want.line);
    EXPECT_EQ(got.state, want.state);
    EXPECT_EQ(got.onFailure, want.onFailure);
    EXPECT_EQ(apart.writes, here.writes);
    EXPECT_EQ(apart.published, here.published);
    EXPECT_EQ(apart.logs, here.logs);
    EXPECT_EQ(apart.progress, here.progress);
  }
}

struct Used {
  ScriptResult result;
  base::Duration took{};
  std::size_t grew = 0;  // bytes of peak memory beyond the warmed engine's
  base::Duration cpu{};
  base::Duration callerCpu{};  // the calling thread's, serving the run
  bool ended = false;          // its engine process had to be ended (or died)
  std::vector<std::string> logs;
  std::vector<std::string> progress;
  std::vector<std::string> writes;
};

// The processor time the calling thread has used.
base::Duration CallerCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Runs `code` in a fresh engine process (on a thread of its own), warmed by a small run first;
// `stopAfter` cancels the run's context that long after it began.
Used RunFresh(std::string_view code, ScriptRun run,
              std::optional<base::Duration> stopAfter = std::nullopt, bool timeOut = false) {
  Used used;
  std::thread([&] {
    Host host;
    run.host = &host;
    run.limit = run.limit == base::Duration::zero() ? 1min : run.limit;
    ProgramPtr warm = Compiled("return 1;");
    ProgramPtr prog = Compiled(code);
    if (prog == nullptr || warm == nullptr) return;
    EXPECT_EQ(RunScriptApart(base::Context(), *warm, {.host = &host}).message, "1");
    const EngineUse before = ScriptEngineUse();
    const int pid = ScriptEnginePid();
    base::CancelSource stop;
    std::atomic<bool> expired{false};
    run.timedOut = [&expired] { return expired.load(); };
    std::jthread stopper;
    if (stopAfter) {
      stopper = std::jthread([&, d = *stopAfter](std::stop_token st) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, st, d, [] { return false; })) return;
        if (st.stop_requested()) return;
        expired.store(timeOut);
        stop.Cancel();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const base::Duration callerStart = CallerCpu();
    used.result = RunScriptApart(stop.Get(), *prog, run);
    used.callerCpu = CallerCpu() - callerStart;
    used.took = std::chrono::steady_clock::now() - start;
    used.logs = std::move(host.logs);
    used.progress = std::move(host.progress);
    used.writes = std::move(host.writes);
    // The run gave its engine back to the pool, newest; an ended one was replaced by another.
    const EngineProcess* held = LeaseEngine(base::Context());
    used.ended = held == nullptr || held->Pid() != pid;
    EndScriptEngine();
    const EngineUse after = ScriptEngineUse();
    used.grew = after.peakBytes > before.peakBytes ? after.peakBytes - before.peakBytes : 0;
    used.cpu = after.cpu - before.cpu;
  }).join();
  return used;
}

std::string StraightLine(std::string_view setup, std::string_view call, int times) {
  std::string code(setup);
  for (int i = 0; i < times; ++i) code += fmt::format("\n{};", call);
  return code;
}

// Hostile scripts end within twice their budgets, whatever built-in they are in, with the text
// of the budget they passed.
TEST(ScriptApart, HostileScriptsEndWithinTwiceTheirBudgets) {
  constexpr std::size_t kHeap = std::size_t{64} << 20;
  constexpr base::Duration kCompute = 1s;
  const std::string memory = "the script used more than 64 MB of memory";
  const std::string cpu =
      "the script used more than 1s of processor time without waiting: a loop that does not end?";
  struct Case {
    std::string name;
    std::string code;
    std::vector<std::string> texts;  // any of these
    bool inside = false;             // ended by the engine itself: its process lives on
  };
  const Case cases[] = {
      {"JSON.parse of a Latin-1 text",
       StraightLine("const t = '\"' + 'a'.repeat(6e7) + '\"';", "JSON.parse(t)", 20),
       {memory, cpu}},
      {"toUpperCase of a Latin-1 text",
       StraightLine("const t = 'a'.repeat(6e7);", "t.toUpperCase()", 6),
       {memory, cpu}},
      {"toUpperCase of a two-byte text",
       StraightLine("const t = '\\u0101'.repeat(3e7);", "t.toUpperCase()", 6),
       {memory, cpu}},
      {"JSON.parse of a two-byte text",
       StraightLine("const t = '\"' + '\\u0101'.repeat(3e7) + '\"';", "JSON.parse(t)", 20),
       {memory, cpu}},
      {"normalize", "'\\u00e9'.repeat(5e7).normalize('NFD');", {memory, cpu}},
      {"indexOf", kLongSearch, {cpu}, true},
      {"split", "'a'.repeat(2e6).split('a'.repeat(1e6) + 'b');", {cpu}, true},
      {"deep JSON.parse", "JSON.parse('['.repeat(1e6) + ']'.repeat(1e6));", {memory, cpu}},
      {"strings through JSON.parse",
       "const s = JSON.stringify(Array.from({length: 1000}, (_, i) => 'k' + i));\n"
       "JSON.parse('[' + Array(8000).fill(s).join(',') + ']');",
       {memory, cpu}},
      {"repeat", "'ab'.repeat(2 ** 28).indexOf('c');", {memory}},
      {"join", "new Array(1e8).join('x');", {memory}},
      {"padStart", "''.padStart(5e8, 'xy').indexOf('z');", {memory}},
      {"Array.from", "Array.from({length: 1e8}, (_, i) => i);", {memory, cpu}},
      {"regex backtracking", "/(a+)+b/.test('a'.repeat(40));", {cpu}, true},
      {"regex over a long text", "/(a|aa)*b/.test('a'.repeat(1e6));", {cpu}},
      {"a loop of logs", "for (;;) log('x');", {cpu}},
      {"BigInt toString", kStuck, {cpu}},
      {"promises that never settle",
       "function f() { return Promise.resolve().then(f); }\nf();",
       {memory, cpu}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Used used = RunFresh(c.code, {.compute = kCompute, .heap = kHeap});
    EXPECT_EQ(used.result.outcome, "FAILED");
    EXPECT_THAT(c.texts, ::testing::Contains(used.result.message));
    EXPECT_LE(used.grew, 2 * kHeap * kShadow) << used.grew / (1 << 20) << " MB";
    EXPECT_LE(used.cpu, 2 * kCompute) << base::FormatDuration(used.cpu);
    EXPECT_LE(used.took, 2 * kCompute + 1s) << base::FormatDuration(used.took);
    if (c.inside) {
      EXPECT_FALSE(used.ended);
    }
  }
  // A promise that never settles leaves nothing to run: the run ends with its value.
  EXPECT_EQ(RunFresh("new Promise(() => {});\nreturn 'left';", {}).result.message, "left");
}

// A stop ends a run within a second whatever it is doing, with the stop's text: inside the engine
// where it looks at its interrupt, else with its process; a run stopped by its time-out asks its
// recovery question (its undo runs, in a fresh engine when its own was ended), one stopped by the
// gateway does not.
TEST(ScriptApart, AStopEndsARunInsideABuiltInWithinASecond) {
  const std::string undo = "onFailure(() => write('b', 0));\nwrite('b', 1);\n";
  struct Case {
    std::string code;
    bool timeOut;
    std::string message;
    std::string onFailure;
    bool inside;
  };
  const Case cases[] = {
      {kStuck, false, "stopped", "", false},
      {kStuck, true, "timed out after 1m0s", "", false},
      {undo + kStuck, false, "stopped", "", false},
      {undo + kStuck, true, "timed out after 1m0s; its onFailure function ran", "OK", false},
      {kLongSearch, true, "timed out after 1m0s", "", true},
      {undo + kLongSearch, true, "timed out after 1m0s; its onFailure function ran", "OK", true},
      {"for (;;) {}", true, "timed out after 1m0s", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::CancelSource recoveryStop;
    Used used = RunFresh(c.code,
                         {.state = R"({"kept":1})",
                          .limit = 1min,
                          .recovery = [&] { return Recovery{.ctx = recoveryStop.Get()}; },
                          .compute = 30s},
                         300ms, c.timeOut);
    EXPECT_EQ(used.result.message, c.message);
    EXPECT_EQ(used.result.onFailure, c.onFailure);
    EXPECT_EQ(used.result.state, R"({"kept":1})");
    EXPECT_EQ(used.ended, !c.inside);
    // An undo after its engine was ended runs in a fresh one, which must start first.
    const base::Duration start = c.onFailure == "OK" && !c.inside ? 10s : 0s;
    EXPECT_LE(used.took, 300ms + 1s + start) << base::FormatDuration(used.took);
  }
}

// A state export its engine cannot stop (inside one built-in) is ended with its process and
// leaves no state, as an export the engine stopped does; the run's outcome stands, that of a run
// whose onFailure function ran before the export too. A run whose time-out passed while its export
// was ended is not OK: it fails with the time-out's text, and what it wrote is undone.
TEST(ScriptApart, AnExportThatIsEndedLeavesNoState) {
  const std::string stuck = fmt::format("state = {{ toJSON() {{ {} return 1; }} }};\n", kStuck);
  const std::string undo = "onFailure(() => write('b', 0));\nwrite('b', 1);\n";
  struct Case {
    std::string code;
    std::optional<base::Duration> timeOut;  // the run's, passing while its state is exported
    std::string outcome;
    std::string message;
    std::string onFailure;
    std::vector<std::string> writes;
    bool undoneApart = false;  // the undo runs in a fresh engine, whose start takes its time too
  };
  const Case cases[] = {
      {stuck + "return 'ran';", {}, "OK", "ran", "", {}},
      {stuck + undo + "fail('bad');",
       {},
       "FAILED",
       "bad; its onFailure function ran",
       "OK",
       {"b=1", "b=0"}},
      {stuck + "return 'ran';", 300ms, "FAILED", "timed out after 300ms", "", {}},
      {stuck + undo + "return 'ran';",
       300ms,
       "FAILED",
       "timed out after 300ms; its onFailure function ran",
       "OK",
       {"b=1", "b=0"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    base::CancelSource recoveryStop;
    Used used = RunFresh(c.code,
                         {.state = R"({"kept":1})",
                          .limit = c.timeOut.value_or(base::Duration::zero()),
                          .recovery = [&] { return Recovery{.ctx = recoveryStop.Get()}; }},
                         c.timeOut, true);
    EXPECT_EQ(used.result.outcome, c.outcome);
    EXPECT_EQ(used.result.message, c.message);
    EXPECT_EQ(used.result.onFailure, c.onFailure);
    EXPECT_EQ(used.result.state, "");
    EXPECT_EQ(used.writes, c.writes);
    EXPECT_TRUE(used.ended);
    // Ended at the export's own bound (1.2 s of wall time), not the run's (4 s).
    if (!c.undoneApart) {
      EXPECT_LE(used.took, 3s) << base::FormatDuration(used.took);
    }
  }
}

// A value too large for a message between the gateway and its engine is refused with its own
// text, as an error the script may catch; the run and its engine carry on.
TEST(ScriptApart, AValueTooLargeToCrossIsRefusedWithItsOwnText) {
  ProgramPtr prog = Compiled(
      "const got = [];\n"
      "try { read('big'); } catch (e) { got.push(e.message); }\n"
      "try { write('b', 'x'.repeat(17e6)); } catch (e) { got.push(e.message); }\n"
      "try { publish('out', 'x'.repeat(17e6)); } catch (e) { got.push(e.message); }\n"
      "return got.join(' | ');");
  ASSERT_NE(prog, nullptr);
  Host host;
  host.values["big"] = std::string(3'000'000, '\x01');  // six bytes each in JSON
  ScriptResult r = RunScriptApart(base::Context(), *prog, {.host = &host, .compute = 30s});
  EXPECT_EQ(r.outcome, "OK");
  EXPECT_EQ(r.message,
            "big holds more than 16 MB, more than a script can read | the value was not written "
            "to b: it is more than 16 MB long | the value was not published to out: it is more "
            "than 16 MB long");
  EXPECT_TRUE(host.writes.empty());
}

// A text of millions of characters that ends a run (failed with, thrown, returned, logged) gives
// the run its own text cut to 500 bytes, in the gateway's process and through the pool alike, and
// a script that catches its fail sees the whole text.
TEST(ScriptApart, ALongTextEndsARunWithItsOwnTextCut) {
  const std::string cut = std::string(500, 'y') + "…";
  struct Case {
    std::string code;
    std::string outcome;
    std::string message;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"fail('  ' + 'y'.repeat(2e7) + '\\n');", "FAILED", cut, {}},
      {"throw 'y'.repeat(2e7);", "FAILED", cut, {}},
      {"throw new Error('y'.repeat(2e7));", "FAILED", cut, {}},
      {"throw new TypeError('y'.repeat(2e7));",
       "FAILED",
       "TypeError: " + cut.substr(0, 489) + "…",
       {}},
      {"return 'y'.repeat(2e7);", "OK", cut, {}},
      {"try { fail(' ' + 'y'.repeat(2e7) + ' '); } catch (e) {\n"
       "  return [e.message.length, e instanceof Error, e.name, e.message[0]].join(' ');\n}",
       "OK",
       "20000000 true Error y",
       {}},
      {"log('y'.repeat(2e7), 'z');\nprogress('y'.repeat(2e7));", "OK", "", {cut}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ProgramPtr prog = Compiled(c.code);
    ASSERT_NE(prog, nullptr);
    Host here;
    Host apart;
    const ScriptRun run{.limit = 1min};
    ScriptRun inHere = run;
    inHere.host = &here;
    ScriptRun throughPool = run;
    throughPool.host = &apart;
    for (const auto& [host, r] :
         {std::pair{&here, RunScript(base::Context(), *prog, inHere)},
          std::pair{&apart, RunScriptApart(base::Context(), *prog, throughPool)}}) {
      EXPECT_EQ(r.outcome, c.outcome) << (host == &here ? "here" : "apart");
      EXPECT_EQ(r.message, c.message) << (host == &here ? "here" : "apart");
      EXPECT_EQ(host->logs, c.logs);
      if (!c.logs.empty()) {
        EXPECT_THAT(host->progress, ElementsAre(cut));
      }
    }
  }
}

// An engine process gains no rights by what it runs and holds no capabilities.
TEST(ScriptApart, AnEngineHoldsNoRights) {
  ASSERT_TRUE(StartScriptEngine());
  std::ifstream in(fmt::format("/proc/{}/status", ScriptEnginePid()));
  std::map<std::string, std::string> status;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      status[line.substr(0, colon)] = std::string(base::TrimSpace(line.substr(colon + 1)));
    }
  }
  EXPECT_EQ(status["NoNewPrivs"], "1");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(status[set], "0000000000000000") << set;
  }
}

// The processes this one has started and not yet reaped.
std::vector<pid_t> Children() {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t child = 0; in >> child;) out.push_back(child);
  }
  return out;
}

std::size_t OpenDescriptors() {
  return static_cast<std::size_t>(std::distance(
      std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Engine processes are shared by the threads that run scripts: however often threads come and
// go (a redeploy), no more than the pool's idle ones stay, nothing is left unreaped, no descriptor
// beyond theirs stays open, and an engine never holds another engine's socket.
TEST(ScriptApart, EnginesAreSharedAndOutliveNoThreadBeyondThePool) {
  ProgramPtr prog = Compiled("log('x');\nreturn 1;");
  ASSERT_NE(prog, nullptr);
  const std::vector<pid_t> others = Children();
  const std::size_t fds = OpenDescriptors();
  for (int round = 0; round < 3; ++round) {
    std::vector<pid_t> engines;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        Host host;
        EXPECT_EQ(RunScriptApart(base::Context(), *prog, {.host = &host}).message, "1");
        std::lock_guard lock(mu);
        for (pid_t child : Children()) {
          if (std::ranges::count(others, child) == 0 && std::ranges::count(engines, child) == 0) {
            engines.push_back(child);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_LE(engines.size(), std::size_t{3});
    const std::vector<pid_t> left = Children();
    for (pid_t engine : engines) {
      // The engine's descriptors past its two sockets are none of the gateway's.
      std::size_t sockets = 0;
      std::error_code ec;
      for (const auto& fd :
           std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", engine), ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("socket:")) ++sockets;
      }
      EXPECT_LE(sockets, std::size_t{2}) << "engine " << engine;
    }
    // What stays is the pool's idle engines, each with its descriptors here.
    EXPECT_LE(left.size(), others.size() + kIdleEngines) << "round " << round;
    const std::size_t more = left.size() > others.size() ? left.size() - others.size() : 0;
    EXPECT_LE(OpenDescriptors(), fds + kEngineDescriptors * more) << "round " << round;
  }
}

// Idle engines live as long as some script node holds the pool: once the last one lets go (a
// redeploy that leaves no script node), no engine started meanwhile is left, leased ones aside.
TEST(ScriptApart, NoIdleEngineOutlivesTheLastScriptNode) {
  ProgramPtr prog = Compiled("return 1;");
  ASSERT_NE(prog, nullptr);
  // Idle engines that earlier runs in this process left are ended first, so that the runs below
  // start their own rather than reuse those, which would count as there before.
  { ScriptEngineHold clear; }
  const std::vector<pid_t> before = Children();
  auto runOnThreads = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&] {
        Host host;
        EXPECT_EQ(RunScriptApart(base::Context(), *prog, {.host = &host}).message, "1");
      });
    }
    for (auto& t : threads) t.join();
  };
  auto made = [&] {
    std::size_t n = 0;
    for (pid_t child : Children()) n += std::ranges::count(before, child) == 0 ? 1 : 0;
    return n;
  };
  std::optional<ScriptEngineHold> first(std::in_place);
  std::optional<ScriptEngineHold> second(std::in_place);
  runOnThreads();
  EXPECT_GE(made(), std::size_t{1});
  first.reset();
  EXPECT_GE(made(), std::size_t{1}) << "a node still holds the pool";
  second.reset();
  EXPECT_EQ(made(), std::size_t{0});
  // The next node's runs start engines again.
  ScriptEngineHold again;
  runOnThreads();
  EXPECT_GE(made(), std::size_t{1});
}

// A run of `return 1;` handed to `standIn` started in place of an engine process; what it said
// on its standard error, line by line, in `said`.
ScriptResult RunOnStandIn(std::vector<std::string> standIn, std::vector<std::string>& said) {
  ScriptResult result;
  std::thread([&] {
    const std::vector<std::string> engine = ScriptEngineProgram();
    // The thread's engine is ended, so that its run starts the stand-in.
    EndScriptEngine();
    SetScriptEngineProgram(std::move(standIn));
    Host host;
    ProgramPtr prog = Compiled("return 1;");
    if (prog != nullptr) {
      result = RunScriptApart(
          base::Context(), *prog,
          {.host = &host, .engineSaid = [&](std::string_view line) { said.emplace_back(line); }});
    }
    SetScriptEngineProgram(engine);
    // The stand-in the run started again in its place is not left for another run.
    EndScriptEngine();
  }).join();
  return result;
}

// What an engine process says on its standard error as it dies reaches the gateway's log as
// lines: blank ones left out, each cut at 500 bytes, at most 20 a run; the run fails with how the
// process ended.
TEST(ScriptApart, WhatADyingEngineSaysIsLoggedAsLines) {
  std::vector<std::string> said;
  ScriptResult result = RunOnStandIn(
      {"/bin/sh", "-c",
       "echo >&2; printf '%0600d\\n' 0 >&2; i=1; while [ $i -le 25 ]; do echo \"line $i\" >&2; "
       "i=$((i + 1)); done; exit 7"},
      said);
  EXPECT_EQ(result.outcome, "FAILED");
  EXPECT_EQ(result.message, "the script engine ended unexpectedly: exit status 7");
  std::vector<std::string> want = {std::string(500, '0')};
  for (int i = 1; i <= 19; ++i) want.push_back(fmt::format("line {}", i));
  EXPECT_EQ(said, want);
}

// Why an engine process ended is what it says: its exit status (an allocation it could not do
// without is the memory text) or the signal that ended it, never a guess from how much memory it
// had taken (the last stand-in takes 64 MB, then dies of a fault).
TEST(ScriptApart, AnEnginesExitStatusSaysWhyItEnded) {
  const std::string memory = MemoryText(kDefaultScriptHeap);
  struct Case {
    std::vector<std::string> standIn;
    std::string message;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "echo 'the script engine ran out of memory' >&2; exit 5"},
       memory,
       {"the script engine ran out of memory"}},
      {{"/bin/sh", "-c", "exit 5"}, memory, {}},
      // Its sockets closed a while before it ended (a busy machine's slow end of a process).
      {{"/bin/sh", "-c", "exec 3>&- 4>&-; sleep 0.4; exit 3"},
       "the script engine ended unexpectedly: exit status 3 (it could not send to the gateway)",
       {}},
      {{"/bin/sh", "-c", "exit 3"},
       "the script engine ended unexpectedly: exit status 3 (it could not send to the gateway)",
       {}},
      {{"/bin/sh", "-c", "exit 2"},
       "the script engine ended unexpectedly: exit status 2 (it was sent what it could not read)",
       {}},
      {{"/bin/sh", "-c", "exit 0"},
       "the script engine ended unexpectedly: exit status 0 (its socket closed)",
       {}},
      {{testing::kPython, "-c",
        "import os, signal, time\nheld = b'x' * (64 << 20)\ntime.sleep(0.3)\n"
        "os.kill(os.getpid(), signal.SIGSEGV)"},
       "the script engine ended unexpectedly: signal SIGSEGV",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> said;
    ScriptResult result = RunOnStandIn(c.standIn, said);
    EXPECT_EQ(result.outcome, "FAILED");
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(said, c.said);
  }
}

// Sends `sig` to the engine process of a run of `code` once it is under way; the signal sent.
std::optional<int> KillEngineDuringRun(int sig, std::string_view code, ScriptResult& result) {
  std::optional<int> killed;
  std::thread([&] {
    Host host;
    ProgramPtr prog = Compiled(code);
    if (prog == nullptr) return;
    if (!StartScriptEngine()) return;
    const std::vector<pid_t> engines = {ScriptEnginePid()};
    std::jthread killer([&] {
      std::this_thread::sleep_for(300ms);
      for (pid_t engine : engines) {
        if (::kill(engine, sig) == 0) killed = sig;
      }
    });
    result = RunScriptApart(base::Context(), *prog, {.host = &host, .compute = 30s});
  }).join();
  return killed;
}

// An engine process that dies of itself is reported with how it died; only one the system ended
// (its memory) is reported with the memory text. Either way the next run starts a fresh one, and
// none of the ended ones' descriptors stays open here.
// (A fault signal sent from outside is no test of this: the engine's own handler takes it for a
// fault of its code and carries on, and the address checker reports it as one.)
TEST(ScriptApart, AnEngineThatDiesIsReportedWithItsCause) {
  // Idle engines of earlier runs are ended first, and those started below at the end.
  { ScriptEngineHold clear; }
  const std::size_t fds = OpenDescriptors();
  struct Case {
    int sig;
    std::string message;
  };
  const Case cases[] = {
      {SIGTERM, "the script engine ended unexpectedly: signal SIGTERM"},
      {SIGABRT, "the script engine ended unexpectedly: signal SIGABRT"},
      {SIGKILL, MemoryText(kDefaultScriptHeap)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ScriptResult result;
    ASSERT_EQ(KillEngineDuringRun(c.sig, "log('before');\nfor (;;) {}", result), c.sig);
    EXPECT_EQ(result.outcome, "FAILED");
    EXPECT_EQ(result.message, c.message);
  }
  { ScriptEngineHold clear; }
  EXPECT_EQ(OpenDescriptors(), fds);
}

// Logs and progress texts need no answer: a script that logs in a tight loop costs about what it
// costs in the gateway, every line arrives in order, and the last lines before a stop are kept.
// Its cost is processor time (the engine's and the serving thread's, against the calling
// thread's here): on a shared machine wall time says more of the machine than of the run.
TEST(ScriptApart, ALogHeavyScriptIsNotHeldUpByItsLogs) {
  const std::string code =
      "for (let i = 0; i < 1e6; i++) { log('line ' + i); if (i % 100000 == 0) progress('p' + i); "
      "}\nreturn 'done';";
  ProgramPtr prog = Compiled(code);
  ASSERT_NE(prog, nullptr);
  Host here;
  const base::Duration start = CallerCpu();
  const auto wallStart = std::chrono::steady_clock::now();
  ScriptResult want = RunScript(base::Context(), *prog, {.host = &here, .compute = 30s});
  const base::Duration inGateway = CallerCpu() - start;
  const base::Duration inGatewayWall = std::chrono::steady_clock::now() - wallStart;
  ASSERT_EQ(want.message, "done");
  Used used = RunFresh(code, {.compute = 30s});
  EXPECT_EQ(used.result.message, "done");
  EXPECT_EQ(used.logs, here.logs);
  EXPECT_EQ(used.progress, here.progress);
  const base::Duration apart = used.cpu + used.callerCpu;
  EXPECT_LE(apart, kLogCostRatio * inGateway + 500ms)
      << "in the gateway " << base::FormatDuration(inGateway) << ", apart "
      << base::FormatDuration(used.cpu) << " in the engine and "
      << base::FormatDuration(used.callerCpu) << " serving it";
  // Nor does it wait for its logs to be taken: a line that waited for its answer would cost a
  // round trip each, many times the run's time here, which costs no processor time while waiting.
  EXPECT_LE(used.took, kLogWallRatio * inGatewayWall + 2s)
      << "in the gateway " << base::FormatDuration(inGatewayWall) << ", apart "
      << base::FormatDuration(used.took);

  ScriptResult cut;
  std::vector<std::string> logs;
  std::thread([&] {
    Host host;
    ProgramPtr loop = Compiled("log('first');\nlog('last');\nfor (;;) {}");
    if (loop == nullptr) return;
    cut = RunScriptApart(base::Context(), *loop, {.host = &host, .compute = 300ms});
    logs = host.logs;
  }).join();
  EXPECT_EQ(cut.message, ComputeText(300ms));
  EXPECT_THAT(logs, ElementsAre("first", "last"));
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
