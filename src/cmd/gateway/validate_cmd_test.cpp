// `validate` and `script-test` as the console program runs them, and the report's line layout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "cmd/gateway/report.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

ProcessResult RunValidateGateway(std::vector<std::string> args, ProcessOptions options = {}) {
  args.insert(args.begin(),
              (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string());
  return testing::RunProcess(args, options);
}

TEST(ReportTest, LinesArePaddedPerColumnAndLongValuesPushTheRest) {
  validation::Report report;
  report.ok = false;
  report.errors = 1;
  report.warnings = 2;
  report.issues = {
      {"warning", "tag", "t1", "Pump speed", "scale", "scale is zero"},
      {"error", "device", "", "A device name longer than 24", "", "bad"},
      {"warning", "destination", "", "", "config", "odd"},
      {"warning", "poll group", "", "Kühlung", "", "umlaut counts as one column"},
  };
  EXPECT_EQ(FormatReport(report),
            "  WARNING tag          Pump speed               scale is zero\n"
            "  ERROR   device       A device name longer than 24 bad\n"
            "  WARNING destination                           odd\n"
            "  WARNING poll group   Kühlung                  umlaut counts as one column\n"
            "1 error(s), 2 warning(s)\n");
  EXPECT_EQ(FormatReport(validation::Report{}), "0 error(s), 0 warning(s)\n");
}

// Names and scopes come from the design: a line break in one must not start a line that reads as
// another finding, and an escape sequence must not reach the terminal.
TEST(ReportTest, ControlCharactersAreEscapedSoEachIssueIsOneLine) {
  struct Case {
    std::string what;
    adapter::Issue issue;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"a name that forges a report line",
       {"warning", "tag", "t1", "Pump\n  ERROR   device       Press", "", "scale is zero"},
       "  WARNING tag          Pump\\n  ERROR   device       Press scale is zero\n"},
      {"escape sequences in scope and name, padded by what is printed",
       {"error", "device\x1b[2J", "d1", "\x1b]0;owned\x07", "", "bad"},
       "  ERROR   device\\x1b[2J \\x1b]0;owned\\x07         bad\n"},
      {"carriage return, tab, DEL and a C1 control in the message",
       {"error", "route", "r1", "Line\r1", "", "topic \"a\tb\x7f\u009b\" is odd"},
       "  ERROR   route        Line\\r1                  topic \"a\\tb\\x7f\\u009b\" is odd\n"},
      {"an invalid byte; letters beyond ASCII and backslashes stay as written",
       {"warning", "tag", "t2", "K\xfchlung\\Süd", "", "ok"},
       "  WARNING tag          K\\xfchlung\\Süd           ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    validation::Report report;
    report.warnings = 1;
    report.issues = {c.issue};
    EXPECT_EQ(FormatReport(report), c.line + "0 error(s), 1 warning(s)\n");
  }
}

constexpr const char* kClean =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"d1","name":"Press","enabled":true,"protocol":"modbus-tcp","host":"127.0.0.1","port":502,"unitId":1}]})";
// One device whose protocol no driver serves: an error.
constexpr const char* kBrokenDesign =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "devices":[{"id":"d1","name":"Press","protocol":"no-such-protocol","enabled":true}]})";
// Two alarms whose expressions read no tag, and no device: three warnings, no error.
constexpr const char* kWarnedDesign =
    R"({"format":"tarveloquin-gateway-project","version":1,"name":"Plant",
  "alarms":[{"id":"a1","name":"Always","type":"expression","expression":"1 > 0","severity":"info","enabled":true},
            {"id":"a2","name":"Never","type":"expression","expression":"1 < 0","severity":"info","enabled":true}]})";

TEST(ValidateCommandTest, PrintsTheReportAndFailsOnErrors) {
  TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    EXPECT_TRUE(base::WriteFileAtomic(dir / name, text));
    return (dir / name).string();
  };
  const std::string clean = write("clean.json", kClean);
  const std::string broken = write("broken.json", kBrokenDesign);
  const std::string warned = write("warned.json", kWarnedDesign);
  const std::string notJson = write("notjson.json", "{\"format\": ");
  const std::string tmpl = write(
      "template.json", R"({"format":"tarveloquin-gateway-template","version":1,"name":"Plant"})");
  const std::string noFormat = write("noformat.json", R"({"name":"Plant"})");
  const std::string missing = (dir / "missing.json").string();

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;  // exact
    std::string err;  // the start of standard error
  };
  const std::vector<Case> cases = {
      {"no issues", {"--config", clean}, 0, "0 error(s), 0 warning(s)\n", ""},
      {"data directory appended",
       {"--config", clean, "--data-dir", (dir / "data").string()},
       0,
       "0 error(s), 0 warning(s)\n",
       ""},
      {"warnings only",
       {"--config", warned},
       0,
       "  WARNING alarm        Always                   the expression uses no tag, so the alarm "
       "never changes\n"
       "  WARNING alarm        Never                    the expression uses no tag, so the alarm "
       "never changes\n"
       "  WARNING project      Plant                    the project has no devices\n"
       "0 error(s), 3 warning(s)\n",
       ""},
      {"no --config", {}, 1, "", "--config is required\n"},
      {"empty --config", {"--config", ""}, 1, "", "--config is required\n"},
      {"unreadable file",
       {"--config", missing},
       1,
       "",
       "cannot read " + missing + ": open " + missing + ": No such file or directory\n"},
      {"not JSON", {"--config", notJson}, 1, "", notJson + " is not valid JSON: "},
      {"a template",
       {"--config", tmpl},
       1,
       "",
       tmpl + " is not an Veltrane project (gateway-config.json)\n"},
      {"no format word",
       {"--config", noFormat},
       1,
       "",
       noFormat + " is not an Veltrane project (gateway-config.json)\n"},
      {"unknown flag", {"--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"validate"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunValidateGateway(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }

  // The error is on standard output as a report line, named by the device, then the summary.
  ProcessResult r = RunValidateGateway({"validate", "--config", broken});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.substr(0, 40), "  ERROR   device       Press            ");
  EXPECT_NE(r.out.find("no-such-protocol"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 error(s), 0 warning(s)\n")) << r.out;
}

TEST(ScriptTestCommandTest, ReadsTheRequestAndPrintsTheReportAsOneLine) {
  TempDir dir;
  const std::string request =
      R"j({"script":{"code":"write('x', command);\nreturn 'ok'","writes":[{"tag":"x"}]},)j"
      R"j("tests":[{"name":"one","command":1,"expect":{"writes":[{"tag":"x","value":1}]}},)j"
      R"j({"command":2,"expect":{"outcome":"FAILED"}}]})j";
  const std::string report =
      R"j({"results":[{"name":"one","pass":true,"outcome":"OK","message":"ok",)j"
      R"j("writes":[{"tag":"x","value":1}],"tookS":0},{"name":"Test 2","pass":false,)j"
      R"j("problems":["the run should end FAILED and ended OK: ok"],"outcome":"OK","message":"ok",)j"
      R"j("writes":[{"tag":"x","value":2}],"tookS":0}],"passed":1,"failed":1})j"
      "\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "req.json", request));
  // A request padded past 4 MiB: standard input stops at 4 MiB; a named file is read whole.
  const std::string big =
      R"j({"tests":[],"pad":")j" + std::string(std::size_t{4} << 20, 'x') + "\"}";
  ASSERT_TRUE(base::WriteFileAtomic(dir / "big.json", big));
  const std::string kCutShort =
      "the request is not JSON a script test can read: invalid JSON: parse error at line 1, "
      "column 4194305: syntax error while parsing value - invalid string: missing closing quote; "
      "last read: '\"" +
      std::string(39, 'x') + "...'\n";
  const std::string missing = (dir / "missing.json").string();
  const std::string kNotARequest = "the request is not JSON a script test can read: ";
  const std::string kNoInput =
      kNotARequest +
      "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
      "unexpected end of input; expected '[', '{', or a literal\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"request from a file", {"--file", (dir / "req.json").string()}, "", 0, report, ""},
      {"request on standard input", {}, request, 0, report, ""},
      {"\"-\" is standard input", {"--file", "-"}, request, 0, report, ""},
      {"a script that does not compile: no test runs",
       {},
       R"j({"script":{"code":"var b = ;"},"tests":[{}]})j",
       0,
       R"j({"error":"line 1: expected expression, got ';'","results":[],"passed":0,"failed":0})j"
       "\n",
       ""},
      {"empty standard input", {}, "", 1, "", kNoInput},
      {"not JSON",
       {},
       "{\"script\":",
       1,
       "",
       kNotARequest +
           "invalid JSON: parse error at line 1, column 11: syntax error while parsing value - "
           "unexpected end of input; expected '[', '{', or a literal\n"},
      {"not an object",
       {},
       "[1,2]",
       1,
       "",
       kNotARequest + "the request is a JSON array, not an object\n"},
      {"tests that are not a list",
       {},
       R"j({"script":{"code":"1"},"tests":"all"})j",
       1,
       "",
       kNotARequest + "field \"tests\" must be a list, not string\n"},
      {"over 4 MiB of standard input is not read", {}, big, 1, "", kCutShort},
      // A file the operator names is read whole, as the command's definition has it.
      {"over 4 MiB of a file is read whole",
       {"--file", (dir / "big.json").string()},
       "",
       0,
       R"j({"error":"the script is empty","results":[],"passed":0,"failed":0})j"
       "\n",
       ""},
      {"unreadable file",
       {"--file", missing},
       "",
       1,
       "",
       "reading the request: open " + missing + ": No such file or directory\n"},
      {"unknown flag",
       {"--config", "x"},
       "",
       2,
       "",
       "flag provided but not defined: -config\nUsage of script-test:\n  -file value\n    \tthe "
       "request, as JSON (default: standard input)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"script-test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunValidateGateway(args, {.input = c.input});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
