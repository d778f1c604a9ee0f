#include "cmd/console/entry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cmd/console/terminal.hpp"

namespace tarveloquin::cmd::console {
namespace {

// What each hook does in one case, and what the hooks were asked.
struct Script {
  bool installed = false;
  bool windowRuns = false;
  std::optional<int> existing;
  bool failIn = false;  // the window and the existing-installation question fail
  std::vector<std::string> calls;
};

Hooks Recording(Script& s) {
  Hooks h;
  h.installed = [&s](const Options&) {
    s.calls.push_back("installed");
    return s.installed;
  };
  h.window = [&s](const std::string& command, const Options&) {
    s.calls.push_back("window " + command);
    if (s.failIn) Fail("the window broke");
    return s.windowRuns;
  };
  h.existing = [&s](const std::string& command, const Options&) {
    s.calls.push_back("existing " + command);
    if (s.failIn) Fail("no terminal to ask in; pass --yes");
    return s.existing;
  };
  h.helper = [&s](const CommandLine& line) {
    s.calls.push_back("helper " + line.options.uiHelper);
    return 0;
  };
  for (const char* word : {"install", "console", "status", "remote"}) {
    h.commands[word] = [&s, word](const CommandLine& line) {
      s.calls.push_back(std::string("run ") + word +
                        (line.action.empty() ? "" : " " + line.action));
      if (std::string(word) == "status") Fail("the service is not installed");
      return 5;
    };
  }
  return h;
}

// The dispatch order: helper mode first; without a command word the default command, the window
// (not with --text or --foreground), the existing-installation question, then the command. A
// failure in any hook ends the run with status 1, never the process.
TEST(EntryTest, DispatchOrderAndFailures) {
  struct Case {
    std::vector<std::string> args;
    Script script;
    int status;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{}, {.windowRuns = true}, 0, {"installed", "window install"}},
      {{},
       {.installed = true},
       5,
       {"installed", "window console", "existing console", "run console"}},
      {{"--text"}, {.installed = true}, 5, {"installed", "existing console", "run console"}},
      {{"--foreground"}, {.windowRuns = true}, 5, {"installed", "existing install", "run install"}},
      {{"design.zip"},
       {.installed = true},
       5,
       {"window install", "existing install", "run install"}},
      {{"--text"}, {.existing = 0}, 0, {"installed", "existing install"}},
      {{}, {.failIn = true}, 1, {"installed", "window install"}},
      {{"--text"}, {.failIn = true}, 1, {"installed", "existing install"}},
      {{"remote", "enable"}, {.failIn = true}, 5, {"run remote enable"}},
      {{"status"}, {}, 1, {"run status"}},
      {{"logs"}, {}, 1, {}},
      {{"Install"}, {}, 2, {}},
      {{"version", "--ui-helper", "127.0.0.1:9"}, {}, 0, {"helper 127.0.0.1:9"}},
  };
  for (Case c : cases) {
    std::string name;
    for (const auto& a : c.args) name += " [" + a + "]";
    SCOPED_TRACE(name);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = Main(c.args, "/opt/x/veltrane-console", Recording(c.script));
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << err;
    EXPECT_EQ(c.script.calls, c.calls);
    if (c.args == std::vector<std::string>{"logs"}) {
      EXPECT_EQ(err, "\n  ✗ the logs command is not available in this build yet\n");
    }
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::console
