// Script tests: a script tried without devices, tag store or real clock. Each test gives the
// command, the starting tag values and state, and how the simulated plant reacts to the script's
// writes; the script runs through the same run procedure and host functions as on the gateway,
// against a simulated host whose clock moves only when the script waits, and what happened is
// then compared with what the test expects. The request and the report are JSON records.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/json.hpp"
#include "project/logic.hpp"
#include "protocols/sequence/script_run.hpp"
#include "tags/any_value.hpp"

namespace tarveloquin::protocols::sequence {

// The most tests one request runs, and the real time one test may take.
inline constexpr int kMaxScriptTests = 50;
inline constexpr base::Duration kScriptTestRealTime = std::chrono::seconds(5);

// ---- the request ----

// A tag the script may write in the tests, with its optional range.
struct ScriptTestWrite {
  std::string tag;  // the name as the script uses it
  std::optional<double> min;
  std::optional<double> max;
};

struct ScriptUnderTest {
  std::string code;
  std::vector<ScriptTestWrite> writes;
  std::vector<project::ScriptOutput> outputs;
  std::int64_t timeoutMs = 0;  // 0 or less: 60000
  std::int64_t freshMs = 0;    // 0 or less: 5000
};

// What the simulated plant does when the script writes a tag.
struct ScriptReaction {
  std::string onWrite;                    // a tag name
  base::Json value;                       // the written value that triggers it; null: any value
  double afterS = 0;                      // simulated seconds; 0 or less: at once
  std::map<std::string, base::Json> set;  // tag values to set
};

// A write as the script made it, or as a test expects it.
struct ScriptSeenWrite {
  std::string tag;
  base::Json value;
  double atS = 0;  // simulated seconds since the start of the run
};

struct ScriptExpect {
  std::string outcome;                                 // empty: "OK"
  std::string message;                                 // a part the run's message must contain
  std::optional<std::vector<ScriptSeenWrite>> writes;  // none: not judged
  std::map<std::string, base::Json> outputs;
};

struct ScriptTest {
  std::string name;
  base::Json command;                      // null: none
  std::map<std::string, base::Json> tags;  // starting values; null: no value
  std::map<std::string, base::Json> state;
  std::vector<ScriptReaction> reactions;
  ScriptExpect expect;
};

struct ScriptTestRequest {
  ScriptUnderTest script;
  std::vector<ScriptTest> tests;
};

// ---- the report ----

struct ScriptTestResult {
  std::string name;
  bool pass = false;
  std::vector<std::string> problems;
  std::string outcome;
  std::string message;
  std::int64_t line = 0;
  std::string onFailure;
  std::vector<ScriptSeenWrite> writes;
  std::map<std::string, base::Json> outputs;  // by the output's configured name
  std::vector<std::string> log;
  double tookS = 0;
};

struct ScriptTestReport {
  std::string error;  // why no test ran
  std::vector<ScriptTestResult> results;
  std::int64_t passed = 0;
  std::int64_t failed = 0;
};

base::Json ToJson(const ScriptTestWrite& v);
base::Json ToJson(const ScriptUnderTest& v);
base::Json ToJson(const ScriptReaction& v);
base::Json ToJson(const ScriptSeenWrite& v);
base::Json ToJson(const ScriptExpect& v);
base::Json ToJson(const ScriptTest& v);
base::Json ToJson(const ScriptTestRequest& v);
base::Json ToJson(const ScriptTestResult& v);
base::Json ToJson(const ScriptTestReport& v);
base::Status FromJson(const base::Json& j, std::string path, ScriptTestWrite& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptUnderTest& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptReaction& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptSeenWrite& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptExpect& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptTest& out);
base::Status FromJson(const base::Json& j, std::string path, ScriptTestRequest& out);

// Runs every test of a request one after another on the calling thread. `clock` is the real
// clock: each test's 5 s limit and the watchdog run on it.
ScriptTestReport RunScriptTests(const ScriptUnderTest& script, const std::vector<ScriptTest>& tests,
                                base::Clock& clock = base::SystemClock());

// ---- the parts, for tests ----

// Whether two tag names may name one tag: equal keys, or one ends with "." and the other.
bool SameTag(std::string_view a, std::string_view b);

// "no writes", or "2 writes (1 to x, true to pump.run)".
std::string WritesText(const std::vector<ScriptSeenWrite>& writes);

// The context of one test run: it ends once, when its parent ends or when the simulated clock
// passes the run's deadline, whichever comes first.
class SimCtx {
 public:
  SimCtx(const base::Context& parent, std::function<bool()> parentTimedOut);

  const base::Context& Get() const { return cancel_.Get(); }
  // Ends the context by the simulated deadline, unless it has ended already.
  void EndByDeadline();
  // Whether it ended by a time-out: the simulated deadline, or the parent's own.
  bool TimedOut() const;

 private:
  base::CancelSource cancel_;
  std::function<bool()> parentTimedOut_;
  mutable std::mutex mu_;
  bool byDeadline_ = false;  // guarded by mu_
};

// The simulated host of one test.
class SimHost final : public ScriptHost {
 public:
  SimHost(const ScriptUnderTest& script, const ScriptTest& test, base::Duration timeout);

  // The context the run is under, and the simulated time at which it ends.
  void SetContext(SimCtx* ctx, base::Time deadline) {
    ctx_ = ctx;
    deadline_ = deadline;
  }

  void Log(std::string_view text) override;
  base::Clock& Clock() override { return clock_; }
  base::Result<Peeked> Peek(std::string_view name) override;
  void Progress(std::string_view) override {}
  base::Status Publish(std::string_view name, const tags::AnyValue& value) override;
  bool Sleep(base::Duration d) override;
  base::Status Write(std::string_view name, const tags::AnyValue& value) override;
  bool Wrote() const override { return !writes_.empty(); }

  base::Time Began() const { return began_; }
  base::Time Now() const { return clock_.Now(); }
  const std::vector<ScriptSeenWrite>& Writes() const { return writes_; }
  const std::map<std::string, base::Json>& Outputs() const { return outputs_; }
  const std::vector<std::string>& Logs() const { return logs_; }

 private:
  // The key under which `name` is held; an error when it could name several tags.
  base::Result<std::string> Find(std::string_view name) const;
  void Settle();
  void Apply(const std::map<std::string, base::Json>& set);

  struct Due {
    base::Time at;
    const std::map<std::string, base::Json>* set;
  };

  base::Time began_;
  base::FakeClock clock_;  // moved by Sleep only
  base::Time deadline_;
  SimCtx* ctx_ = nullptr;
  std::map<std::string, tags::AnyValue, std::less<>> values_;  // by tag key
  const std::vector<ScriptTestWrite>& allowed_;
  std::map<std::string, const project::ScriptOutput*, std::less<>> types_;  // by output key
  const std::vector<ScriptReaction>& react_;
  std::vector<Due> due_;
  std::vector<ScriptSeenWrite> writes_;
  std::map<std::string, base::Json> outputs_;
  std::vector<std::string> logs_;
};

// The simulated start of every test: Monday 2026-01-05 08:00:00 local time.
base::Time SimStart();

// The problems of a result against its test's expectation, in order.
std::vector<std::string> Judge(const ScriptTestResult& result, const ScriptExpect& expect);

}  // namespace tarveloquin::protocols::sequence
