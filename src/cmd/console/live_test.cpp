// The console's home screen and live view in a terminal (tmux) against the real runtime, run in
// the foreground by the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

class ConsoleLiveTest : public testui::TmuxFixture {
 protected:
  void SetUp() override {
    TmuxFixture::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir_ / "install");
    fs::create_directories(dir_ / "data");
    fs::create_symlink(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway",
                       dir_ / "install/tarveloquin-edge");
    ASSERT_TRUE(base::WriteFileAtomic(
        dir_ / "project.json",
        R"({"format":"tarveloquin-gateway-project","version":1,"id":"p1","name":"Plant"})"));
    port_ = testing::FreePort();
    ASSERT_NE(port_, 0);
    platform::StartOptions start;
    start.outputFile = (dir_ / "gateway.log").string();
    auto gw = platform::StartProcess({(dir_ / "install/tarveloquin-edge").string(), "run",
                                      "--config", (dir_ / "project.json").string(), "--data-dir",
                                      (dir_ / "data").string(), "--listen", Listen(), "--no-ui"},
                                     start);
    ASSERT_TRUE(gw) << gw.error().Message();
    gateway_.emplace(std::move(*gw));
    ASSERT_TRUE(testing::WaitUntil([&] { return GatewayAnswers(); }, kDeadline))
        << base::ReadFile(dir_ / "gateway.log").value_or("");
  }
  void TearDown() override {
    if (gateway_) {
      gateway_->Signal(SIGINT);
      if (!gateway_->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(10))) {
        gateway_->Signal(SIGKILL);
        gateway_->Wait();
      }
    }
    TmuxFixture::TearDown();
  }

  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }

  bool GatewayAnswers() const {
    platform::HttpClient client({.timeout = std::chrono::seconds(2)});
    auto r = client.Do(base::Context::Background(),
                       {.method = "GET", .url = "http://" + Listen() + "/healthz"});
    return r && r->status == 200;
  }

  // The console with `command` under a shell that prints its exit status afterwards.
  std::vector<std::string> Console(const std::string& command) const {
    return {"/bin/bash",
            "-c",
            "\"$@\"; echo \"[exit $?]\"",
            "bash",
            (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(),
            command,
            "--install-dir",
            (dir_ / "install").string(),
            "--data-dir",
            (dir_ / "data").string(),
            "--listen",
            Listen(),
            "--no-browser"};
  }

  int port_ = 0;
  std::optional<platform::Process> gateway_;
};

TEST_F(ConsoleLiveTest, ConsoleFollowsUntilCtrlCAndLeavesTheGatewayRunning) {
  Start("c", Console("console"));
  ASSERT_TRUE(Shows("c", "▸ Live log (Ctrl-C leaves the gateway running)")) << Screen("c");
  const std::string screen = Screen("c");
  std::size_t at = 0;
  for (const char* step :
       {"Veltrane Console 2.5.2", "▸ Service", "▸ Gateway", "running · devices 0/0 up",
        "▸ What to check", "  nothing: the gateway is running", "▸ Web view", "  http://",
        "▸ Live log"}) {
    at = screen.find(step, at);
    ASSERT_NE(at, std::string::npos) << step << "\n" << screen;
  }
  // The live status line below the last step.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        const std::string now = Screen("c");
        return now.find("running · devices 0/0 up", now.find("▸ Live log")) != std::string::npos;
      },
      kDeadline))
      << Screen("c");
  Key("c", "C-c");
  EXPECT_TRUE(Shows("c", "[exit 0]")) << Screen("c");
  EXPECT_TRUE(GatewayAnswers());
}

TEST_F(ConsoleLiveTest, StatusStopsAfterTheWebView) {
  Start("s", Console("status"));
  ASSERT_TRUE(Shows("s", "[exit 0]")) << Screen("s");
  const std::string screen = Screen("s");
  EXPECT_NE(screen.find("running · devices 0/0 up"), std::string::npos) << screen;
  EXPECT_NE(screen.find("  reachable from this device only."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Live log"), std::string::npos) << screen;
}

// Ctrl-C while the screen is still gathering (here the API holds the status request open) ends
// the console at once: the interrupted request is not diagnosed, and no later step runs.
class ConsoleInterruptTest : public testui::TmuxFixture {
 protected:
  // The fake runtime installed with its service running, and `console` started on it in window
  // "c" with these further flags.
  void StartConsole(std::vector<std::string> flags) {
    fs::create_directories(dir_ / "edge");
    (void)Program();
    ASSERT_TRUE(
        base::WriteFileAtomic(dir_ / "edge/script.json",
                              R"({"service status": [{"status": 0, "output": "running: true"}]})"));
    std::vector<std::string> argv = {
        "/bin/bash",
        "-c",
        "\"$@\"; echo \"[exit $?]\"",
        "bash",
        "/usr/bin/env",
        "FAKE_EDGE_DIR=" + (dir_ / "edge").string(),
        (testing::BinaryDir() / "src/cmd/console/veltrane-console").string(),
        "console",
        "--install-dir",
        (dir_ / "install").string(),
        "--data-dir",
        (dir_ / "data").string(),
        "--no-browser"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    Start("c", argv);
  }
  // The installed runtime program (the fake), put in place on the first call.
  std::string Program() {
    const fs::path program = dir_ / "install/tarveloquin-edge";
    if (!fs::exists(program)) {
      fs::create_directories(dir_ / "install");
      fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", program);
    }
    return program.string();
  }
  // Ctrl-C once the screen shows `prompt`: the console ends at once with status 0, none of
  // `never` on the screen.
  void CtrlCEndsItAt(const std::string& prompt, const std::vector<std::string>& never) {
    ASSERT_TRUE(Shows("c", prompt)) << Screen("c");
    Key("c", "C-c");
    ASSERT_TRUE(Shows("c", "[exit ")) << Screen("c");
    const std::string screen = Screen("c");
    EXPECT_NE(screen.find("[exit 0]"), std::string::npos) << screen;
    for (const std::string& left : never) {
      EXPECT_EQ(screen.find(left), std::string::npos) << left << "\n" << screen;
    }
  }
};

TEST_F(ConsoleInterruptTest, CtrlCDuringTheStepsEndsTheConsole) {
  testui::EventPeer peer(R"({"events": [{"chunks": [], "hold": true}]})");
  ASSERT_NE(peer.Port(), 0);
  testui::HoldServing(Program(), (dir_ / "data").string(), peer.Listen());
  StartConsole({"--listen", peer.Listen()});
  CtrlCEndsItAt("▸ Gateway", {"not reachable", "▸ What to check", "▸ Web view", "▸ Live log"});
}

// In remote mode the console asks for the password; Ctrl-C there ends it at once, without Enter.
TEST_F(ConsoleInterruptTest, CtrlCAtThePasswordPromptEndsTheConsole) {
  fs::create_directories(dir_ / "data");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "cert.pem", "read before any request"));
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "data/console.json",
                                    R"({"listen":"127.0.0.1:1","remote":true,"tlsCert":")" +
                                        (dir_ / "cert.pem").string() + R"(","user":"ops"})"));
  testui::HoldServing(Program(), (dir_ / "data").string(), "127.0.0.1:1");
  StartConsole({});
  CtrlCEndsItAt("Password for ops:",
                {"cannot sign in", "not reachable", "▸ What to check", "▸ Live log"});
}

}  // namespace
}  // namespace tarveloquin::cmd::console
