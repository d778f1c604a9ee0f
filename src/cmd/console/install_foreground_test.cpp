// The install in the foreground: the runtime run in the terminal until Ctrl-C or its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/install_fixture.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "project/catalogue.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;
using namespace installtest;  // NOLINT(google-build-using-namespace): the fixture's own names

TEST_F(InstallForegroundTest, ForegroundRunsUntilInterruptedOrStopsAtOnce) {
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  o_.foreground = true;
  o_.listen = "127.0.0.1:9555";
  // Ctrl-C, once the runtime is up. The thread keeps SIGINT blocked for itself, so only the
  // console's signal thread takes it.
  std::atomic<bool> sent{false};
  std::thread interrupter([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (testing::WaitUntil([&] { return fs::exists(root_ / "edge/running"); },
                           std::chrono::seconds(30))) {
      ::kill(::getpid(), SIGINT);
      sent = true;
    }
  });
  const int status = RunInstall();
  interrupter.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(status, kExitOk);
  const auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "run --config " + o_.dataDir + "/designs/line/project.json --data-dir " +
                              o_.dataDir + " --listen 127.0.0.1:9555 --no-ui");
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("service"); }),
            0);

  // A runtime that ends at once (its port taken, say).
  Script(R"({"run": [{"status": 3, "output": "listen: address in use\n"}]})");
  lines_.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(lines_.back(), "fail: the runtime stopped: exit status 3");

  // One that fails after it came up ends the live view as a failure, not as a stop.
  Script(R"({"run": [{"status": 3, "output": "database locked\n", "afterMs": 2500}]})");
  lines_.clear();
  EXPECT_EQ(RunInstall(), kExitFailure);
  ASSERT_FALSE(lines_.empty());
  EXPECT_EQ(lines_.back(), "fail: the runtime stopped: exit status 3");
}

// Running means answering on the listen address: a service reported running whose runtime ends
// before it answers fails the install, which records nothing; one that answers is recorded. An
// address without a port is refused before anything is written.

TEST_F(InstallForegroundTest, ForegroundWatchesTheAddressItsRuntimeServes) {
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  testing::HttpPeer other;  // another gateway on the asked port
  o_.foreground = true;
  o_.listen = "127.0.0.1:" + std::to_string(other.Port());
  // The log holds the runtime's words for where it serves, as a device named with them would put
  // them there, and an earlier run left its serving file naming the asked port: neither is this
  // run's runtime.
  fs::create_directories(fs::path(o_.dataDir) / "logs");
  ASSERT_TRUE(
      base::WriteFileAtomic(fs::path(o_.dataDir) / "logs/gateway.log",
                            "INFO    device \"management API and configuration UI: http://" +
                                o_.listen + " (x)\" connecting\n"));
  auto earlier = platform::StartProcess({"/bin/true"});
  ASSERT_TRUE(earlier);
  const std::int64_t gone = earlier->Pid();
  earlier->Wait();
  testui::ServeAs(o_.dataDir, o_.listen, gone, false);
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/serves", "127.0.0.1:45999"));
  std::vector<std::string> watched;
  env_.liveView = [&](const Client& c, const base::Context&) { watched.push_back(c.base); };
  ASSERT_EQ(RunInstall(), kExitOk);
  EXPECT_EQ(watched, std::vector<std::string>{"http://127.0.0.1:45999"});
  const auto notes = Notes();
  EXPECT_NE(std::find(notes.begin(), notes.end(),
                      o_.listen + " is taken: the gateway serves on 127.0.0.1:45999 instead"),
            notes.end());
  EXPECT_TRUE(other.Requests().empty());

  // A runtime that serves on the asked port names it in its own words: the wildcard address for
  // an empty host, the number for a name. That is no move, and the view dials the loopback.
  struct Same {
    std::string asked, served, dialled;
  };
  const Same same[] = {
      {":45998", "0.0.0.0:45998", "http://127.0.0.1:45998"},
      {":45998", "[::]:45998", "http://127.0.0.1:45998"},
      {"localhost:45998", "127.0.0.1:45998", "http://localhost:45998"},
  };
  for (const Same& c : same) {
    o_.listen = c.asked;
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/serves", c.served));
    watched.clear();
    lines_.clear();
    ASSERT_EQ(RunInstall(), kExitOk) << c.asked;
    EXPECT_EQ(watched, std::vector<std::string>{c.dialled}) << c.asked;
    for (const std::string& note : Notes()) {
      EXPECT_EQ(note.find("is taken"), std::string::npos) << c.asked << ": " << note;
    }
  }
  o_.listen = "127.0.0.1:" + std::to_string(other.Port());

  // A runtime that never names its address is stopped, not watched on the asked port. The wait
  // is real time: shortened here.
  env_.servedWait = std::chrono::seconds(3);
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/serves", ""));
  watched.clear();
  lines_.clear();
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_TRUE(watched.empty());
  EXPECT_EQ(lines_.back(), "fail: the runtime did not say where it serves within 3s; its log: " +
                               o_.dataDir + "/logs/gateway.log");
  EXPECT_TRUE(other.Requests().empty());
}

}  // namespace
}  // namespace tarveloquin::cmd::console
