#include "protocols/sequence/watchdog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "protocols/sequence/node_fixtures.hpp"
#include "protocols/sequence/script_engine.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using std::chrono::milliseconds;

// The watchdog's clock as a script's Date sees it: the script reads it where the budget should
// start running out, and the ticks wait for that many reads.
class BodyClock final : public base::Clock {
 public:
  explicit BodyClock(base::FakeClock& clock, int reads = 1) : clock_(clock), reads_(reads) {}
  base::Time Now() const override {
    if (read_.fetch_add(1) + 1 >= reads_) began_.store(true);
    return clock_.Now();
  }
  base::Instant Steady() const override { return clock_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* s) override {
    return clock_.Sleep(ctx, d, s);
  }
  bool Began() const { return began_.load(); }

 private:
  base::FakeClock& clock_;
  const int reads_;
  mutable std::atomic<int> read_{0};
  mutable std::atomic<bool> began_{false};
};

// The processor time the calling thread has used.
std::chrono::nanoseconds ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Runs `code` in a realm whose Date reads `dateClock` (the watchdog's clock when null).
std::expected<std::string, ScriptFailure> Watched(std::string_view code, WatchOptions options,
                                                  base::Clock* dateClock = nullptr) {
  auto prog = CompileScript(code);
  if (!prog) return std::unexpected(ScriptFailure{.message = prog.error().Message()});
  ScriptRealm realm(dateClock != nullptr ? *dateClock : *options.clock, options.heap);
  auto guard = Watch(realm, std::move(options));
  auto got = realm.Run(**prog);
  guard->Stop();
  return got;
}

TEST(Watchdog, StopsATightLoopAfterItsComputeBudgetAndNoCatchRuns) {
  struct Case {
    std::string code;
    // Where it was stopped; unset where the engine's line table places a for (;;) loop's head
    // on the line before it.
    std::optional<std::int64_t> line;
    // Reads of the clock before the ticks start: the body's first line reads it once.
    int reads = 1;
  };
  const Case cases[] = {
      {"let n = 0;\nfor (;;) { n++; }", std::nullopt},
      {"try {\n  for (;;) {}\n} catch (e) {\n  return 'caught';\n} finally {\n  return "
       "'finally';\n}",
       std::nullopt},
      {"let n = 0;\ntry {\n  while (true) n++;\n} finally {\n  return 'finally';\n}", 3},
      {"const o = { get x() { while (true) {} } };\ntry { return o.x; } catch (e) {}", 1},
      // Inside a built-in: the line is the script's that called it.
      {"\nreturn /(a+)+$/.test('a'.repeat(40) + 'b');", 2},
      // Script code run while the result or the failure is read is stopped too, and the run is
      // not taken for a success or a thrown value.
      {"return { toString() {\n  while (true) {}\n} };", 2},
      {"throw { toString() {\n  while (true) {}\n} };", 2},
      {"throw {\n  get message() { while (true) {} },\n  toString() { while (true) {} },\n};", 2},
      // A promise reaction runs under the same watchdog. The reaction reads the clock too, so the
      // budget runs out in its loop, not while a slow machine is still between the body's
      // return and the reaction.
      {"Promise.resolve().then(() => {\n  Date.now(); while (true) {}\n});\nreturn 'queued';", 2,
       2},
  };
  for (const auto& [code, line, reads] : cases) {
    SCOPED_TRACE(code);
    base::FakeClock clock;
    BodyClock body(clock, reads);
    // The body's first line reads the clock, and the ticks begin: however slowly the realm is
    // set up, the budget runs out inside the body.
    fixtures::Ticker ticks(clock, kWatchTick, [&body] { return body.Began(); });
    const base::Time start = clock.Now();
    auto got =
        Watched("Date.now(); " + code, {.limit = std::chrono::minutes(1), .clock = &clock}, &body);
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().kind, ScriptFailure::Kind::kInterrupted);
    EXPECT_EQ(got.error().message,
              "the script used more than 2s of processor time without waiting: a loop that does "
              "not end?");
    if (line) {
      EXPECT_EQ(got.error().line, *line);
    }
    // 101 counted ticks: a little over the budget.
    EXPECT_GE(clock.Now().Sub(start), milliseconds(2020));
  }
}

// Runner threads run one shared program at once, each on its own engine instance and watching
// task, and end while the program lives on.
TEST(Watchdog, WatchesRunsOnSeveralThreadsAtOnce) {
  auto prog = CompileScript("let s = 0;\nfor (let i = 0; i < 1000; i++) s += i;\nreturn s;");
  ASSERT_TRUE(prog) << prog.error().Message();
  std::atomic<int> right{0};
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) {
    runners.emplace_back([&] {
      for (int run = 0; run < 10; ++run) {
        ScriptRealm realm(base::SystemClock());
        auto guard = Watch(realm, {.limit = std::chrono::minutes(1)});
        auto got = realm.Run(**prog);
        guard->Stop();
        if (got && *got == "499500") ++right;
      }
    });
  }
  for (std::thread& r : runners) r.join();
  EXPECT_EQ(right.load(), 40);
}

TEST(Watchdog, DoesNotCountTimeInHostFunctions) {
  base::FakeClock clock;
  ScriptRealm realm(clock);
  Guard guard(realm,
              {.limit = std::chrono::minutes(1), .compute = milliseconds(100), .clock = &clock});
  guard.SetInHost(true);
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(kWatchTick);
  }
  EXPECT_FALSE(guard.Fired());
  guard.SetInHost(false);
  {
    // A host function called from script code inside another one leaves the outer one's flag.
    InHost outer(&guard);
    { InHost inner(&guard); }
    EXPECT_TRUE(guard.InHost());
  }
  EXPECT_FALSE(guard.InHost());
  // Out of the host, ticks count: six pass the 100 ms and the watchdog ends.
  fixtures::Ticker ticks(clock, kWatchTick);
  EXPECT_TRUE(testing::WaitUntil([&] { return guard.Fired(); }));
  guard.Stop();
}

// A built-in that takes no interrupt is refused its next large allocation once the stop has
// waited a moment: JSON.parse of a text of millions of short strings, or of short arrays of one,
// ends within twice the budget, with the processor-time text at the script line that called it.
// The two take different paths through the engine's heap: with the old heap's limit brought
// down for the stop, the arrays went on for 10-18 s collecting the whole heap at every young
// collection, so the limit goes back up after the first full collection.
TEST(Watchdog, StopsAScriptInsideALongBuiltInCall) {
  for (const char* element : {"JSON.stringify('s' + i)", "'[' + JSON.stringify('s' + i) + ']'"}) {
    SCOPED_TRACE(element);
    auto prog = CompileScript(fmt::format(
        "let piece = '';\nfor (let i = 0; i < 1000; i++) piece += {} + ',';\n"
        "const text = '[' + piece.repeat(8000) + '0]';\nconst a = JSON.parse(text);\nreturn "
        "a.length;",
        element));
    ASSERT_TRUE(prog) << prog.error().Message();
    constexpr auto kCompute = milliseconds(1000);
    ScriptRealm realm(base::SystemClock(), std::size_t{2} << 30);
    const auto start = ThreadCpu();
    auto guard = Watch(realm, {.limit = std::chrono::minutes(5), .compute = kCompute});
    auto got = realm.Run(**prog);
    guard->Stop();
    const auto took = ThreadCpu() - start;
    ASSERT_FALSE(got) << *got;
    EXPECT_EQ(got.error().message,
              "the script used more than 1s of processor time without waiting: a loop that does "
              "not end?");
    EXPECT_EQ(got.error().line, 4);
    // The processor time of the thread that ran it: a busy machine that shares out its cores
    // stretches the wall time of the run, not this. The sanitizers slow the collections that end
    // the run (ThreadSanitizer several times over).
#if defined(__SANITIZE_THREAD__)
    constexpr int kWithin = 4;
#elif defined(__SANITIZE_ADDRESS__)
    constexpr int kWithin = 3;  // twice the budget and a little more under load: the release
                                // build's figures are in the memory bench
#else
    constexpr int kWithin = 2;
#endif
    EXPECT_LT(took, kWithin * kCompute)
        << std::chrono::duration_cast<milliseconds>(took).count() << " ms";
  }
}

// Refused memory or stopped inside them, built-ins of every part of the engine end the run
// cleanly: the pattern matcher (whose failed allocations would end the process), the parser,
// the tables, the collector's weak maps, ICU, big integers. A tight memory budget with a generous
// time, and a generous memory budget with a short time.
TEST(ScriptRefusals, EveryKindOfBuiltInEndsItsRunCleanly) {
  const char* codes[] = {
      "return String(/(a|b)*c/.exec('ab'.repeat(5e6)));",
      "return 'x'.repeat(1e7).replace(/x/g, 'yy').length;",
      "return 'ab'.repeat(1e7).match(/a/g).length;",
      "return new Map(Array(1e6).fill(0).map((_, i) => [i, {}])).size;",
      "const w = new WeakMap(), k = [];\nfor (let i = 0; i < 1e7; i++) { k.push({}); w.set(k[i], "
      "i); }",
      "return 'x\\u0301'.repeat(1e7).normalize().length;",
      "return Array.from({length: 3e6}, (_, i) => -i).sort().length;",
      "return eval('[' + '1,'.repeat(5e6) + ']').length;",
      "return JSON.parse('[' + '{\"a\":[1,2,3],\"b\":\"xy\"},'.repeat(2e6) + '0]').length;",
      "return (2n ** 30000000n).toString().length;",
      "return [...'x'.repeat(2e7)].length;",
  };
  struct Budget {
    std::size_t heap;
    milliseconds compute;
  };
  for (const Budget& b : {Budget{std::size_t{4} << 20, milliseconds(2000)},
                          Budget{std::size_t{256} << 20, milliseconds(60)}}) {
    const std::string memory =
        fmt::format("the script used more than {} MB of memory", b.heap >> 20);
    const std::string time = fmt::format(
        "the script used more than {} of processor time without waiting: a loop that does not end?",
        base::FormatDuration(b.compute));
    for (const char* code : codes) {
      SCOPED_TRACE(
          fmt::format("{} MB, {}: {}", b.heap >> 20, base::FormatDuration(b.compute), code));
      auto got = Watched(code, {.limit = std::chrono::minutes(1),
                                .compute = b.compute,
                                .heap = b.heap,
                                .clock = &base::SystemClock()});
      ASSERT_FALSE(got) << *got;
      const std::string& m = got.error().message;
      EXPECT_TRUE(m == memory || m == time || m.starts_with("RangeError: ")) << m;
    }
  }
}

// Stopped while one long built-in keeps millions of young cells alive (what a collection of the
// young cells must move to the old heap, which is the moment a stop that is overdue takes the old
// heap's room away): at several short budgets, each run ends with a stop or an error and the
// process goes on. A memory budget too large to be reached.
TEST(ScriptRefusals, BuiltInsHoldingManyYoungCellsAreStoppedSafely) {
  const char* codes[] = {
      "const t = '[' + '{\"a\":{\"b\":[1,\"xy\"]},\"c\":\"s\"},'.repeat(1e6) + '0]';\n"
      "return JSON.parse(t).length;",
      "const t = '[' + '\"ab\",'.repeat(4e6) + '0]';\n"
      "return JSON.parse(t, (k, v) => (typeof v === 'string' ? JSON.parse('[\"' + v + '\"]') : "
      "v)).length;",
      "const t = ('ab,').repeat(4e7);\nreturn t.split(',').length;",
      "const o = {};\nfor (let i = 0; i < 2e5; i++) o['p' + i] = {i};\n"
      "const e = [];\nfor (let i = 0; i < 30; i++) e.push(Object.entries(o));\nreturn e.length;",
      "const a = Array.from({length: 2e6}, (_, i) => [String(i), {i}]);\n"
      "return new Map(a).size + Object.fromEntries(a).length;",
      "const a = Array.from({length: 3e5}, (_, i) => ({i, s: 'x' + i}));\n"
      "return JSON.parse(JSON.stringify(Array(20).fill(a))).length;",
      "const a = Array.from({length: 2e6}, (_, i) => 'k' + i);\nreturn a.sort().concat(a, a, "
      "a).flat().length;",
      "return 'ab'.repeat(5e6).match(/./g).length;",
      // Millions of small values that all outlive the young heap, no large block asked for.
      "let p = '';\nfor (let i = 0; i < 1000; i++) p += JSON.stringify({a: 's' + i, b: [i]}) + "
      "',';\nreturn JSON.parse('[' + p.repeat(3000) + '0]').length;",
      "let p = '';\nfor (let i = 0; i < 1000; i++) p += JSON.stringify('s' + i) + ',';\n"
      "return JSON.parse('[[' + p.repeat(8000) + '0]]', (k, v) => v).length;",
  };
  for (const milliseconds compute : {milliseconds(20), milliseconds(150)}) {
    const std::string time = fmt::format(
        "the script used more than {} of processor time without waiting: a loop that does not end?",
        base::FormatDuration(compute));
    for (const char* code : codes) {
      SCOPED_TRACE(fmt::format("{}: {}", base::FormatDuration(compute), code));
      auto got = Watched(code, {.limit = std::chrono::minutes(1),
                                .compute = compute,
                                .heap = std::size_t{3} << 30,
                                .clock = &base::SystemClock()});
      ASSERT_FALSE(got) << *got;
      const std::string& m = got.error().message;
      EXPECT_TRUE(m == time || m.starts_with("RangeError: ")) << m;
    }
  }
}

TEST(Watchdog, StopsAScriptThatFillsItsHeap) {
  base::FakeClock clock;
  // A small heap keeps the test quick; the engine's own out-of-memory error, caught by the
  // script, does not save it.
  auto got = Watched("const a = [];\nfor (;;) { try { a.push({n: a.length}); } catch (e) {} }",
                     {.limit = std::chrono::minutes(1), .heap = 8u << 20, .clock = &clock});
  ASSERT_FALSE(got) << *got;
  EXPECT_EQ(got.error().message, "the script used more than 8 MB of memory");
  // The next realm on this thread starts with room again.
  auto next =
      Watched("return [1, 2, 3].length", {.limit = std::chrono::minutes(1), .clock = &clock});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(*next, "3");
}

TEST(Watchdog, SaysWhyTheRunsContextEnded) {
  struct Case {
    bool timedOut;
    std::string want;
  };
  const Case cases[] = {{true, "timed out after 1m0s"}, {false, "stopped"}};
  for (const Case& c : cases) {
    base::FakeClock clock;
    base::CancelSource cancel;
    std::thread stopper([&] {
      ASSERT_TRUE(clock.WaitForSleepers(1));
      cancel.Cancel();
    });
    auto got = Watched("for (;;) {}", {.ctx = cancel.Get(),
                                       .limit = std::chrono::minutes(1),
                                       .clock = &clock,
                                       .timedOut = [&] { return c.timedOut; }});
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ScriptFailure::Kind::kInterrupted);
    EXPECT_EQ(got.error().message, c.want);
  }
  EXPECT_EQ(
      StopText(base::Context().WithTimeout(std::chrono::nanoseconds(1)), std::chrono::seconds(90)),
      "timed out after 1m30s");
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
