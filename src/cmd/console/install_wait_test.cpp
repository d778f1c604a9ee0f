// The install's waits on the service manager and on the gateway answering where it serves.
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

TEST_F(InstallWaitTest, AlreadyStartedAndBothWaitsGiveUpOnTheClock) {
  // An installed runtime that keeps reporting running after the stop, then a service that
  // never reports running after the start (which answers "already").
  fs::create_directories(o_.installDir);
  ASSERT_TRUE(base::WriteFileAtomic(Target(), fakeBytes_, 0755));
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  std::string statuses = "[";
  for (int i = 0; i < 31; i++) statuses += R"({"output": "installed: true\nrunning: true"},)";
  statuses += R"({"output": "installed: false\nrunning: false"}])";
  Script(R"({"service start": [{"status": 1, "output": "service already running"}],
             "service status": )" +
         statuses + "}");
  EXPECT_EQ(RunInstall(), kExitFailure);
  // The previous runtime is put back and started (the service answers "already"), and that is
  // said before the failure, the last line.
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2],
            "note: the previous runtime and design are back in place and the gateway was started "
            "again");
  EXPECT_EQ(lines_.back(),
            "fail: the service did not report running:\n  installed: false\n"
            "  running: false\n  Its log: " +
                o_.dataDir + "/logs/gateway.log");
  EXPECT_EQ(clock_.Elapsed(), 60);  // 30 s after the stop, 30 s after the start
  const auto calls = Calls();
  // Asked at 0 s to 29 s in each wait: the stop's wait, the check before the registration, the
  // uninstall's wait, the start's wait, the last look for the failure and the put-back's stop.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service status"), 30 + 1 + 1 + 30 + 1 + 1);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "validate --config " + Staged("line"));
  EXPECT_EQ(calls[1], "service stop");
  EXPECT_EQ(calls.back(), "service start");
  EXPECT_NE(std::find(Notes().begin(), Notes().end(), "service installed and started"),
            Notes().end());
  EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
}

// The running program is moved aside, not overwritten, and keeps running; a step after the stop
// that fails (here the service's registration) puts the previous program and design back and
// starts the service again.

TEST_F(InstallAnswerTest, TheServiceCountsAsRunningOnceItAnswers) {
  BundleAskedOnASilentAddress();
  // Running for a moment, as systemd reports a Type=exec service whose program has started.
  Script(R"({"service status": [{"output": "installed: false\nrunning: false"},
                                {"output": "installed: false\nrunning: false"},
                                {"output": "installed: true\nrunning: true"},
                                {"output": "installed: true\nrunning: false"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_EQ(lines_.back(),
            "fail: the gateway stopped before it answered on http://127.0.0.1:1:\n"
            "  installed: true\n  running: false\n  Its log: " +
                o_.dataDir + "/logs/gateway.log");
  EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
  EXPECT_LT(clock_.Elapsed(), 5);

  // An address given without a host answers on loopback: recorded as given.
  testing::HttpPeer gateway;
  o_.listen = ":" + std::to_string(gateway.Port());
  fs::remove(root_ / "edge/calls.jsonl");
  Script(R"({"service status": [{"output": "installed: false\nrunning: false"},
                                {"output": "installed: false\nrunning: false"},
                                {"output": "installed: true\nrunning: true"}]})");
  lines_.clear();
  ASSERT_EQ(RunInstall(), kExitOk);
  EXPECT_EQ(LoadState(o_).listen, o_.listen);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "finished: http://127.0.0.1:" + std::to_string(gateway.Port()) + "/"),
            lines_.end());
  EXPECT_GE(gateway.Requests().size(), 1u);

  // No port: refused before anything is written or run.
  fs::remove_all(o_.dataDir);
  fs::remove_all(o_.installDir);
  fs::remove(root_ / "edge/calls.jsonl");
  o_.listen = "127.0.0.1:";
  lines_.clear();
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_EQ(lines_.back(),
            "fail: the --listen address \"127.0.0.1:\" is not a host and a port; give one such "
            "as 127.0.0.1:8787");
  EXPECT_FALSE(fs::exists(o_.dataDir));
  EXPECT_FALSE(fs::exists(o_.installDir));
  EXPECT_EQ(Calls(), std::vector<std::string>{});
}

// Running all along but never answering: given up at the limit, with nothing recorded. (A case
// of its own: the wait runs the stand-in service manager once a second of its clock.)

TEST_F(InstallAnswerTest, AServiceThatNeverAnswersIsGivenUpAtTheLimit) {
  BundleAskedOnASilentAddress();
  Script(R"({"service status": [{"output": "installed: false\nrunning: false"},
                                {"output": "installed: false\nrunning: false"},
                                {"output": "installed: true\nrunning: true"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_.back().starts_with("fail: the gateway does not answer on http://127.0.0.1:1:"))
      << lines_.back();
  EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
}

// Another real gateway holds the address. A service install says so before anything is written
// or run. One that gets past that check (the address taken meanwhile) and whose service reports
// running (as systemd reports one that ends at once and is restarted) never takes the other
// gateway's answers for its own: it fails with the same words and records nothing.

TEST_F(InstallWaitTest, AnotherGatewayOnTheAddressIsNeverTakenForThisOne) {
  testui::OtherGateway other;
  ASSERT_FALSE(other.Listen().empty()) << other.Log();
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  env_.answers = nullptr;      // GET /healthz
  env_.listening = nullptr;    // a real connection
  env_.checkListen = nullptr;  // a real trial listen
  bool finished = false;
  env_.shortcuts = [&](const Options&) -> base::Result<std::string> {
    finished = true;
    return std::string();
  };
  o_.listen = other.Listen();
  o_.listenSet = true;
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_TRUE(lines_.back().starts_with(
      "fail: " + other.Listen() +
      " is taken by another program; nothing was installed. Stop it, or give another address "
      "with --listen (such as 127.0.0.1:"))
      << lines_.back();
  EXPECT_FALSE(fs::exists(o_.installDir));
  EXPECT_FALSE(fs::exists(o_.dataDir));
  EXPECT_EQ(Calls(), std::vector<std::string>{});

  env_.checkListen = [](const Options&, std::string_view) { return base::Status(); };
  ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/start-silent", ""));
  Script(R"({"service status": [{"output": "installed: false\nrunning: false"},
                                {"output": "installed: false\nrunning: false"},
                                {"output": "installed: true\nrunning: true"}]})");
  lines_.clear();
  EXPECT_EQ(RunInstall(), kExitFailure);
  ASSERT_FALSE(lines_.empty());
  EXPECT_TRUE(lines_.back().starts_with(
      "fail: " + other.Listen() +
      " is taken by another program, which answers there: the gateway cannot listen on it."))
      << lines_.back();
  EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
  EXPECT_FALSE(finished);
  for (const std::string& line : lines_) EXPECT_FALSE(line.starts_with("finished:")) << line;
}

// This installation's service runs on one port, and a reinstall is asked onto a port another
// program holds: refused before anything is stopped, replaced, written or registered, and the
// running gateway keeps running where it was.

TEST_F(InstallWaitTest, AReinstallOntoATakenPortStopsNothing) {
  fs::create_directories(o_.installDir);
  fs::copy_file(FakeEdgeProgram(), Target());
  const std::string ours = "127.0.0.1:" + std::to_string(testing::FreePort());
  testui::HoldServing(Target(), o_.dataDir, ours);
  SaveState(o_, {.config = "/d/project.json", .listen = ours});
  const std::string stateBefore = base::ReadFile(o_.dataDir + "/console.json").value_or("");
  auto held = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  env_.checkListen = nullptr;
  const std::string cases[] = {held->LocalAddress(), "192.0.2.9:27084"};
  for (const std::string& asked : cases) {
    SCOPED_TRACE(asked);
    lines_.clear();
    o_.listen = asked;
    o_.listenSet = true;
    EXPECT_EQ(RunInstall(), kExitFailure);
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(lines_.back().starts_with("fail: " + asked)) << lines_.back();
    EXPECT_NE(lines_.back().find("; nothing was installed."), std::string::npos) << lines_.back();
    for (const std::string& line : lines_) EXPECT_NE(line, "step: This device");
    EXPECT_EQ(Calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(o_.dataDir + "/designs"));
    EXPECT_FALSE(fs::exists(Target() + ".old"));
    EXPECT_EQ(base::ReadFile(o_.dataDir + "/console.json").value_or(""), stateBefore);
    auto still = service::LiveServing(o_.dataDir, Target());
    ASSERT_TRUE(still);
    EXPECT_EQ(still->address, ours);
  }
}

// A foreground runtime whose port is taken moves to another and says where it serves: the
// console watches that one, never the program on the taken port.

}  // namespace
}  // namespace tarveloquin::cmd::console
