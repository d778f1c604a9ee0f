#include "cmd/console/app_window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "cmd/console/test_support.hpp"
#include "cmd/console/window.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace appwindowtest {

namespace fs = std::filesystem;

std::vector<std::string> Profiles(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("veltrane-console-window-")) out.push_back(e.path().string());
  }
  return out;
}

// Stand-ins for browsers: each records its arguments in NAME.args, then fails (3), hands the page
// over (0 at once) or stays until killed.
std::string FakeBrowser(const fs::path& dir, const std::string& name, const std::string& then) {
  const fs::path file = dir / name;
  EXPECT_TRUE(base::WriteFileAtomic(file,
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > "
                                    "\"$0.args\"\n" +
                                        then + "\n",
                                    0755));
  return file.string();
}

TEST(AppWindowTest, CandidatesInTurnThenTheDefaultBrowser) {
  testing::TempDir dir;
  fs::create_directories(dir / "tmp");
  const std::string fails = FakeBrowser(dir.Path(), "fails", "exit 3");
  const std::string stays = FakeBrowser(dir.Path(), "stays", "exec sleep 60");
  const std::string handsOver = FakeBrowser(dir.Path(), "handsover", "exit 0");
  std::vector<std::string> opened;
  std::atomic<int> endings{0};
  bool desktop = false;
  AppWindowEnv env;
  env.tempDir = dir / "tmp";
  env.hasDesktop = [&] { return desktop; };
  env.openBrowser = [&](const std::string& url) -> base::Status {
    opened.push_back(url);
    return {};
  };
  env.ended = [&] { endings++; };
  env.failWindow = std::chrono::seconds(5);  // a loaded machine may be slow to run even a script
  const std::string url = "http://127.0.0.1:1/t/";

  // A candidate failing at once leaves no profile; the next one that stays is the window.
  env.candidates = {fails, stays};
  auto window = OpenAppWindow(url, env);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->hasProcess);
  const auto argsOf = [](const std::string& profile) {
    return "--app=http://127.0.0.1:1/t/\n--user-data-dir=" + profile +
           "\n--window-size=900,820\n--no-first-run\n--no-default-browser-check\n"
           "--disable-sync\n--disable-extensions\n";
  };
  const std::vector<std::string> profiles = Profiles(dir / "tmp");
  ASSERT_EQ(profiles.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(profiles[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(stays + ".args"); }));
  EXPECT_EQ(*base::ReadFile(stays + ".args"), argsOf(profiles[0]));
  auto failedArgs = *base::ReadFile(fails + ".args");
  EXPECT_TRUE(failedArgs.starts_with("--app=http://127.0.0.1:1/t/\n--user-data-dir=" +
                                     (dir / "tmp/veltrane-console-window-").string()));
  EXPECT_FALSE(window->ended.load());
  window->close();
  EXPECT_TRUE(Profiles(dir / "tmp").empty());
  window->close();  // once only
  window.reset();

  // Ending with 0 at once is no failure: the window is taken, and its end told.
  env.candidates = {handsOver, stays};
  const int before = endings.load();
  window = OpenAppWindow(url, env);
  ASSERT_TRUE(window);
  EXPECT_TRUE(testing::WaitUntil([&] { return window->ended.load() && endings.load() > before; }));
  window.reset();  // closes it
  EXPECT_TRUE(Profiles(dir / "tmp").empty());

  // Nothing starts: nothing without a desktop, the default browser with one.
  env.candidates = {fails, (dir / "missing").string()};
  EXPECT_FALSE(OpenAppWindow(url, env));
  EXPECT_TRUE(opened.empty());
  desktop = true;
  env.candidates = {};
  window = OpenAppWindow(url, env);
  ASSERT_TRUE(window);
  EXPECT_FALSE(window->hasProcess);
  EXPECT_EQ(opened, std::vector<std::string>{url});
  EXPECT_TRUE(Profiles(dir / "tmp").empty());
}

// Debian's chromium refuses to run as root without giving up its sandbox, which it is never
// asked to: it fails (well within the 1.5 s window on an idle machine; the test allows for load)
// and leaves no profile.
TEST(AppWindowTest, ChromiumAsRootFailsAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  if (!testui::OnPath("chromium")) GTEST_SKIP() << "chromium is not installed";
  testing::TempDir dir;
  AppWindowEnv env;
  env.candidates = {"chromium"};
  env.tempDir = dir.Path();
  env.hasDesktop = [] { return false; };
  // Its start alone can take seconds on a loaded machine.
  env.failWindow = std::chrono::seconds(60);
  EXPECT_FALSE(OpenAppWindow("http://127.0.0.1:1/t/", env));
  EXPECT_TRUE(Profiles(dir.Path()).empty());
}

// The pids of the processes whose command line holds `part`, and which lead no --type (the
// browser's main process).
std::vector<pid_t> MainBrowsers(const std::string& part) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmd = base::ReadFile(e.path() / "cmdline");
    if (!cmd || cmd->find(part) == std::string::npos || cmd->find("--type=") != std::string::npos) {
      continue;
    }
    out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Under Xvfb, the console run as an ordinary user opens chromium's application window titled by
// the page; the browser's end after 5 s ends the console, and the profile goes.
TEST(AppWindowProgramTest, ChromiumWindowUnderXvfb) {
  for (const char* tool : {"Xvfb", "xwininfo", "chromium"}) {
    if (!testui::OnPath(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh)";
  }
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "setpriv (util-linux) is needed to run the console as another user";
  }
  testing::TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  fs::create_directories(dir / "tmp");
  ::chmod((dir / "tmp").c_str(), 0777);
  int display = 300 + static_cast<int>(::getpid() % 500);
  while (fs::exists("/tmp/.X" + std::to_string(display) + "-lock")) display++;
  const std::string name = ":" + std::to_string(display);
  platform::StartOptions xstart;
  xstart.outputFile = (dir / "xvfb.log").string();
  auto xvfb = platform::StartProcess(
      {"Xvfb", name, "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, xstart);
  ASSERT_TRUE(xvfb);
  auto tree = [&] {
    testing::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(10000);
    return testing::RunProcess({"xwininfo", "-root", "-tree", "-display", name}, options);
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return tree().status == 0; }));

  std::vector<std::string> argv = {
      (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(), "--data-dir",
      (dir / "data").string(), "--install-dir", (dir / "install").string()};
  if (::geteuid() == 0) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  platform::StartOptions start;
  start.outputFile = (dir / "out.txt").string();
  std::vector<std::string> env = {"DISPLAY=" + name, "HOME=" + (dir / "tmp").string(),
                                  "TMPDIR=" + (dir / "tmp").string(),
                                  std::string("PATH=") + std::getenv("PATH")};
  start.environment = env;
  const auto began = std::chrono::steady_clock::now();
  auto console = platform::StartProcess(argv, start);
  ASSERT_TRUE(console);
  const bool shown = testing::WaitUntil(
      [&] { return tree().out.find("\"Veltrane Console\"") != std::string::npos; },
      std::chrono::milliseconds(60000));
  EXPECT_TRUE(shown) << tree().out << *base::ReadFile(dir / "out.txt");
  const std::string profilePart =
      "--user-data-dir=" + (dir / "tmp/veltrane-console-window-").string();
  EXPECT_EQ(Profiles(dir / "tmp").size(), 1u);
  std::this_thread::sleep_until(began + std::chrono::seconds(6));
  const std::vector<pid_t> browsers = MainBrowsers(profilePart);
  ASSERT_EQ(browsers.size(), 1u);
  ::kill(browsers[0], SIGTERM);
  EXPECT_EQ(console->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)), 0)
      << *base::ReadFile(dir / "out.txt");
  EXPECT_TRUE(Profiles(dir / "tmp").empty());
  EXPECT_TRUE(base::ReadFile(dir / "out.txt")->find("The console opens in a browser window.") !=
              std::string::npos);
  xvfb->Signal(SIGTERM);
  xvfb->Wait();
}

}  // namespace appwindowtest
}  // namespace tarveloquin::cmd::console
