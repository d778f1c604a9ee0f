#include "protocols/sequence/script_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "protocols/sequence/node_fixtures.hpp"
#include "protocols/sequence/values.hpp"
#include "protocols/sequence/watchdog.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

using fixtures::TestHost;

std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Runs `code` on `host` under the host's stop context.
ScriptResult RunOn(TestHost& host, std::string_view code, ScriptRun run = {}) {
  auto prog = CompileScript(code);
  if (!prog) return {.outcome = "compile", .message = prog.error().Message()};
  run.host = &host;
  if (run.limit == base::Duration::zero()) run.limit = 1min;
  return RunScript(host.stop.Get(), **prog, run);
}

ScriptResult RunCode(std::string_view code, ScriptRun run = {}) {
  TestHost host;
  return RunOn(host, code, std::move(run));
}

// What a script's try/catch around `call` saw.
std::string Caught(TestHost& host, std::string_view call) {
  ScriptResult r =
      RunOn(host, fmt::format("try {{ {} }} catch (e) {{ return 'caught: ' + e.message; }}\n"
                              "return 'passed';",
                              call));
  return r.outcome == "OK" ? r.message : r.outcome + ": " + r.message;
}

TEST(ScriptRun, EndsWithTheReturnedValueOrTheErrorAndItsLine) {
  struct Case {
    std::string code;
    std::string outcome, message;
    std::int64_t line = 0;
  };
  const Case cases[] = {
      {"return 42", "OK", "42"},
      {"return null", "OK", ""},
      {"let a = 1;", "OK", ""},
      {"return 'x'.repeat(600)", "OK", std::string(500, 'x') + "…"},
      // 300 two-byte characters: cut before the one that would cross 500 bytes.
      {"return 'é'.repeat(300)", "OK", Repeat("é", 250) + "…"},
      {"\n\nthrow new Error('boom')", "FAILED", "boom", 3},
      {"throw new TypeError('x')", "FAILED", "TypeError: x", 1},
      {"throw 'plain'", "FAILED", "plain", 1},
      {"throw {name: 'Custom', message: 'm'}", "FAILED", "Custom: m", 1},
      {"throw {name: 'Error', message: 'only m'}", "FAILED", "only m", 1},
      {"throw {}", "FAILED", "[object Object]", 1},
      {"throw new Error('y'.repeat(600))", "FAILED", std::string(500, 'y') + "…", 1},
      {"let a = 1;\nundeclared = a;", "FAILED",
       "ReferenceError: assignment to undeclared variable undeclared", 2},
      {"function f(n) {\n  return f(n + 1) + 1;\n}\nreturn f(0);", "FAILED", TooDeepMessage(), 2},
      // A host function's error is placed on the script line that called it.
      {"let a = 1;\n\nwrite('locked', a);", "FAILED", "locked is read-only", 3},
      {"\n\nfail()", "FAILED", "the script ended as failed", 3},
      {"fail('   ')", "FAILED", "the script ended as failed", 1},
      {"fail(' valve stuck ')", "FAILED", "valve stuck", 1},
      {"return typeof WebAssembly + typeof read + typeof console.debug", "OK",
       "undefinedfunctionfunction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptResult r = RunCode(c.code);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.onFailure, "");
  }
}

TEST(ScriptRun, StateCarriesFromRunToRun) {
  const std::string count = "state.count = (state.count || 0) + 1;\nreturn state.count;";
  std::string state;
  for (const char* want : {"1", "2", "3"}) {
    ScriptResult r = RunCode(count, {.state = state});
    EXPECT_EQ(r.message, want);
    state = r.state;
  }
  EXPECT_EQ(state, R"({"count":3})");

  struct Case {
    const char* name;
    std::string code;
    std::string before, after;
  } cases[] = {
      {"null leaves none", "state = null;", state, ""},
      {"empty leaves none", "state = {};", state, ""},
      {"too big leaves none", "state = 'x'.repeat(65536);", "", ""},
      {"just fits", "state = 'x'.repeat(65534);", "", "\"" + std::string(65534, 'x') + "\""},
      {"a function leaves none", "state = () => 1;", state, ""},
      {"a cycle leaves none", "state.self = state;", state, ""},
      {"a new value", "state = [1, 'a'];", state, R"([1,"a"])"},
      {"unreadable text starts afresh", "state.n = Object.keys(state).length;", "{oops",
       R"({"n":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunCode(c.code, {.state = c.before}).state, c.after);
  }
}

TEST(ScriptRun, StateIsExportedAfterAStopAndNothingActsOnceStopped) {
  TestHost host;
  host.onSleep = [](base::Duration) { return false; };
  ScriptResult r = RunOn(host,
                         "state.at = 'before';\n"
                         "try {\n  wait(10);\n} finally {\n  write('t', 1);\n  log('after');\n}\n",
                         {.timedOut = [] { return false; }});
  EXPECT_EQ(r.outcome, "FAILED");
  EXPECT_EQ(r.message, "stopped");
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(r.state, R"({"at":"before"})");
  EXPECT_THAT(host.writes, IsEmpty());
  EXPECT_THAT(host.logs, IsEmpty());

  // A state whose JSON form calls host functions after a stop: nothing is written, none is left.
  TestHost second;
  second.onSleep = [](base::Duration) { return false; };
  r = RunOn(second, "state = {toJSON() { write('t', 1); return 1; }};\nwait(1);");
  EXPECT_EQ(r.message, "stopped");
  EXPECT_EQ(r.state, "");
  EXPECT_THAT(second.writes, IsEmpty());

  // A time-out names the limit; the watchdog's budget stops a loop, and the state still leaves.
  TestHost timed;
  timed.onSleep = [](base::Duration) { return false; };
  r = RunOn(timed, "wait(5);", {.limit = 90s, .timedOut = [] { return true; }});
  EXPECT_EQ(r.message, "timed out after 1m30s");
  r = RunCode("state.n = 2;\nfor (;;) {}", {.compute = 60ms});
  EXPECT_EQ(r.message,
            "the script used more than 60ms of processor time without waiting: a loop that does "
            "not end?");
  EXPECT_EQ(r.state, R"({"n":2})");
  // A run stopped by its memory budget still leaves its state, but a JSON form of it that calls
  // host functions acts no more.
  const std::string fill = "const a = [];\nfor (;;) a.push({n: a.length});";
  // (A processor budget no loaded machine reaches first.)
  r = RunCode("state.n = 3;\n" + fill, {.compute = 60s, .heap = std::size_t{4} << 20});
  EXPECT_EQ(r.message, "the script used more than 4 MB of memory");
  EXPECT_EQ(r.state, R"({"n":3})");
  TestHost full;
  r = RunOn(full, "state = {toJSON() { log('exporting'); return 1; }};\n" + fill,
            {.compute = 60s, .heap = std::size_t{4} << 20});
  EXPECT_EQ(r.message, "the script used more than 4 MB of memory");
  EXPECT_EQ(r.state, "");
  EXPECT_THAT(full.logs, IsEmpty());
  // An export that does not end is stopped by its own budget and leaves nothing.
  r = RunCode("state = {toJSON() { for (;;) {} }};");
  EXPECT_EQ(r.outcome, "OK");
  EXPECT_EQ(r.state, "");
}

TEST(ScriptRun, OnFailureRunsOnlyAfterAWrite) {
  int recoveries = 0;
  auto recovery = [&recoveries] {
    ++recoveries;
    return Recovery{};
  };
  struct Case {
    const char* name;
    std::string code;
    std::string message, word;
    std::int64_t line;
    std::vector<std::string> logs;
  } cases[] = {
      {"nothing written",
       "onFailure((m) => log(m));\nfail('early');",
       "early; its onFailure function did not run: nothing had been written",
       "SKIPPED",
       2,
       {}},
      {"recovered",
       "onFailure((m) => log('recover: ' + m));\nwrite('t', 1);\nfail('late');",
       "late; its onFailure function ran",
       "OK",
       3,
       {"recover: late"}},
      {"the last one counts",
       "onFailure(() => log('first'));\nonFailure(() => log('second'));\nwrite('t', 1);\n"
       "fail('x');",
       "x; its onFailure function ran",
       "OK",
       4,
       {"second"}},
      {"recovery fails",
       "onFailure(() => { throw new RangeError('again'); });\nwrite('t', 1);\nfail('late');",
       "late; its onFailure function failed: RangeError: again",
       "FAILED",
       3,
       {}},
      {"no function registered", "write('t', 1);\nfail('late');", "late", "", 2, {}},
      {"the failed run's reactions never run",
       "onFailure(() => log('recovering'));\nwrite('t', 1);\nPromise.resolve().then(() => "
       "log('reaction'));\nfail('late');",
       "late; its onFailure function ran",
       "OK",
       4,
       {"recovering"}},
      // A stop deep in calls leaves nothing behind that stops the recovery.
      {"after calls nested without end",
       "onFailure(() => { write('t', 0); log('undone'); });\nwrite('t', 1);\n"
       "function f(n) { return f(n + 1) + 1; }\nreturn f(0);",
       TooDeepMessage() + "; its onFailure function ran",
       "OK",
       3,
       {"undone"}},
      {"a run that ends well",
       "onFailure(() => log('no'));\nwrite('t', 1);\nreturn 'fine';",
       "fine",
       "",
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    ScriptResult r = RunOn(host, c.code, {.recovery = recovery});
    EXPECT_EQ(r.outcome, c.word.empty() && c.line == 0 ? "OK" : "FAILED");
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.onFailure, c.word);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(host.logs, c.logs);
  }
  EXPECT_EQ(recoveries, 5);

  // After a run that filled its heap, the recovery has room and its own failure is its own.
  TestHost full;
  ScriptResult r = RunOn(full,
                         "onFailure(() => { log('room ' + 'x'.repeat(9)); throw 'again'; });\n"
                         "write('t', 1);\nconst a = [];\nfor (;;) a.push({n: a.length});",
                         {.recovery = recovery, .heap = std::size_t{4} << 20});
  EXPECT_EQ(r.message,
            "the script used more than 4 MB of memory; its onFailure function failed: again");
  EXPECT_EQ(r.onFailure, "FAILED");
  EXPECT_THAT(full.logs, ElementsAre("room xxxxxxxxx"));

  TestHost host;
  EXPECT_EQ(Caught(host, "onFailure('later')"),
            "caught: onFailure takes a function: what to do when the run fails after it has "
            "written");
}

// A run stopped inside one built-in (refused the memory of a 1 GB join; a JSON.parse that took no
// interrupt) leaves nothing behind that stops its recovery: the recovery allocates, parses and
// writes as any code does, and the run ends with the stop's text at the line of the call.
TEST(ScriptRun, OnFailureRunsAfterAStopInsideOneBuiltIn) {
  struct Case {
    const char* name;
    std::string call, message;
    ScriptRun run;
  } cases[] = {
      {"refused its memory",
       "new Array(1 << 20).fill('x'.repeat(1024)).join('').length",
       "the script used more than 16 MB of memory",
       {.heap = std::size_t{16} << 20}},
      {"past its processor time",
       "JSON.parse('[' + piece.repeat(8000) + '0]').length",
       "the script used more than 500ms of processor time without waiting: a loop that does not "
       "end?",
       {.compute = 500ms, .heap = std::size_t{1} << 30}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host;
    c.run.recovery = [] { return Recovery{}; };
    ScriptResult r = RunOn(
        host,
        "onFailure(() => {\n  const back = JSON.parse(JSON.stringify({t: 'x'.repeat(100000)}));\n"
        "  write('t', back.t.length);\n});\nlet piece = '';\n"
        "for (let i = 0; i < 1000; i++) piece += JSON.stringify('s' + i) + ',';\nwrite('t', 1);\n"
        "return " +
            c.call + ";",
        c.run);
    EXPECT_EQ(r.outcome, "FAILED");
    EXPECT_EQ(r.message, c.message + "; its onFailure function ran");
    EXPECT_EQ(r.line, 8);
    EXPECT_THAT(host.writes, ElementsAre("t=1", "t=100000"));
  }
}

TEST(ScriptRun, OnFailureAfterATimeOutButNotWhenTheProjectStops) {
  const std::string code = "onFailure((m) => log('recover: ' + m));\nwrite('t', 1);\nwait(100);";
  int recoveries = 0;
  auto recovery = [&recoveries] {
    ++recoveries;
    return Recovery{};
  };
  // The project stops: neither word nor recovery.
  TestHost stopped;
  stopped.onSleep = [](base::Duration) { return false; };
  ScriptResult r = RunOn(stopped, code, {.recovery = recovery, .timedOut = [] { return false; }});
  EXPECT_EQ(r.message, "stopped");
  EXPECT_EQ(r.onFailure, "");
  EXPECT_EQ(recoveries, 0);
  EXPECT_THAT(stopped.logs, IsEmpty());

  // The run's time-out: the recovery runs under its new context.
  TestHost timed;
  timed.onSleep = [](base::Duration) { return false; };
  base::CancelSource fresh;
  r = RunOn(timed, code,
            {.recovery =
                 [&] {
                   ++recoveries;
                   return Recovery{.ctx = fresh.Get()};
                 },
             .timedOut = [] { return true; }});
  EXPECT_EQ(r.message, "timed out after 1m0s; its onFailure function ran");
  EXPECT_EQ(r.onFailure, "OK");
  EXPECT_EQ(r.line, 3);
  EXPECT_EQ(recoveries, 1);
  EXPECT_THAT(timed.logs, ElementsAre("recover: timed out after 1m0s"));
}

TEST(ScriptRun, ValuesGoInAndComeOut) {
  struct In {
    base::Json command;
    std::string seen;
  } ins[] = {
      {nullptr, "object null"},
      {true, "boolean true"},
      {12.5, "number 12.5"},
      {base::Json(std::int64_t{-9007199254740993}), "number -9007199254740992"},
      {base::Json(std::uint64_t{18446744073709551615u}), "number 18446744073709552000"},
      {"text", "string \"text\""},
      {base::Json::array({1, "a", nullptr}), "object [1,\"a\",null]"},
      {base::Json::object({{"a", base::Json::object({{"b", 2}})}}), "object {\"a\":{\"b\":2}}"},
  };
  for (const In& c : ins) {
    SCOPED_TRACE(c.seen);
    ScriptResult r =
        RunCode("return typeof command + ' ' + JSON.stringify(command);", {.command = c.command});
    EXPECT_EQ(r.message, c.seen);
  }
  EXPECT_EQ(RunCode("return JSON.stringify(trigger);",
                    {.trigger = {{"source", "its schedule"}, {"id", "r-1"}}})
                .message,
            R"({"source":"its schedule","id":"r-1"})");

  struct Out {
    std::string call;
    std::string result;
  } outs[] = {
      {"write('t')", "caught: write(\"t\"): there is no value"},
      {"write('t', null)", "caught: write(\"t\"): there is no value"},
      {"write('t', {})",
       "caught: write(\"t\"): the value must be a number, true/false or text, not [object "
       "Object]"},
      {"write('t', [1, 2])",
       "caught: write(\"t\"): the value must be a number, true/false or text, not 1,2"},
      {"write('t', Symbol('s'))",
       "caught: write(\"t\"): the value must be a number, true/false or text, not Symbol(s)"},
      {"write('t', 10n)",
       "caught: write(\"t\"): the value must be a number, true/false or text, not 10"},
      {"write('t', NaN)", "caught: write(\"t\"): the value is not a number (NaN or infinite)"},
      {"write('t', -Infinity)",
       "caught: write(\"t\"): the value is not a number (NaN or infinite)"},
      {"publish('p', () => 1)",
       "caught: publish(\"p\"): the value must be a number, true/false or text, not () => 1"},
      {"write(' t ', 1.5)", "passed"},
      {"write('t', true)", "passed"},
      {"publish('p', 'on')", "passed"},
  };
  TestHost host;
  for (const Out& c : outs) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Caught(host, c.call), c.result);
  }
  EXPECT_THAT(host.writes, ElementsAre("t=1.5", "t=true"));
  EXPECT_THAT(host.published, ElementsAre("p=on"));
}

TEST(ScriptHostFunctions, NamesAndSecondsFollowTheirRules) {
  struct Case {
    std::string call;
    std::string result;
  } cases[] = {
      {"read()", "caught: read needs the name of a tag"},
      {"write(null, 1)", "caught: write needs the name of a tag"},
      {"write('  ', 1)", "caught: write needs the name of a tag"},
      {"publish(undefined, 1)", "caught: publish needs the name of an output"},
      {"waitFor()", "caught: waitFor needs the name of a tag"},
      {"wait(-1)", "caught: wait takes a number of seconds from 0 to 3600, not -1"},
      {"wait('soon')", "caught: wait takes a number of seconds from 0 to 3600, not soon"},
      {"wait()", "caught: wait takes a number of seconds from 0 to 3600, not undefined"},
      {"wait(3600.001)", "caught: wait takes a number of seconds from 0 to 3600, not 3600.001"},
      {"wait(3601)", "caught: wait takes a number of seconds from 0 to 3600, not 3601"},
      {"waitFor('a', 1, -2)", "caught: waitFor takes a number of seconds from 0 to 3600, not -2"},
      {"waitFor('a')",
       "caught: waitFor(\"a\") needs the value to wait for, or a function that tests the value"},
      {"waitFor('a', {})",
       "caught: waitFor(\"a\") needs the value to wait for, or a function that tests the value"},
      {"wait(0)", "passed"},
      {"wait('2')", "passed"},
      {"wait(3600)", "passed"},
  };
  TestHost host;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(Caught(host, c.call), c.result);
  }
  // Only the accepted waits moved the clock: 0 s, 2 s and an hour.
  EXPECT_EQ(host.clock.Now().Sub(base::FakeClock().Now()), 3602s);
}

TEST(ScriptHostFunctions, ReadWaitsForAValueOrTakesTheFallback) {
  TestHost host;
  host.values["a"] = 4.0;
  EXPECT_EQ(RunOn(host, "return read('a') * 2;").message, "8");
  // Without a value, read polls every 25 ms until `fresh` has passed.
  EXPECT_EQ(RunOn(host, "return read('b', 'none');", {.fresh = 100ms}).message, "none");
  EXPECT_EQ(host.peeks, 1 + 5);
  EXPECT_EQ(RunOn(host, "return read('b', undefined) === undefined;", {.fresh = 0s}).message,
            "true");
  ScriptResult r = RunOn(host, "\nread('b');", {.fresh = 50ms});
  EXPECT_EQ(r.message, "b has no value, so it could not be read");
  EXPECT_EQ(r.line, 2);
  EXPECT_EQ(RunOn(host, "read('ghost', 1);").message,
            "\"ghost\" is not among the tags this script can use");
  // A value that arrives while read waits.
  host.onSleep = [&](base::Duration) {
    host.values["c"] = "late";
    return true;
  };
  EXPECT_EQ(RunOn(host, "return read('c');", {.fresh = 1s}).message, "late");
  // The run ends while read waits: stopped, whatever the fallback.
  host.onSleep = [](base::Duration) { return false; };
  EXPECT_EQ(RunOn(host, "return read('d', 1);", {.fresh = 1s}).message, "stopped");
}

TEST(ScriptHostFunctions, WaitForAValueOrATest) {
  TestHost host;
  host.values["a"] = 5.0;
  const base::Time start = host.clock.Now();
  EXPECT_EQ(RunOn(host, "return waitFor('a', '5.0000000001');").message, "5");
  EXPECT_EQ(host.clock.Now(), start);  // already equal: no sleep

  int sleeps = 0;
  host.onSleep = [&](base::Duration) {
    if (++sleeps == 4) host.values["a"] = 7.0;
    return true;
  };
  EXPECT_EQ(RunOn(host, "return waitFor('a', (v) => v > 6, 1);").message, "7");
  EXPECT_EQ(host.clock.Now().Sub(start), 100ms);

  struct Case {
    std::string code;
    std::string message;
    std::int64_t line;
  } cases[] = {
      {"waitFor('a', 8, 0.1)", "a did not become 8 within 100ms (it is 7)", 1},
      {"waitFor('a', (v) => false, 2)", "a did not pass the test within 2s (it is 7)", 1},
      {"waitFor('none', 1, 0.05)", "none did not become 1 within 50ms (none has no value)", 1},
      {"waitFor('a', true, 0)", "a did not become true within 0s (it is 7)", 1},
      {"\nwaitFor('a', (v) => {\n  throw new Error('bad test ' + v);\n});", "bad test 7", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScriptResult r = RunOn(host, c.code);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.line, c.line);
  }
  EXPECT_EQ(Caught(host, "waitFor('a', (v) => { throw new Error('mine'); })"), "caught: mine");

  // The test is the script's own code: the watchdog counts its time (the ticks begin once
  // waitFor has looked at the tag).
  TestHost busy;
  busy.values["a"] = 1.0;
  base::FakeClock watch;
  fixtures::Ticker ticks(watch, kWatchTick, [&busy] { return busy.peeked.load(); });
  EXPECT_EQ(RunOn(busy, "return waitFor('a', (v) => { for (let i = 0; i < 1e9; i++) {} }, 0);",
                  {.compute = 60ms, .watchClock = &watch})
                .message,
            "the script used more than 60ms of processor time without waiting: a loop that does "
            "not end?");
  host.onSleep = [](base::Duration) { return false; };
  EXPECT_EQ(RunOn(host, "waitFor('a', 9);").message, "stopped");
}

// Turning an argument into a name, a value, a number of seconds or a text may run the script's
// own code (a toString or valueOf): the watchdog counts that time as the script's. The ticks
// begin once that code has read a tag; a real time-out bounds a run the watchdog would miss.
TEST(ScriptHostFunctions, ArgumentConversionsCountAsTheScriptsTime) {
  const std::string kLoops =
      "const o = { toString() { read('a'); for (;;) {} }, valueOf() { read('a'); for (;;) {} } "
      "};\n";
  const std::string calls[] = {
      "log(o)",     "log('x', o)",   "console.warn(o)", "progress(o)",        "read(o)",
      "read(o, 1)", "write(o, 1)",   "write('a', o)",   "publish(o, 1)",      "publish('out', o)",
      "wait(o)",    "waitFor(o, 1)", "waitFor('a', o)", "waitFor('a', 1, o)",
  };
  for (const std::string& call : calls) {
    SCOPED_TRACE(call);
    TestHost busy;
    busy.values["a"] = 1.0;
    base::FakeClock watch;
    fixtures::Ticker ticks(watch, kWatchTick, [&busy] { return busy.peeked.load(); });
    auto prog = CompileScript(kLoops + call + ";");
    ASSERT_TRUE(prog) << prog.error().Message();
    ScriptResult r = RunScript(
        busy.stop.Get().WithTimeout(10s), **prog,
        {.host = &busy, .fresh = 1s, .limit = 1min, .compute = 60ms, .watchClock = &watch});
    EXPECT_EQ(r.message,
              "the script used more than 60ms of processor time without waiting: a loop that does "
              "not end?");
  }
}

TEST(ScriptHostFunctions, LogProgressAndConsoleGiveTextForms) {
  TestHost host;
  RunOn(host,
        "log('a', 1, {x: 1}, undefined, null, [1, 2]);\nconsole.log('l');\nconsole.info('i');\n"
        "console.warn('w');\nconsole.error('e');\nconsole.debug('d');\nlog();\n"
        "log('z'.repeat(501));\nprogress();\nprogress('half', 'ignored');\nprogress(0.5);");
  EXPECT_THAT(host.logs, ElementsAre("a 1 [object Object] undefined null 1,2", "l", "i", "w", "e",
                                     "d", "", std::string(500, 'z') + "…"));
  EXPECT_THAT(host.progress, ElementsAre("undefined", "half", "0.5"));
  EXPECT_EQ(RunCode("return Date.now();").message,
            std::to_string(base::FakeClock().Now().UnixNano() / 1'000'000));
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
