// The console's refusals in a terminal (tmux), with a second real gateway on this machine: each
// one ends the run before anything is written or started.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "service/serving.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

class RefusalTest : public testui::TmuxFixture {};

TEST_F(RefusalTest, RefusedBeforeAnythingIsWritten) {
  testui::OtherGateway other;
  ASSERT_FALSE(other.Listen().empty()) << other.Log();
  const std::string data = (dir_ / "data").string();
  const std::string install = (dir_ / "install").string();
  struct Case {
    std::vector<std::string> head;  // before the folders' flags
    std::vector<std::string> tail;  // after them
    std::string shown;
    int status;
  };
  const Case cases[] = {
      // The other gateway's address: a service there would end at once, and the other would
      // answer in its place.
      {{"install", "--text", "--yes"},
       {"--listen", other.Listen()},
       other.Listen() + " is taken by another program; nothing was installed",
       1},
      // The system's parser would keep the low 16 bits of 99999 (34463).
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:99999"},
       "has the port \"99999\", which is not a number from 1 to 65535",
       1},
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:abc"},
       "has the port \"abc\", which is not a number from 1 to 65535",
       1},
      {{"install", "--text", "--yes"},
       {"--listen", "127.0.0.1:0"},
       "has the port \"0\", which is not a number from 1 to 65535",
       1},
      // A folder with a blank, unquoted: its second half is a word nothing takes.
      {{"install", "--text", "--yes", "--listen", other.Listen()},
       {"--install-dir", (dir_ / "my").string(), "dir"},
       "\"dir\" is neither a flag nor the bundle (a .zip file)",
       2},
      // A command word after the flags.
      {{}, {"status"}, "\"status\" is neither a flag nor the bundle", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = "r" + std::to_string(n++);
    SCOPED_TRACE(c.shown);
    std::vector<std::string> argv = {
        "/bin/bash", "-c", "\"$@\"; echo \"[exit $?]\"", "bash",
        (testing::BinaryDir() / "src/cmd/console/veltrane-console").string()};
    argv.insert(argv.end(), c.head.begin(), c.head.end());
    for (const std::string& flag :
         {std::string("--data-dir"), data, std::string("--install-dir"), install}) {
      argv.push_back(flag);
    }
    argv.insert(argv.end(), c.tail.begin(), c.tail.end());
    Start(session, argv);
    ASSERT_TRUE(Shows(session, "[exit ")) << Screen(session);
    const std::string screen = Screen(session);
    EXPECT_NE(screen.find("[exit " + std::to_string(c.status) + "]"), std::string::npos) << screen;
    EXPECT_NE(screen.find(c.shown), std::string::npos) << screen;
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(install));
    EXPECT_FALSE(fs::exists(dir_ / "my"));
  }
}

// This installation's own gateway: the real runtime, installed as install/tarveloquin-edge (a link
// to the build's program), run by hand (no service manager here) in data/ on a free loopback
// port; and a plain HTTP server that is no gateway (Python's http.server) on another.
class OwnGatewayTest : public testui::TmuxFixture {
 protected:
  void SetUp() override {
    TmuxFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "install");
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway", Program());
    // A browser opener that only records what it was asked to open, and leaves a "browser"
    // behind that speaks up after the console has ended.
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "bin/xdg-open",
                                      "#!/bin/sh\necho \"$1\" >> " + (dir_ / "opened").string() +
                                          "\n(sleep 2; echo late; echo \"$1\" >> " +
                                          (dir_ / "still-open").string() + ") &\n"));
    ASSERT_EQ(::chmod((dir_ / "bin/xdg-open").c_str(), 0755), 0);
    ours_ = "127.0.0.1:" + std::to_string(testing::FreePort());
    platform::StartOptions start;
    start.outputFile = (dir_ / "ours.log").string();
    auto gw = platform::StartProcess(
        {Program(), "run", "--data-dir", Data(), "--listen", ours_, "--no-ui"}, start);
    ASSERT_TRUE(gw) << gw.error().Message();
    gateway_.emplace(std::move(*gw));
    ASSERT_TRUE(testing::WaitUntil([&] { return OursAnswers(); }, kDeadline))
        << base::ReadFile(dir_ / "ours.log").value_or("");
    const int port = testing::FreePort();
    foreign_ = "127.0.0.1:" + std::to_string(port);
    platform::StartOptions quiet;
    quiet.outputFile = (dir_ / "foreign.log").string();
    auto web = platform::StartProcess({testing::kPython, "-m", "http.server", std::to_string(port),
                                       "--bind", "127.0.0.1", "--directory", dir_.Path().string()},
                                      quiet);
    ASSERT_TRUE(web) << web.error().Message();
    foreignServer_.emplace(std::move(*web));
    ASSERT_TRUE(testing::WaitUntil([&] { return Answers(foreign_, "/"); }, kDeadline));
  }
  void TearDown() override {
    for (auto* p : {&gateway_, &foreignServer_}) {
      if (!*p) continue;
      (*p)->Signal(SIGINT);
      if (!(*p)->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        (*p)->Signal(SIGKILL);
        (*p)->Wait();
      }
    }
    TmuxFixture::TearDown();
  }

  std::string Program() const { return (dir_ / "install/tarveloquin-edge").string(); }
  std::string Data() const { return (dir_ / "data").string(); }
  static bool Answers(const std::string& address, const std::string& path) {
    platform::HttpClient client({.timeout = std::chrono::seconds(2)});
    auto r = client.Do(base::Context::Background(),
                       {.method = "GET", .url = "http://" + address + path});
    return r && r->status == 200;
  }
  bool OursAnswers() const { return Answers(ours_, "/healthz"); }
  void StopOurs() {
    gateway_->Signal(SIGINT);
    ASSERT_TRUE(gateway_->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    gateway_.reset();
  }

  // The console with `words` (and the folders) in window `session`; its screen once it ended.
  std::string Run(const std::string& session, const std::vector<std::string>& words) {
    std::vector<std::string> argv = {
        "/bin/bash",
        "-c",
        "\"$@\"; echo \"[exit $?]\"",
        "bash",
        "/usr/bin/env",
        "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin",
        (testing::BinaryDir() / "src/cmd/console/veltrane-console").string()};
    argv.insert(argv.end(), words.begin(), words.end());
    for (const std::string& flag : {std::string("--install-dir"), (dir_ / "install").string()}) {
      argv.push_back(flag);
    }
    if (std::find(words.begin(), words.end(), "--data-dir=") == words.end()) {
      argv.push_back("--data-dir");
      argv.push_back(Data());
    }
    Start(session, argv);
    EXPECT_TRUE(Shows(session, "[exit ")) << Screen(session);
    return Screen(session);
  }

  std::string ours_;
  std::string foreign_;
  std::optional<platform::Process> gateway_;
  std::optional<platform::Process> foreignServer_;
};

// Every refusal comes before anything is stopped or written: the gateway that runs here keeps
// running where it is, its program and data untouched.
TEST_F(OwnGatewayTest, NoRefusedReinstallTakesTheGatewayDown) {
  testui::ZipForInstall(dir_ / "plant.zip",
                        {{"manifest.json", R"({"designId":"d1","slug":"plant","designName":"P",)"
                                           R"("flowVersion":1,"runtimeVersion":"1.0.0"})"},
                         {"project.json", "{}"}});
  const std::string bundle = (dir_ / "plant.zip").string();
  struct Case {
    std::vector<std::string> words;
    std::string shown;
    int status;
  };
  // Ours, run by hand, holds the data folder: an install onto any address is refused for that
  // first, whatever else is wrong with the address (the address refusals have tests of their own).
  const std::string heldByHand =
      "the data folder " + Data() + " is in use by a gateway run by hand (process ";
  const Case cases[] = {
      // Ours runs on another port; the asked one is held by a program that is no gateway.
      {{"install", bundle, "--text", "--yes", "--listen", foreign_}, heldByHand, 1},
      {{"install", bundle, "--text", "--yes", "--listen", "192.0.2.9:27084"}, heldByHand, 1},
      {{"install", bundle, "--text", "--yes", "--listen", "no-such-host.invalid:8787"},
       heldByHand,
       1},
      {{"install", bundle, "--text", "--yes", "--data-dir="}, "the --data-dir is empty", 2},
      {{"status", bundle}, "the status command takes no bundle", 2},
  };
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "data")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = names();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string screen = Run("r" + std::to_string(n++), c.words);
    EXPECT_NE(screen.find("[exit " + std::to_string(c.status) + "]"), std::string::npos) << screen;
    // The terminal wraps long lines: the text is looked for without the line breaks.
    std::string joined;
    for (char ch : screen) {
      if (ch != '\n') joined += ch;
    }
    EXPECT_NE(joined.find(c.shown), std::string::npos) << screen;
    EXPECT_EQ(screen.find("This device"), std::string::npos) << screen;
    EXPECT_TRUE(OursAnswers());
    EXPECT_TRUE(fs::is_symlink(Program()));
    EXPECT_FALSE(fs::exists(dir_ / "install/tarveloquin-edge.old"));
    EXPECT_EQ(names(), before);
    EXPECT_FALSE(fs::exists(dir_ / "data/console.json"));
  }
  // The port ours holds: run by hand, an install could not stop it, so that is refused as well.
  const std::string own = Run("own", {"install", bundle, "--text", "--yes", "--listen", ours_});
  EXPECT_NE(own.find("[exit 1]"), std::string::npos) << own;
  std::string ownJoined;
  for (char ch : own) {
    if (ch != '\n') ownJoined += ch;
  }
  EXPECT_NE(ownJoined.find(heldByHand), std::string::npos) << own;
  EXPECT_TRUE(OursAnswers());
  EXPECT_EQ(names(), before);
}

// The web view opens only this installation's runtime: with it stopped and another server on its
// address, or a serving file that is no record of it, nothing is shown or opened, and no such
// file holds the console up.
TEST_F(OwnGatewayTest, TheWebViewOpensOnlyOurRuntime) {
  // Running: the address is shown and opened.
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "data/console.json", R"({"listen":")" + ours_ + R"("})"));
  const std::string running = Run("up", {"open"});
  EXPECT_NE(running.find("[exit 0]"), std::string::npos) << running;
  EXPECT_NE(running.find("http://" + ours_ + "/"), std::string::npos) << running;
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(dir_ / "opened"); }));
  fs::remove(dir_ / "opened");
  // The browser it left writes once the console has ended, and is not ended by that.
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(dir_ / "still-open"); }));

  // Stopped, with the plain server recorded as its address.
  StopOurs();
  ASSERT_TRUE(
      base::WriteFileAtomic(dir_ / "data/console.json", R"({"listen":")" + foreign_ + R"("})"));
  const fs::path serving = dir_ / "data" / service::kServingFile;
  auto named = service::ThisProcess("9.9.9");
  named.pid = foreignServer_->Pid();
  named.startTicks = service::ProcessStartTicks(named.pid).value_or(0);
  named.address = foreign_;
  named.url = "http://" + foreign_;
  named.service = false;
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"no serving file", [] {}},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(serving.c_str(), 0600), 0); }},
      {"a link to an endless file", [&] { fs::create_symlink("/dev/zero", serving); }},
      {"a record naming the plain server",
       [&] { ASSERT_TRUE(service::WriteServing(Data(), named)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(serving);
    c.make();
    const std::string tag = std::to_string(n++);
    const std::string open = Run("o" + tag, {"open"});
    EXPECT_NE(open.find("[exit 1]"), std::string::npos) << open;
    EXPECT_NE(open.find("the gateway is not running, so the web view was not opened."),
              std::string::npos)
        << open;
    const std::string status = Run("s" + tag, {"status", "--no-browser"});
    EXPECT_NE(status.find("[exit 0]"), std::string::npos) << status;
    EXPECT_NE(status.find("✗ The gateway is not running."), std::string::npos) << status;
    EXPECT_NE(status.find("the gateway is not running, so the web view was not opened."),
              std::string::npos)
        << status;
    for (const std::string& screen : {open, status}) {
      EXPECT_EQ(screen.find("http://" + foreign_), std::string::npos) << screen;
    }
    EXPECT_FALSE(fs::exists(dir_ / "opened"));
  }
}

}  // namespace
}  // namespace tarveloquin::cmd::console
