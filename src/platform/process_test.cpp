#include "platform/process.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::platform {
namespace {

TEST(RunProgramTest, OutputOfBothStreamsAndTheExitStatus) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"/bin/sh", "-c", "printf 'out '; printf 'err' >&2; exit 3"}, 3, "out err"},
      {{"sh", "-c", "echo \"$1|$2\"", "sh", "a b", "$HOME;x"}, 0, "a b|$HOME;x\n"},
      // Standard input is empty, so a reader does not wait for it.
      {{"cat"}, 0, ""},
      {{"/bin/sh", "-c", "kill -TERM $$"}, 128 + 15, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = RunProgram(c.argv);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST(RunProgramTest, AProgramThatCannotStartOrDoesNotEnd) {
  auto missing = RunProgram({"/nonexistent/program", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");

  auto slow = RunProgram({"sleep", "30"}, {.timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(slow);
  EXPECT_TRUE(base::IsTimeout(slow.error()));
}

}  // namespace
}  // namespace tarveloquin::platform
