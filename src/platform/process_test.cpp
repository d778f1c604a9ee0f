#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

namespace fs = std::filesystem;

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

TEST(RunProgramTest, InputIsFedAndClosed) {
  ProgramOptions withInput;
  withInput.input = "line one\nline two";
  auto echoed = RunProgram({"cat"}, withInput);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->output, "line one\nline two");

  // A program that reads none of a large input ends normally: no SIGPIPE here, no error.
  withInput.input = std::string(1 << 20, 'x');
  auto ignored = RunProgram({"/bin/sh", "-c", "echo done"}, withInput);
  ASSERT_TRUE(ignored) << ignored.error().Message();
  EXPECT_EQ(ignored->status, 0);
  EXPECT_EQ(ignored->output, "done\n");

  // A program that writes more than a pipe holds before it reads: both directions move at once.
  withInput.input = std::string(1 << 20, 'y');
  withInput.timeout = std::chrono::seconds(30);
  auto both = RunProgram({"/bin/sh", "-c", "head -c 1048576 /dev/zero; wc -c"}, withInput);
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->status, 0);
  EXPECT_EQ(both->output.size(), (1u << 20) + 8u);
  EXPECT_EQ(base::TrimSpace(both->output.substr(1u << 20)), "1048576");
}

TEST(StartProcessTest, FolderEnvironmentOutputFileAndStatus) {
  testing::TempDir dir;
  StartOptions options;
  options.folder = dir.Path().string();
  options.environment = std::vector<std::string>{"GREETING=hello there"};
  options.outputFile = (dir.Path() / "out.log").string();
  auto p = StartProcess({"/bin/sh", "-c", "echo \"$GREETING in $(pwd)\"; echo err >&2; exit 4"},
                        options);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Wait(), 4);
  EXPECT_EQ(p->Wait(), 4);  // answered again
  auto log = base::ReadFile(dir.Path() / "out.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(*log, "hello there in " + dir.Path().string() + "\nerr\n");

  auto missing = StartProcess({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");
}

TEST(StartProcessTest, WaitWithADeadlineThenSignalTheGroup) {
  // The shell's child is in the group too: the signal ends both, so the wait ends.
  auto p = StartProcess({"/bin/sh", "-c", "sleep 30; exit 0"});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->Wait(start + std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  p->Signal(SIGINT);
  EXPECT_EQ(p->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)), 128 + SIGINT);
  p->Signal(SIGKILL);  // ended: nothing is sent
}

// Output to a pipe whose reader has gone (the starter ended): a write there ends the program,
// unless it was started to ignore that and carry on.
TEST(StartProcessTest, OutputToAPipeWhoseReaderHasGone) {
  for (const bool ignore : {false, true}) {
    SCOPED_TRACE(ignore ? "ignored" : "not ignored");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto p = StartProcess({"/bin/sh", "-c", "sleep 0.3; echo late; exit 7"},
                          {.outputFd = fds[1], .ignoreBrokenPipe = ignore});
    ::close(fds[1]);
    ::close(fds[0]);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)),
              ignore ? 7 : 128 + SIGPIPE);
  }
}

// True while `pid` runs (a zombie waiting for its parent to reap it runs nothing).
bool Running(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const std::size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// A starter killed with SIGKILL takes the program it started along when asked to, and only then;
// the program started this way keeps its group and its folder, output and status as ever.
TEST(StartProcessTest, DieWithParentOutlivesNoKill) {
  for (const bool die : {true, false}) {
    SCOPED_TRACE(die ? "tied" : "not tied");
    testing::TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
      ::close(fds[0]);
      auto p = StartProcess({"sleep", "1000"}, {.folder = dir.Path().string(),
                                                .outputFile = (dir.Path() / "out").string(),
                                                .dieWithParent = die});
      const pid_t pid = p ? p->Pid() : -1;
      (void)!::write(fds[1], &pid, sizeof pid);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    EXPECT_EQ(::getpgid(child), child);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(child) + "/cwd"), dir.Path());
    ASSERT_EQ(::kill(starter, SIGKILL), 0);
    ASSERT_EQ(::waitpid(starter, nullptr, 0), starter);
    if (die) {
      EXPECT_TRUE(testing::WaitUntil([&] { return !Running(child); }, std::chrono::seconds(5)));
    } else {
      EXPECT_TRUE(Running(child));
      ::kill(child, SIGKILL);
    }
  }
  // Without a starter gone, the program runs and ends as any other.
  auto p = StartProcess({"/bin/sh", "-c", "exit 7"}, {.dieWithParent = true});
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10)), 7);
  auto missing = StartProcess({"/nonexistent/program"}, {.dieWithParent = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start /nonexistent/program: No such file or directory");
}

// Starts as nobody, writing its output to a file of a temporary folder that nobody may enter.
class StartAsNobodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    ASSERT_EQ(::chmod(dir_.Path().c_str(), 0777), 0);
    options_.user = "nobody";
    options_.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    options_.outputFile = (dir_.Path() / "out").string();
  }

  testing::TempDir dir_;
  StartOptions options_;
};

TEST_F(StartAsNobodyTest, AsAnotherUser) {
  testing::TempDir& dir = dir_;
  StartOptions& options = options_;
  // Its user, its groups and a session of its own; only the output file stays root's to open.
  auto p = StartProcess({"/bin/sh", "-c", "id -u; id -g; ps -o sid= -p $$ | tr -d ' '; echo $$"},
                        options);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Wait(), 0);
  auto ids = base::ReadFile(dir.Path() / "out");
  ASSERT_TRUE(ids);
  std::vector<std::string> lines;
  std::istringstream in(*ids);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4U) << *ids;
  EXPECT_EQ(lines[0], "65534");
  EXPECT_EQ(lines[1], "65534");
  EXPECT_EQ(lines[2], lines[3]) << "it leads a session of its own";

  // A step that fails after the fork is reported with its errno: nobody may not enter a folder
  // that only root may.
  std::filesystem::path closed = dir.Path() / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0700), 0);
  options.folder = closed.string();
  auto refused = StartProcess({"/bin/true"}, options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "start /bin/true as nobody: chdir: Permission denied");
  options.user = "no-such-user-here";
  auto unknown = StartProcess({"/bin/true"}, options);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "there is no user no-such-user-here");
}

// A service may run with standard input and output closed. The child's report of a failed exec
// must still arrive (not a start reported as a success), and no descriptor of ours reaches the
// program.
TEST_F(StartAsNobodyTest, WithoutStandardDescriptors) {
  testing::TempDir& dir = dir_;
  StartOptions& options = options_;
  int savedIn = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  int savedOut = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  int leaked = ::open("/dev/null", O_RDONLY);  // without CLOEXEC
  ::close(0);
  ::close(1);
  auto missing = StartProcess({"/no/such/program"}, options);
  auto listed = StartProcess({"/bin/sh", "-c", "ls /proc/$$/fd"}, options);
  ::dup2(savedIn, 0);
  ::dup2(savedOut, 1);
  ::close(savedIn);
  ::close(savedOut);

  ASSERT_FALSE(missing) << "a failed exec reported as a start";
  EXPECT_EQ(missing.error().Message(),
            "start /no/such/program as nobody: exec: No such file or directory");
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(listed->Wait(), 0);
  auto out = base::ReadFile(dir.Path() / "out");
  ASSERT_TRUE(out);
  std::vector<std::string> fds;
  std::istringstream in(*out);
  for (std::string fd; in >> fd;) fds.push_back(fd);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << *out;
  EXPECT_NE(leaked, 0);
  ::close(leaked);
}

// The service manager expands "${NAME}" and "$$" in a transient unit's arguments: a data folder
// or a version holding "$" must reach the program as written. The program path is not expanded.
TEST(SystemdRunWordsTest, ArgumentsArriveAsWritten) {
  const std::vector<std::string> argv = {
      "/srv/a$b/edge-updater", "--data-dir", "/srv/${HOME}/gw", "--to", "1.0$$x%n", "$HOME"};
  EXPECT_EQ(
      SystemdRunWords(argv, {.unit = "u", .properties = {"A=$$B"}}),
      (std::vector<std::string>{"systemd-run", "--unit=u", "--collect", "--no-block", "--quiet",
                                "-p", "A=$$B", "--", "/srv/a$b/edge-updater", "--data-dir",
                                "/srv/$${HOME}/gw", "--to", "1.0$$$$x%n", "$$HOME"}));
}

}  // namespace
}  // namespace tarveloquin::platform
