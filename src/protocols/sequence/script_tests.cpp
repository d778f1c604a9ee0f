#include "protocols/sequence/script_tests.hpp"

#include <fmt/format.h>

#include <tuple>
#include <utility>

#include "base/durations.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "protocols/sequence/live_script.hpp"
#include "protocols/sequence/run.hpp"
#include "protocols/sequence/script_apart.hpp"
#include "protocols/sequence/script_env.hpp"
#include "protocols/sequence/values.hpp"

namespace tarveloquin::protocols::sequence {

namespace record = base::record;
using base::Json;
using base::Status;

namespace {

constexpr base::Duration kTimeoutDefault = std::chrono::seconds(60);

constexpr auto kWriteFields = std::tuple{
    record::Always("tag", &ScriptTestWrite::tag),
    record::IfSet("min", &ScriptTestWrite::min),
    record::IfSet("max", &ScriptTestWrite::max),
};
constexpr auto kScriptFields = std::tuple{
    record::Always("code", &ScriptUnderTest::code),
    record::IfSet("writes", &ScriptUnderTest::writes),
    record::IfSet("outputs", &ScriptUnderTest::outputs),
    record::IfSet("timeoutMs", &ScriptUnderTest::timeoutMs),
    record::IfSet("freshMs", &ScriptUnderTest::freshMs),
};
constexpr auto kReactionFields = std::tuple{
    record::Always("onWrite", &ScriptReaction::onWrite),
    record::IfSet("value", &ScriptReaction::value),
    record::IfSet("afterS", &ScriptReaction::afterS),
    record::Always("set", &ScriptReaction::set),
};
constexpr auto kSeenWriteFields = std::tuple{
    record::Always("tag", &ScriptSeenWrite::tag),
    record::Always("value", &ScriptSeenWrite::value),
    record::IfSet("atS", &ScriptSeenWrite::atS),
};
constexpr auto kExpectFields = std::tuple{
    record::IfSet("outcome", &ScriptExpect::outcome),
    record::IfSet("message", &ScriptExpect::message),
    record::IfSet("writes", &ScriptExpect::writes),
    record::IfSet("outputs", &ScriptExpect::outputs),
};
constexpr auto kTestFields = std::tuple{
    record::Always("name", &ScriptTest::name),
    record::IfSet("command", &ScriptTest::command),
    record::IfSet("tags", &ScriptTest::tags),
    record::IfSet("state", &ScriptTest::state),
    record::IfSet("reactions", &ScriptTest::reactions),
    record::Always("expect", &ScriptTest::expect),
};
constexpr auto kRequestFields = std::tuple{
    record::Always("script", &ScriptTestRequest::script),
    record::Always("tests", &ScriptTestRequest::tests),
};
constexpr auto kResultFields = std::tuple{
    record::Always("name", &ScriptTestResult::name),
    record::Always("pass", &ScriptTestResult::pass),
    record::IfSet("problems", &ScriptTestResult::problems),
    record::Always("outcome", &ScriptTestResult::outcome),
    record::IfSet("message", &ScriptTestResult::message),
    record::IfSet("line", &ScriptTestResult::line),
    record::IfSet("onFailure", &ScriptTestResult::onFailure),
    record::Always("writes", &ScriptTestResult::writes),
    record::IfSet("outputs", &ScriptTestResult::outputs),
    record::IfSet("log", &ScriptTestResult::log),
    record::Always("tookS", &ScriptTestResult::tookS),
};
constexpr auto kReportFields = std::tuple{
    record::IfSet("error", &ScriptTestReport::error),
    record::Always("results", &ScriptTestReport::results),
    record::Always("passed", &ScriptTestReport::passed),
    record::Always("failed", &ScriptTestReport::failed),
};

double SecondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Milliseconds or seconds of the request, held at the largest duration instead of wrapping (a
// reaction due in 1e300 s must never come, not at once).
base::Duration FromMs(std::int64_t ms) {
  return base::SaturatingDuration(std::chrono::milliseconds(ms));
}
base::Duration FromSeconds(double s) {
  if (!(s * 1e9 < static_cast<double>(base::Duration::max().count()))) {
    return base::Duration::max();
  }
  return base::Duration(static_cast<base::Duration::rep>(s * 1e9));
}

std::string ValueText(const Json& value) { return FormatAny(tags::AnyValue::FromJson(value)); }

}  // namespace

Json ToJson(const ScriptTestWrite& v) { return record::Write(v, kWriteFields); }
Json ToJson(const ScriptUnderTest& v) { return record::Write(v, kScriptFields); }
Json ToJson(const ScriptReaction& v) { return record::Write(v, kReactionFields); }
Json ToJson(const ScriptSeenWrite& v) { return record::Write(v, kSeenWriteFields); }
Json ToJson(const ScriptExpect& v) { return record::Write(v, kExpectFields); }
Json ToJson(const ScriptTest& v) { return record::Write(v, kTestFields); }
Json ToJson(const ScriptTestRequest& v) { return record::Write(v, kRequestFields); }
Json ToJson(const ScriptTestResult& v) { return record::Write(v, kResultFields); }
Json ToJson(const ScriptTestReport& v) { return record::Write(v, kReportFields); }

Status FromJson(const Json& j, std::string path, ScriptTestWrite& out) {
  return record::Read(j, std::move(path), out, kWriteFields);
}
Status FromJson(const Json& j, std::string path, ScriptUnderTest& out) {
  return record::Read(j, std::move(path), out, kScriptFields);
}
Status FromJson(const Json& j, std::string path, ScriptReaction& out) {
  return record::Read(j, std::move(path), out, kReactionFields);
}
Status FromJson(const Json& j, std::string path, ScriptSeenWrite& out) {
  return record::Read(j, std::move(path), out, kSeenWriteFields);
}
Status FromJson(const Json& j, std::string path, ScriptExpect& out) {
  return record::Read(j, std::move(path), out, kExpectFields);
}
Status FromJson(const Json& j, std::string path, ScriptTest& out) {
  return record::Read(j, std::move(path), out, kTestFields);
}
Status FromJson(const Json& j, std::string path, ScriptTestRequest& out) {
  return record::Read(j, std::move(path), out, kRequestFields);
}

bool SameTag(std::string_view a, std::string_view b) {
  const std::string ka = ScriptKey(a);
  const std::string kb = ScriptKey(b);
  if (ka == kb) return true;
  auto endsWithDotted = [](const std::string& whole, const std::string& tail) {
    return whole.size() > tail.size() && whole.ends_with(tail) &&
           whole[whole.size() - tail.size() - 1] == '.';
  };
  return endsWithDotted(ka, kb) || endsWithDotted(kb, ka);
}

std::string WritesText(const std::vector<ScriptSeenWrite>& writes) {
  if (writes.empty()) return "no writes";
  std::vector<std::string> parts;
  parts.reserve(writes.size());
  for (const ScriptSeenWrite& w : writes) {
    parts.push_back(fmt::format("{} to {}", ValueText(w.value), w.tag));
  }
  return fmt::format("{} {} ({})", writes.size(), writes.size() == 1 ? "write" : "writes",
                     fmt::join(parts, ", "));
}

base::Time SimStart() {
  // 08:00 on the civil date, as if it were UTC, moved by the local offset in force then.
  const std::int64_t civil = base::DaysFromCivil(2026, 1, 5) * 86400 + 8 * 3600;
  std::int64_t unix = civil - base::LocalOffsetAt(civil);
  if (const int at = base::LocalOffsetAt(unix); civil - at != unix) unix = civil - at;
  return base::Time::FromUnix(unix, 0, base::Time::Zone::kLocal);
}

// ---- the context of a test run ----

SimCtx::SimCtx(const base::Context& parent, std::function<bool()> parentTimedOut)
    : cancel_(parent), parentTimedOut_(std::move(parentTimedOut)) {}

void SimCtx::EndByDeadline() {
  std::lock_guard lock(mu_);
  if (cancel_.Get().Done()) return;  // the parent ended first: its end stays
  byDeadline_ = true;
  cancel_.Cancel();
}

bool SimCtx::TimedOut() const {
  std::lock_guard lock(mu_);
  if (byDeadline_) return true;
  return cancel_.Get().Done() && parentTimedOut_ && parentTimedOut_();
}

// ---- the simulated host ----

SimHost::SimHost(const ScriptUnderTest& script, const ScriptTest& test, base::Duration timeout)
    : began_(SimStart()),
      clock_(began_),
      deadline_(began_.Add(timeout)),
      allowed_(script.writes),
      react_(test.reactions) {
  for (const auto& [name, value] : test.tags) {
    values_.insert_or_assign(ScriptKey(name), tags::AnyValue::FromJson(value));
  }
  for (const project::ScriptOutput& o : script.outputs)
    types_.insert_or_assign(ScriptKey(o.name), &o);
}

base::Result<std::string> SimHost::Find(std::string_view name) const {
  std::string key = ScriptKey(name);
  if (values_.contains(key)) return key;
  std::vector<std::string> candidates;
  for (const auto& [k, v] : values_) {
    if (SameTag(k, key)) candidates.push_back(k);
  }
  if (candidates.empty()) return key;
  if (candidates.size() == 1) return std::move(candidates.front());
  return base::Failf("{} could be {} in this test; name it with its device", base::Quote(name),
                     fmt::join(candidates, " or "));
}

void SimHost::Apply(const std::map<std::string, Json>& set) {
  for (const auto& [name, value] : set) {
    auto key = Find(name);
    values_.insert_or_assign(key ? std::move(*key) : ScriptKey(name),
                             tags::AnyValue::FromJson(value));
  }
}

void SimHost::Settle() {
  std::vector<Due> later;
  std::vector<const std::map<std::string, Json>*> now;
  for (const Due& d : due_) {
    if (d.at.After(clock_.Now())) {
      later.push_back(d);
    } else {
      now.push_back(d.set);
    }
  }
  due_ = std::move(later);
  for (const auto* set : now) Apply(*set);
}

bool SimHost::Sleep(base::Duration d) {
  if (ctx_ == nullptr || ctx_->Get().Done()) return false;
  if (d > base::Duration::zero()) clock_.Advance(d);
  Settle();
  if (clock_.Now().After(deadline_)) {
    ctx_->EndByDeadline();
    return false;
  }
  return true;
}

void SimHost::Log(std::string_view text) {
  if (logs_.size() < static_cast<std::size_t>(kMaxScriptLogs)) logs_.emplace_back(text);
}

base::Result<ScriptHost::Peeked> SimHost::Peek(std::string_view name) {
  auto key = Find(name);
  if (!key) return base::Fail(std::move(key.error()));
  if (auto it = values_.find(*key); it != values_.end() && !it->second.IsNull()) {
    return Peeked{.value = it->second};
  }
  return Peeked{.reason = fmt::format("{} has no value in this test", name)};
}

base::Status SimHost::Write(std::string_view name, const tags::AnyValue& value) {
  const ScriptTestWrite* allowed = nullptr;
  for (const ScriptTestWrite& w : allowed_) {
    if (SameTag(w.tag, name)) {
      allowed = &w;
      break;
    }
  }
  const std::string shown = FormatAny(value);
  if (allowed == nullptr) {
    return base::Failf(
        "{} was not written to {}: the tag is not in the script's \"May write\" list", shown, name);
  }
  if (auto st = CheckRange(allowed->tag, allowed->min, allowed->max, name, value); !st) return st;
  if (writes_.size() >= static_cast<std::size_t>(kMaxScriptWrites)) {
    return base::Failf("{} was not written to {}: one run writes at most {} times", shown, name,
                       kMaxScriptWrites);
  }
  writes_.push_back(ScriptSeenWrite{
      .tag = std::string(name), .value = tags::ToJson(value), .atS = SecondsOf(Now().Sub(began_))});
  auto key = Find(name);
  if (!key) return base::Fail(std::move(key.error()));
  values_.insert_or_assign(*key, value);
  for (const ScriptReaction& r : react_) {
    if (!SameTag(r.onWrite, name)) continue;
    if (!r.value.is_null() && !Same(tags::AnyValue::FromJson(r.value), value)) continue;
    if (r.afterS <= 0) {
      Apply(r.set);
    } else {
      due_.push_back(Due{.at = Now().Add(FromSeconds(r.afterS)), .set = &r.set});
    }
  }
  return {};
}

base::Status SimHost::Publish(std::string_view name, const tags::AnyValue& value) {
  auto it = types_.find(ScriptKey(name));
  if (it == types_.end()) {
    return base::Failf("{} is not one of the script's outputs", base::Quote(name));
  }
  const project::ScriptOutput& output = *it->second;
  auto converted = OutputValue(output.name, output.type, value);
  if (!converted) return base::Fail(std::move(converted.error()));
  outputs_.insert_or_assign(output.name, tags::ToJson(*converted));
  return {};
}

// ---- judging ----

std::vector<std::string> Judge(const ScriptTestResult& result, const ScriptExpect& expect) {
  std::vector<std::string> problems;
  std::string outcome = base::AsciiUpper(base::TrimSpace(expect.outcome));
  if (outcome.empty()) outcome = "OK";
  if (outcome == "FAIL" || outcome == "FAILURE") outcome = "FAILED";
  if (outcome != result.outcome) {
    std::string p = fmt::format("the run should end {} and ended {}", outcome, result.outcome);
    if (!result.message.empty()) p += ": " + result.message;
    problems.push_back(std::move(p));
  }
  const std::string_view part = base::TrimSpace(expect.message);
  if (!part.empty() &&
      base::AsciiLower(result.message).find(base::AsciiLower(part)) == std::string::npos) {
    problems.push_back(fmt::format("the message should contain {} and is {}", base::Quote(part),
                                   base::Quote(result.message)));
  }
  if (expect.writes) {
    const std::vector<ScriptSeenWrite>& want = *expect.writes;
    if (want.size() != result.writes.size()) {
      problems.push_back(fmt::format("the run should make {} and made {}", WritesText(want),
                                     WritesText(result.writes)));
    } else {
      for (std::size_t i = 0; i < want.size(); ++i) {
        const ScriptSeenWrite& w = want[i];
        const ScriptSeenWrite& s = result.writes[i];
        if (SameTag(w.tag, s.tag) &&
            Same(tags::AnyValue::FromJson(w.value), tags::AnyValue::FromJson(s.value))) {
          continue;
        }
        problems.push_back(fmt::format("write {} should be {} to {} and is {} to {}", i + 1,
                                       ValueText(w.value), w.tag, ValueText(s.value), s.tag));
      }
    }
  }
  for (const auto& [name, value] : expect.outputs) {
    const std::string key = ScriptKey(name);
    const Json* published = nullptr;
    for (const auto& [got, v] : result.outputs) {
      if (ScriptKey(got) == key) {
        published = &v;
        break;
      }
    }
    if (published == nullptr) {
      problems.push_back(
          fmt::format("output {} should be {} and was not published", name, ValueText(value)));
    } else if (!Same(tags::AnyValue::FromJson(value), tags::AnyValue::FromJson(*published))) {
      problems.push_back(fmt::format("output {} should be {} and is {}", name, ValueText(value),
                                     ValueText(*published)));
    }
  }
  return problems;
}

// ---- running ----

namespace {

ScriptTestResult RunOne(const Program& program, const ScriptUnderTest& script,
                        const ScriptTest& test, std::size_t position, base::Clock& clock) {
  ScriptTestResult result;
  result.name = std::string(base::TrimSpace(test.name));
  if (result.name.empty()) result.name = fmt::format("Test {}", position);
  const base::Duration timeout = script.timeoutMs > 0 ? FromMs(script.timeoutMs) : kTimeoutDefault;
  const base::Duration fresh = script.freshMs > 0 ? FromMs(script.freshMs) : kFreshDefault;
  SimHost host(script, test, timeout);
  std::string state;
  if (!test.state.empty()) {
    Json object = Json::object();
    for (const auto& [k, v] : test.state) object[k] = v;
    state = base::WriteJson(object, {.sortKeys = true});
  }
  Json trigger = Json::object();
  trigger["source"] = "a test";

  // The test's real time; every context of the run (the recovery's too) ends with it.
  ClockDeadline real(base::Context(), clock, clock.Now().Add(kScriptTestRealTime));
  auto realTimedOut = [&real] { return real.Expired(); };
  std::vector<std::unique_ptr<SimCtx>> contexts;
  auto newCtx = [&]() -> SimCtx* {
    contexts.push_back(std::make_unique<SimCtx>(real.Get(), realTimedOut));
    SimCtx* ctx = contexts.back().get();
    host.SetContext(ctx, host.Now().Add(timeout));
    return ctx;
  };
  SimCtx* first = newCtx();
  ScriptRun run{
      .host = &host,
      .command = test.command,
      .trigger = std::move(trigger),
      .state = std::move(state),
      .fresh = fresh,
      .limit = timeout,
      .recovery =
          [&] {
            SimCtx* ctx = newCtx();
            return Recovery{.ctx = ctx->Get(), .timedOut = [ctx] { return ctx->TimedOut(); }};
          },
      .timedOut = [first] { return first->TimedOut(); },
      .watchClock = &clock,
  };
  ScriptResult ran = RunScriptApart(first->Get(), program, run);
  const bool realEnded = real.Get().Done();

  result.outcome = std::move(ran.outcome);
  result.message = std::move(ran.message);
  result.line = ran.line;
  result.onFailure = std::move(ran.onFailure);
  result.writes = host.Writes();
  result.outputs = host.Outputs();
  result.log = host.Logs();
  result.tookS = SecondsOf(host.Now().Sub(host.Began()));
  if (realEnded && result.outcome == "FAILED" && result.message.starts_with("timed out")) {
    result.message = fmt::format("the test took more than {} of real time and was stopped",
                                 base::FormatDuration(kScriptTestRealTime));
  }
  result.problems = Judge(result, test.expect);
  result.pass = result.problems.empty();
  return result;
}

}  // namespace

ScriptTestReport RunScriptTests(const ScriptUnderTest& script, const std::vector<ScriptTest>& tests,
                                base::Clock& clock) {
  ScriptTestReport report;
  auto program = CompileScript(script.code);
  if (!program) {
    report.error = program.error().Message();
    return report;
  }
  if (tests.size() > static_cast<std::size_t>(kMaxScriptTests)) {
    report.error =
        fmt::format("{} tests; at most {} are run at a time", tests.size(), kMaxScriptTests);
    return report;
  }
  // The engine process starts before the first test's real time does; a failure to start is each
  // run's to report.
  (void)StartScriptEngine();
  for (std::size_t i = 0; i < tests.size(); ++i) {
    ScriptTestResult result = RunOne(**program, script, tests[i], i + 1, clock);
    ++(result.pass ? report.passed : report.failed);
    report.results.push_back(std::move(result));
  }
  ReleaseScriptEngine();
  return report;
}

}  // namespace tarveloquin::protocols::sequence
