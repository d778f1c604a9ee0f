#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

  const std::vector<std::string> slow[] = {
      {"sleep", "30"},
      // Still running after it has closed its output.
      {"sh", "-c", "exec >/dev/null 2>&1; exec sleep 30"},
  };
  for (const auto& argv : slow) {
    SCOPED_TRACE(argv.back());
    auto r = RunProgram(argv, {.timeout = std::chrono::milliseconds(200)});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::IsTimeout(r.error()));
  }
  // The killed programs were reaped: no child of this process is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProgramTest, OutputLargerThanThePipeHolds) {
  auto r = RunProgram({"head", "-c", "1048576", "/dev/zero"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output.size(), 1048576u);
}

TEST(RunProgramTest, TheProgramGetsNoOtherDescriptorOfThisProcess) {
  // A descriptor opened without close-on-exec, as some libraries still do.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string n = std::to_string(fd);
  auto r =
      RunProgram({"sh", "-c",
                  "for f in 0 1 2 " + n + "; do test -e /proc/self/fd/$f && printf \"$f \"; done"});
  ::close(fd);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->output, "0 1 2 ");
}

}  // namespace
}  // namespace tarveloquin::platform
