#include "cmd/console/terminal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/console/test_support.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;
using tarveloquin::testing::ProcessResult;

// `input` as a stream to read from, and a stream that collects what is written.
struct Streams {
  explicit Streams(const std::string& input) : text(input) {
    in = ::fmemopen(text.data(), text.size(), "r");
    if (text.empty()) in = std::fopen("/dev/null", "r");
    out = ::open_memstream(&written, &writtenSize);
  }
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::free(written);
  }
  std::string Written() {
    std::fflush(out);
    return std::string(written, writtenSize);
  }
  std::string text;
  std::FILE* in;
  std::FILE* out;
  char* written = nullptr;
  std::size_t writtenSize = 0;
};

TEST(TerminalTest, ConfirmAndPromptReadOneLine) {
  struct Case {
    std::string input;
    bool def;
    bool want;
  };
  const Case cases[] = {
      {"", false, false},      {"", true, true},
      {"\n", true, true},      {"\n", false, false},
      {"y\n", false, true},    {"YES\n", false, true},
      {" y \n", false, true},  {"\tYes\t\n", false, true},
      {"yep\n", false, false}, {"n\n", true, false},
      {"no\n", true, false},   {"   \n", true, true},
      {"y", false, true},      {"maybe\ny\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.input + "]");
    Streams s(c.input);
    EXPECT_EQ(Confirm("Replace it? [y/N] ", c.def, s.in, s.out), c.want);
    EXPECT_EQ(s.Written(), "Replace it? [y/N] ");
  }
  struct PromptCase {
    std::string input;
    std::string want;
  };
  const PromptCase prompts[] = {
      {"", ""},       {"\n", ""}, {"  bundle.zip \r\n", "bundle.zip"}, {"a b\nc\n", "a b"},
      {"end", "end"},
  };
  for (const auto& c : prompts) {
    SCOPED_TRACE("[" + c.input + "]");
    Streams s(c.input);
    EXPECT_EQ(Prompt("Bundle: ", s.in, s.out), c.want);
    EXPECT_EQ(s.Written(), "Bundle: ");
  }
}

// An answer is read up to kMaxAnswer bytes: one longer ends the command with its failure once
// that much is read, and leaves the rest of the input unread, however long it is.
TEST(TerminalTest, AnswersAreCapped) {
  std::vector<std::string> lines;
  SetUi(std::make_unique<testui::RecordingUi>(&lines));
  const std::string fits(kMaxAnswer, 'a');
  const std::string longer(kMaxAnswer + 1, 'b');
  struct Case {
    std::string input;
    std::function<std::string(Streams&)> ask;
    std::string want;  // the answer, or "fail" for the failure
    std::size_t left;  // bytes of input left unread
  };
  const Case cases[] = {
      {fits + "\nnext\n", [](Streams& s) { return Prompt("", s.in, s.out); }, fits, 5},
      {longer + "ccc\nnext\n", [](Streams& s) { return Prompt("", s.in, s.out); }, "fail", 9},
      {longer + "\n",
       [](Streams& s) { return std::string(Confirm("", true, s.in, s.out) ? "y" : "n"); }, "fail",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.substr(0, 10));
    lines.clear();
    Streams s(c.input);
    std::string got;
    const int status = RunCommand([&] {
      got = c.ask(s);
      return kExitOk;
    });
    if (c.want == "fail") {
      EXPECT_EQ(status, kExitFailure);
      EXPECT_EQ(lines,
                std::vector<std::string>{"fail: an answer longer than 4096 bytes was not taken"});
    } else {
      EXPECT_EQ(status, kExitOk);
      EXPECT_EQ(got, c.want);
    }
    std::string rest;
    for (int ch = std::fgetc(s.in); ch != EOF; ch = std::fgetc(s.in)) rest += static_cast<char>(ch);
    EXPECT_EQ(rest.size(), c.left);
  }
  SetUi(std::make_unique<TextUi>());
}

TEST(TerminalTest, TextUiLinesAndFailUnwinding) {
  TextUi ui;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ui.Banner("Veltrane Console 2.5.2");
  StepText("Copying the runtime");
  Note("{} of {}", 1, 2);
  EXPECT_FALSE(ui.Finished("http://127.0.0.1:8787"));
  bool after = false;
  int status = RunCommand([&] {
    Step("Starting");
    Fail("the service did not start: {}", "timeout");
    after = true;  // never reached
    return 0;
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, kExitFailure);
  EXPECT_FALSE(after);
  EXPECT_EQ(out, "Veltrane Console 2.5.2\n\n▸ Copying the runtime\n  1 of 2\n\n▸ Starting\n");
  EXPECT_EQ(err, "\n  ✗ the service did not start: timeout\n");
  EXPECT_EQ(RunCommand([] { return 7; }), 7);
}

TEST(TerminalTest, NoTerminalNoPause) {
  Streams s("\n");
  EXPECT_FALSE(IsTerminal(s.in));
  Pause(s.in, s.out);
  EXPECT_EQ(s.Written(), "");
}

// The probe program in tmux, each run in a window of its own.
class TmuxTest : public testui::TmuxFixture {
 protected:
  static std::string Probe() {
    return (tarveloquin::testing::BinaryDir() / "src/cmd/console/console_probe").string();
  }
};

TEST_F(TmuxTest, ConfirmDefaultsAndAnswers) {
  struct Case {
    const char* def;
    const char* typed;
    const char* answer;
  };
  const Case cases[] = {
      {"n", "YES", "answer: yes"}, {"n", " y ", "answer: yes"}, {"n", "yep", "answer: no"},
      {"n", "", "answer: no"},     {"y", "", "answer: yes"},    {"y", "N", "answer: no"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.def) + " [" + c.typed + "]");
    const std::string s = "c" + std::to_string(i++);
    Start(s, {Probe(), "confirm", "Go on? ", c.def});
    ASSERT_TRUE(Shows(s, "Go on?"));
    if (*c.typed != '\0') Keys(s, c.typed);
    Key(s, "Enter");
    EXPECT_TRUE(Shows(s, std::string(c.answer) + "\n[exit 0]")) << Screen(s);
  }
}

TEST_F(TmuxTest, PromptAtTheEndOfInput) {
  Start("p", {Probe(), "prompt", "Bundle: "});
  ASSERT_TRUE(Shows("p", "Bundle:"));
  Key("p", "C-d");
  EXPECT_TRUE(Shows("p", "read: []\n[exit 0]")) << Screen("p");

  Start("q", {Probe(), "prompt", "Bundle: "});
  ASSERT_TRUE(Shows("q", "Bundle:"));
  Keys("q", "  design.zip  ");
  Key("q", "Enter");
  EXPECT_TRUE(Shows("q", "read: [design.zip]")) << Screen("q");
}

// Ctrl+C fires the interrupt once; a second one is absorbed and does not end the program.
TEST_F(TmuxTest, CtrlCIsCaughtByUntilInterrupt) {
  Start("i", {Probe(), "interrupt"});
  ASSERT_TRUE(Shows("i", "waiting"));
  Key("i", "C-c");
  ASSERT_TRUE(Shows("i", "interrupted")) << Screen("i");
  Key("i", "C-c");
  Key("i", "Enter");
  EXPECT_TRUE(Shows("i", "done\n[exit 0]")) << Screen("i");
}

// Run directly in its own window the program waits before the window closes; run from a shell
// in that window it does not.
TEST_F(TmuxTest, PauseOnlyInAWindowOfItsOwn) {
  Start("own", {Probe(), "pause"});
  ASSERT_TRUE(Shows("own", "Press Enter to close this window."));
  EXPECT_EQ(Screen("own").find("after pause"), std::string::npos);
  Key("own", "Enter");
  EXPECT_TRUE(Shows("own", "after pause\n[exit 0]")) << Screen("own");

  // The shell leads the window's session; the program is one of its jobs.
  Start("shell", {"/bin/sh", "-c", Probe() + " pause"});
  ASSERT_TRUE(Shows("shell", "after pause\n[exit 0]")) << Screen("shell");
  EXPECT_EQ(Screen("shell").find("Press Enter"), std::string::npos);
}

// With pause-on-failure set (the uninstaller), the failure line stays readable until Enter.
TEST_F(TmuxTest, FailurePausesWhenAsked) {
  Start("f", {Probe(), "fail"});
  ASSERT_TRUE(Shows("f", "✗ it broke: 42"));
  ASSERT_TRUE(Shows("f", "Press Enter to close this window."));
  EXPECT_EQ(Screen("f").find("[exit"), std::string::npos);
  Key("f", "Enter");
  EXPECT_TRUE(Shows("f", "[exit 1]")) << Screen("f");
}

}  // namespace
}  // namespace tarveloquin::cmd::console
