// The logic-node rules where a table of JSON cases cannot show them: programs that are large or
// deeply nested, compiled by the runtime's own compiler; scripts that validating must never run;
// validations at once; step lists at and past the runtime's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "project/project.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::validation {
namespace {

// An enabled device of the design, named by its identifier.
project::Device EnabledDevice(std::string id, std::string protocol) {
  project::Device d;
  d.id = id;
  d.name = std::move(id);
  d.enabled = true;
  d.protocol = std::move(protocol);
  d.limits = project::kDefaultDeviceLimits;
  return d;
}

project::Device ScriptDevice(std::string id, std::string code) {
  project::Device d = EnabledDevice(std::move(id), "script");
  d.script = project::Script{.code = std::move(code)};
  return d;
}

project::Device SequenceDevice(std::string id, std::size_t steps, std::size_t onFailure) {
  project::Device d = EnabledDevice(std::move(id), "sequence");
  project::Sequence s;
  s.steps = project::List<project::SequenceStep>::Empty();
  for (std::size_t i = 0; i < steps; ++i) s.steps.push_back({.type = "wait", .delayMs = 10});
  for (std::size_t i = 0; i < onFailure; ++i)
    s.onFailure.push_back({.type = "wait", .delayMs = 10});
  // The last step of the list waits 0 ms: its warning shows it was still checked.
  if (steps > 0) s.steps.back().delayMs = 0;
  s.steps.push_back(
      {.type = "write", .tagId = "valve", .value = project::SequenceValue{.from = "command"}});
  d.sequence = std::move(s);
  return d;
}

project::Project ProjectWith(std::vector<project::Device> devices) {
  project::Project p;
  p.id = "p1";
  p.name = "Plant";
  p.devices = project::List<project::Device>(std::move(devices));
  p.devices.push_back(EnabledDevice("plc", "iec104"));
  project::Tag valve;
  valve.tagId = "valve";
  valve.name = "Valve";
  valve.enabled = true;
  valve.source = {.deviceId = "plc", .path = "IOA 1"};
  valve.dataType = "float32";
  valve.access = "rw";
  valve.pollIntervalMs = 1000;
  p.tags.push_back(valve);
  return p;
}

// "field: message" of each issue of the node with that identifier.
std::vector<std::string> IssuesOf(const Report& report, std::string_view id) {
  std::vector<std::string> found;
  for (const adapter::Issue& i : report.issues) {
    if (i.scope == "device" && i.id == id) found.push_back(i.field + ": " + i.message);
  }
  return found;
}

std::string Nested(std::string_view open, std::string_view close, int depth) {
  std::string code = "return ";
  for (int i = 0; i < depth; ++i) code += open;
  code += "1";
  for (int i = 0; i < depth; ++i) code += close;
  return code + ";";
}

// Programs at and past the size limit and nested far deeper than the parser may recurse: each
// gives its issue, or none, and nothing crashes (the sanitizer builds run this too).
TEST(ScriptNodeRules, CompilesWithTheRuntimesCompilerAtItsLimits) {
  const std::string atLimit = "//" + std::string(65534, 'x');
  const std::string pastLimit = atLimit + "x";
  ASSERT_EQ(atLimit.size(), 65536u);
  struct Case {
    std::string what;
    std::string code;
    std::vector<std::string> issues;
  };
  const std::vector<Case> cases = {
      {"65536 bytes", atLimit, {}},
      {"65537 bytes",
       pastLimit,
       {"script.code: the script does not compile: the script is 65537 bytes; the runtime takes at "
        "most 65536"}},
      {"a syntax error on line 3",
       "let a = 1;\n\nreturn a +* 2;",
       {"script.code: the script does not compile: line 3: expected expression, got '*'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Report report = Validate(ProjectWith({ScriptDevice("s", c.code)}));
    EXPECT_EQ(IssuesOf(report, "s"), c.issues);
  }

  // The compiler's nesting limit: one issue on the program, whose cause says so.
  const std::vector<std::pair<std::string, std::string>> nested = {
      {"10 000 nested brackets", Nested("[", "]", 10000)},
      {"10 000 nested parentheses", Nested("(", ")", 10000)},
      {"10 000 nested blocks", std::string(10000, '{') + std::string(10000, '}')},
      {"as deep as 65536 bytes go", Nested("[", "]", 32760)},
  };
  for (const auto& [what, code] : nested) {
    SCOPED_TRACE(what);
    std::vector<std::string> issues =
        IssuesOf(Validate(ProjectWith({ScriptDevice("s", code)})), "s");
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_TRUE(issues[0].starts_with("script.code: the script does not compile: line "))
        << issues[0];
    EXPECT_TRUE(issues[0].ends_with(": the script nests too deep")) << issues[0];
  }
}

// Validating compiles and never runs: a program that would loop for ever validates at once, and
// many validations at once give the report one alone gives.
TEST(ScriptNodeRules, ValidatingNeverRunsAScriptAndMayRunAtOnce) {
  project::Project p = ProjectWith({
      ScriptDevice("forever", "while (true) {}"),
      ScriptDevice("broken", "return (;"),
      ScriptDevice("deep", Nested("[", "]", 5000)),
  });
  const auto started = std::chrono::steady_clock::now();
  const Report alone = Validate(p);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(IssuesOf(alone, "forever").empty());
  EXPECT_EQ(IssuesOf(alone, "broken").size(), 1u);

  std::vector<Report> reports(8);
  {
    std::vector<std::jthread> threads;
    for (Report& r : reports) {
      threads.emplace_back([&p, &r] {
        for (int i = 0; i < 5; ++i) r = Validate(p);
      });
    }
  }
  for (const Report& r : reports) EXPECT_EQ(r, alone);
}

// 200 steps are accepted and 201 are not, in either list; every step past the limit is still
// checked.
TEST(SequenceRules, StepListsAtAndPastTheLimit) {
  Report report = Validate(ProjectWith({
      SequenceDevice("at", 199, 200),
      SequenceDevice("past", 200, 201),
  }));
  EXPECT_EQ(
      IssuesOf(report, "at"),
      (std::vector<std::string>{"sequence.steps[198]: step 199 waits 0 ms, so it does nothing"}));
  EXPECT_EQ(
      IssuesOf(report, "past"),
      (std::vector<std::string>{
          "sequence.steps: the sequence has 201 steps; the runtime runs at most 200",
          "sequence.steps[199]: step 200 waits 0 ms, so it does nothing",
          "sequence.onFailure: the sequence has 201 On failure steps; the runtime runs at most "
          "200",
      }));
}

// A write step's constant must be one its tag takes, as the engine converts it: one it cannot
// convert would fail the step at every run. A scaled constant is checked as a number instead.
TEST(SequenceRules, AWrittenConstantIsOneItsTagTakes) {
  struct Case {
    std::string type;
    base::Json constant;
    bool refused;
  };
  const Case cases[] = {
      {"uint16", "12abc", true}, {"uint16", "12", false}, {"uint16", 12, false},
      {"uint16", "12.5", true},  {"float32", "1e", true}, {"float32", " 2.5 ", false},
      {"string", "abc", false},  {"string", 12, false},   {"bool", "maybe", true},
      {"bool", "on", false},     {"bool", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + c.constant.dump());
    project::Device d = EnabledDevice("s", "sequence");
    project::Sequence s;
    s.steps = project::List<project::SequenceStep>::Empty();
    s.steps.push_back(
        {.type = "write",
         .tagId = "target",
         .value = project::SequenceValue{.from = "constant", .constant = c.constant}});
    d.sequence = std::move(s);
    project::Project p = ProjectWith({d});
    project::Tag target = p.tags[0];
    target.tagId = "target";
    target.name = "Target";
    target.dataType = c.type;
    p.tags.push_back(target);
    const std::vector<std::string> issues = IssuesOf(Validate(p), "s");
    if (c.refused) {
      ASSERT_EQ(issues.size(), 1U) << ::testing::PrintToString(issues);
      EXPECT_TRUE(issues[0].starts_with("sequence.steps[0].value: step 1 writes ")) << issues[0];
      EXPECT_NE(issues[0].find(", which \"Target\" cannot take: "), std::string::npos) << issues[0];
    } else {
      EXPECT_TRUE(issues.empty()) << ::testing::PrintToString(issues);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::validation
