#include "cmd/console/install.hpp"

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

using testui::InstantClock;
using testui::RecordingUi;

using testui::ZipForInstall;

std::string FakeEdgeProgram() {
  return (testing::BinaryDir() / "src/cmd/console/fake_edge").string();
}

constexpr const char* kProjectWithSignIns = R"({
  "format": "tarveloquin-gateway-project", "version": 1, "name": "Line",
  "destinations": [
    {"id": "d1", "name": "Broker A", "type": "console-test-signin", "enabled": true, "config": {}},
    {"id": "d2", "name": "Broker B", "type": "console-test-signin", "enabled": true, "config": {}},
    {"id": "d3", "name": "Broker C", "type": "console-test-signin", "enabled": true, "config": {}}
  ]})";

constexpr const char* kSecrets = R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                                 R"({"destination":"d1","field":"password","value":"s3cret"},)"
                                 R"({"destination":"d2","field":"password","value":""}]})";

std::string ManifestFor(const std::string& slug, const std::string& runtimeVersion = "2.0.0") {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":"Plant seven","slug":")" +
         slug + R"(","flowVersion":4,"runtimeVersion":")" + runtimeVersion + R"("})";
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "edge");
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.listen = std::string(kDefaultListen);
    o_.bundle = (root_ / "bundle.zip").string();
    auto bytes = base::ReadFile(FakeEdgeProgram());
    ASSERT_TRUE(bytes) << "fake_edge is not built";
    fakeBytes_ = *bytes;
    env_.loadRuntime = [this]() -> base::Result<Payload> {
      Payload p;
      p.runtime = {.format = "tarveloquin-trial-runtime",
                   .version = "2.5.2",
                   .target = "linux/amd64",
                   .file = "tarveloquin-edge"};
      p.runtimeBytes = runtimePath_.empty() ? fakeBytes_ : std::string();
      p.runtimePath = runtimePath_;
      return p;
    };
    env_.findBundle = [this](std::string_view given) {
      return FindBundleIn(given, {root_.Path().string()});
    };
    env_.clock = &clock_;
    env_.portal = "https://portal.test";
    // The fake service manager starts no runtime: one that answers at once stands in, unless a
    // test asks the listen address itself.
    env_.answers = [](const Client&) { return true; };
    // Nothing else listens where the tests install (8787 may well be taken on the test machine).
    env_.listening = [](std::string_view) { return false; };
    env_.checkListen = [](const Options&, std::string_view) { return base::Status(); };
    SetUi(std::make_unique<RecordingUi>(&lines_));
  }
  void TearDown() override { SetUi(std::make_unique<TextUi>()); }

  void Script(const std::string& json) {
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "edge/script.json", json));
  }
  // The runtime commands run so far, each without the data directory at its end, which is
  // checked here.
  std::vector<std::string> Calls(std::vector<std::string>* inputs = nullptr) {
    std::vector<std::string> out;
    auto text = base::ReadFile(root_ / "edge/calls.jsonl");
    if (!text) return out;
    for (std::size_t pos = 0; pos < text->size();) {
      auto nl = text->find('\n', pos);
      auto j = base::ParseJson(text->substr(pos, nl - pos));
      pos = nl + 1;
      if (!j) continue;
      std::vector<std::string> args = (*j)["args"].get<std::vector<std::string>>();
      std::string line;
      bool dataDirAtEnd =
          args.size() >= 2 && args[args.size() - 2] == "--data-dir" && args.back() == o_.dataDir;
      bool isRun = !args.empty() && args[0] == "run";
      if (!dataDirAtEnd && !isRun) ADD_FAILURE() << "no --data-dir at the end: " << j->dump();
      if (dataDirAtEnd && !isRun) args.resize(args.size() - 2);
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
      if (inputs != nullptr) inputs->push_back((*j)["input"].get<std::string>());
    }
    return out;
  }
  std::vector<std::string> Notes() const {
    std::vector<std::string> notes;
    for (const auto& l : lines_) {
      if (l.starts_with("note: ")) notes.push_back(l.substr(6));
    }
    return notes;
  }
  int RunInstall() {
    return RunCommand([&] { return Install(o_, env_); });
  }
  std::string Target() const { return (root_ / "install/tarveloquin-edge").string(); }
  std::string DesignDir() const { return (root_ / "data/designs/plant-7").string(); }
  // Where a new design is checked before it goes into its folder.
  std::string Staged(const std::string& folder) const {
    return o_.dataDir + "/designs/." + folder + ".checking/project.json";
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  InstallEnv env_;
  InstantClock clock_;
  std::string fakeBytes_;
  std::string runtimePath_;
  std::vector<std::string> lines_;
};

// The cases that wait on the service manager's clock, or on a real runtime's start, run the
// stand-in runtime dozens of times each: they stand in suites of their own, so ctest runs them
// apart and none of its tests (one per suite) comes near its time limit on a loaded machine.
class InstallWaitTest : public InstallTest {};
class InstallAnswerTest : public InstallTest {
 protected:
  // A bundle to install, its service asked on its listen address itself, where nothing answers.
  void BundleAskedOnASilentAddress() {
    ZipForInstall(root_ / "bundle.zip",
                  {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
    env_.answers = nullptr;
    o_.listen = "127.0.0.1:1";
    o_.listenSet = true;
  }
};
class InstallForegroundTest : public InstallTest {};

project::ProtocolDescription TestSignInDescription() {
  return {
      .name = "console-test-signin", .destinationSignIns = [](const project::Destination& d) {
        return std::vector<project::SignIn>{{d.id, "password", "password", d.name,
                                             "tcp://" + d.id + ":1883", d.id == "d1" ? "op" : ""}};
      }};
}

TEST_F(InstallTest, FreshInstallThenReinstallWithoutTheLinkFile) {
  auto described = project::ReplaceProtocolForTest(TestSignInDescription());
  ZipForInstall(root_ / "bundle.zip", {{"manifest.json", ManifestFor("")},
                                       {"project.json", kProjectWithSignIns},
                                       {"secrets.json", kSecrets},
                                       {"update.json", R"({"format":"tarveloquin-update"})"},
                                       {"docs/readme.txt", "read me"},
                                       {"extra/update.json", "nested link"},
                                       {"extra/secrets.json", "nested secrets"},
                                       {"extra/manifest.json", "nested manifest"},
                                       {"a/b/installed.json", "nested record"}});
  Script(R"({
    "validate": [{"status": 0, "output": "warning: tag t1 is never read\n0 errors, 1 warning\n"}],
    "secrets list": [{"status": 0, "output": "d1/password\nd2/password\n"}],
    "service status": [{"status": 0, "output": "installed: false\nrunning: false"},
                       {"status": 0, "output": "installed: false\nrunning: false"},
                       {"status": 0, "output": "installed: true\nrunning: true"}]})");
  // The service install ends with the web view, then the live view until Ctrl-C.
  env_.webView = [this](const Client& c) { lines_.push_back("web view: " + c.WebUrl()); };
  env_.liveView = [this](const Client& c, const base::Context& until) {
    lines_.push_back("live view: " + c.base + (until.Done() ? " (stopped)" : ""));
  };
  ASSERT_EQ(RunInstall(), kExitOk);
  env_.webView = nullptr;
  env_.liveView = nullptr;

  const std::string project = DesignDir() + "/project.json";
  std::vector<std::string> inputs;
  EXPECT_EQ(Calls(&inputs), (std::vector<std::string>{
                                "validate --config " + Staged("plant-7"),
                                "secrets import",
                                "secrets list",
                                "service status",
                                "service uninstall",
                                "service status",
                                "service install --config " + project + " --listen 127.0.0.1:8787",
                                "service start",
                                "service status",
                            }));
  ASSERT_EQ(inputs.size(), 9u);
  EXPECT_EQ(inputs[1], kSecrets);  // the credentials only on standard input
  EXPECT_EQ(inputs[0], "");

  const std::vector<std::string> notes = Notes();
  auto has = [&](const std::string& note) {
    return std::find(notes.begin(), notes.end(), note) != notes.end();
  };
  EXPECT_TRUE(has("Runtime:       2.5.2 for linux/amd64"));
  EXPECT_TRUE(has("Design:        Plant seven (flow version 4)"));
  EXPECT_TRUE(has("warning: tag t1 is never read"));
  EXPECT_TRUE(has("0 errors, 1 warning"));
  EXPECT_TRUE(has("Broker A: tcp://d1:1883 as \"op\", password stored"));
  EXPECT_TRUE(
      has("Broker B: tcp://d2:1883, no password in the design; the one already on this "
          "device is kept"));
  EXPECT_TRUE(
      has("Broker C: tcp://d3:1883 has no password. Enter it in the node on "
          "https://portal.test and install the new bundle."));
  EXPECT_TRUE(has("service installed and started"));
  ASSERT_GE(lines_.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(lines_.end() - 5, lines_.end()),
            (std::vector<std::string>{"finished: http://127.0.0.1:8787/", "step: Web view",
                                      "web view: http://127.0.0.1:8787/",
                                      "step: Live view (Ctrl-C leaves the gateway running)",
                                      "live view: http://127.0.0.1:8787"}));

  // The runtime, the design's files and the state.
  struct stat st {};
  ASSERT_EQ(::stat(Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*base::ReadFile(Target()), fakeBytes_);
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(DesignDir())) {
    written.push_back(e.path().filename().string());
  }
  std::ranges::sort(written);
  EXPECT_EQ(written, (std::vector<std::string>{"installed.json", "project.json", "readme.txt",
                                               "update.json"}));
  EXPECT_EQ(*base::ReadFile(DesignDir() + "/update.json"), R"({"format":"tarveloquin-update"})");
  EXPECT_EQ(*base::ReadFile(DesignDir() + "/installed.json"),
            R"({"designId":"plant-7","flowVersion":4})");
  ASSERT_EQ(::stat((DesignDir() + "/project.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(
      LoadState(o_),
      (ConsoleState{.config = project, .designDir = DesignDir(), .listen = "127.0.0.1:8787"}));

  // Again with a bundle without update.json, over a state in remote mode: the old link file
  // goes, the service is registered anew, and remote mode is recorded off.
  SaveState(o_, {.config = project,
                 .listen = "0.0.0.0:8443",
                 .remote = true,
                 .tlsCert = "/c.pem",
                 .tlsKey = "/k.pem",
                 .user = "ops"});
  fs::remove(root_ / "bundle.zip");
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("")}, {"project.json", kProjectWithSignIns}});
  fs::remove(root_ / "edge/calls.jsonl");
  Script(R"({"service status": [{"status": 0, "output": "installed: true\nrunning: true"},
                                {"status": 0, "output": "installed: true\nrunning: true"},
                                {"status": 0, "output": "installed: false\nrunning: false"},
                                {"status": 0, "output": "installed: true\nrunning: true"}],
             "secrets list": [{"status": 0, "output": "d1/password\n"}]})");
  ASSERT_EQ(RunInstall(), kExitOk);
  EXPECT_FALSE(fs::exists(DesignDir() + "/update.json"));
  const auto again = Calls();
  ASSERT_GE(again.size(), 4u);
  // The design is checked first; the runtime was there: stopped (and found stopped) before it was
  // replaced.
  EXPECT_EQ(again[0], "validate --config " + Staged("plant-7"));
  EXPECT_EQ(again[1], "service stop");
  EXPECT_EQ(again[2], "service status");
  EXPECT_EQ(
      LoadState(o_),
      (ConsoleState{.config = project, .designDir = DesignDir(), .listen = "127.0.0.1:8787"}));
}

// The console links the protocols' descriptions without their drivers: a destination's and a
// device's passwords are asked for as the gateway's own descriptions say, with no stand-in.
TEST_F(InstallTest, TheProtocolsOwnDescriptionsAskForDestinationAndDevicePasswords) {
  ASSERT_NE(project::FindProtocol("mqtt"), nullptr);
  ZipForInstall(
      root_ / "bundle.zip",
      {{"manifest.json", ManifestFor("line-2")},
       {"project.json", R"({
  "format": "tarveloquin-gateway-project", "version": 1, "name": "Line",
  "devices": [
    {"id": "plc-1", "name": "Press PLC", "protocol": "opcua-client", "enabled": true,
     "host": "10.0.0.5", "username": "reader"},
    {"id": "snmp-1", "name": "Switch", "protocol": "snmp", "enabled": true, "host": "10.0.0.9",
     "version": "3", "username": "ops", "securityLevel": "authNoPriv"}
  ],
  "destinations": [
    {"id": "mq-1", "name": "Plant broker", "type": "mqtt", "enabled": true,
     "config": {"brokerUrl": "mqtts://op:inline@broker.example:8883?token=x", "username": "op"}},
    {"id": "web-1", "name": "Historian", "type": "http", "enabled": true,
     "config": {"url": "https://historian.example/in", "auth": "bearer"}},
    {"id": "mq-2", "name": "Spare broker", "type": "mqtt", "enabled": true,
     "config": {"brokerUrl": "mqtt://spare.example:1883"}}
  ]})"},
       {"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                        R"({"destination":"mq-1","field":"password","value":"s3cret"}]})"}});
  Script(R"({
    "secrets list": [{"status": 0, "output": "mq-1/password\nweb-1/token\n"}],
    "service status": [{"status": 0, "output": "installed: false\nrunning: false"},
                       {"status": 0, "output": "installed: true\nrunning: true"}]})");
  ASSERT_EQ(RunInstall(), kExitOk);

  std::vector<std::string> credentials;
  bool inSection = false;
  for (const std::string& line : lines_) {
    if (line.starts_with("step: ")) inSection = line.find("Credentials") != std::string::npos;
    if (inSection && line.starts_with("note: ")) credentials.push_back(line.substr(6));
  }
  EXPECT_EQ(credentials,
            (std::vector<std::string>{
                "Historian: https://historian.example/in, no bearer token in the design; the one "
                "already on this device is kept",
                "Plant broker: mqtts://broker.example:8883 as \"op\", password stored",
                "Press PLC: opc.tcp://10.0.0.5:4840 as \"reader\" has no password. Enter it in "
                "the node on https://portal.test and install the new bundle.",
                "Switch: SNMP agent 10.0.0.9:161 as \"ops\" has no authentication pass phrase. "
                "Enter it in the node on https://portal.test and install the new bundle.",
            }));
}

TEST_F(InstallTest, ARefusingValidationLeavesTheServiceAlone) {
  ZipForInstall(root_ / "bundle.zip", {{"manifest.json", ManifestFor("line-1")},
                                       {"project.json", kProjectWithSignIns},
                                       {"secrets.json", kSecrets}});
  Script(R"({"validate": [{"status": 1, "output": "error: device plc: no host\n1 error\n"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"validate --config " + Staged("line-1")}));
  const auto notes = Notes();
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2], "error: device plc: no host");
  EXPECT_EQ(notes.back(), "1 error");
  EXPECT_EQ(lines_.back(), "fail: the runtime refused the design; nothing was started");
  EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
}

// A reinstall whose design the runtime refuses, or whose credentials file cannot be read, stops
// nothing: the running gateway keeps its program and its design, on disk too, so a restart runs
// what ran before.
TEST_F(InstallTest, ARefusedReinstallLeavesTheRunningGatewayAndItsDesign) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::pair<std::string, std::string>> extra;
    bool validated;
  };
  const Case cases[] = {
      {"refused design",
       R"({"validate": [{"status": 1, "output": "error: tag t1: no device d9\n1 error\n"}]})",
       {},
       true},
      {"credentials with a number for a value",
       "{}",
       {{"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                         R"({"destination":"d1","field":"password","value":5}]})"}},
       false},
  };
  const fs::path design = fs::path(o_.dataDir) / "designs/line";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "edge/calls.jsonl");
    fs::create_directories(o_.installDir);
    ASSERT_TRUE(base::WriteFileAtomic(Target(), fakeBytes_, 0755));
    fs::create_directories(design);
    ASSERT_TRUE(base::WriteFileAtomic(design / "project.json", "the running design"));
    ASSERT_TRUE(base::WriteFileAtomic(design / "installed.json", "its record"));
    std::vector<std::pair<std::string, std::string>> members = {
        {"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":2})"}};
    members.insert(members.end(), c.extra.begin(), c.extra.end());
    fs::remove(root_ / "bundle.zip");
    ZipForInstall(root_ / "bundle.zip", members);
    Script(c.script);
    lines_.clear();
    EXPECT_EQ(RunInstall(), kExitFailure);
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(lines_.back().starts_with("fail: ")) << lines_.back();
    const auto calls = Calls();
    EXPECT_EQ(calls, c.validated ? std::vector<std::string>{"validate --config " + Staged("line")}
                                 : std::vector<std::string>{});
    EXPECT_EQ(*base::ReadFile(design / "project.json"), "the running design");
    EXPECT_EQ(*base::ReadFile(design / "installed.json"), "its record");
    EXPECT_FALSE(fs::exists(Target() + ".old"));
    // Nothing of the check is left beside the design.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(design.parent_path())) {
      left.push_back(e.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{"line"});
    EXPECT_FALSE(fs::exists(o_.dataDir + "/console.json"));
  }
}

// A gateway run by hand on the data folder holds it on every address, and a folder that is not
// the gateway's to take is refused: both before anything is run, stopped or written.
TEST_F(InstallTest, AFolderHeldByHandOrNotTheGatewaysIsRefusedFirst) {
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  fs::create_directories(o_.dataDir);
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground" : "service");
    o_.foreground = foreground;
    platform::Process byHand = testui::HoldRunLock(o_.dataDir);
    lines_.clear();
    EXPECT_EQ(RunInstall(), kExitFailure);
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(lines_.back().starts_with(
        fmt::format("fail: the data folder {} is in use by a gateway run by hand (process {}",
                    o_.dataDir, byHand.Pid())))
        << lines_.back();
    EXPECT_EQ(Calls(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(o_.installDir));
    EXPECT_FALSE(fs::exists(o_.dataDir + "/designs"));
  }
  o_.foreground = false;
  // The system's temporary folder's kind, holding another user's file.
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared);
  ASSERT_TRUE(base::WriteFileAtomic(shared / "theirs.txt", "x"));
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  o_.dataDir = shared.string();
  lines_.clear();
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_EQ(lines_.back(), "fail: the data folder " + shared.string() +
                               " is shared by every user (mode 1777); nothing was installed. "
                               "Give the gateway a folder of its own with --data-dir");
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(o_.installDir));
}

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
TEST_F(InstallTest, TheRunningProgramMovesAsideAndComesBackWhenALaterStepFails) {
  fs::create_directories(o_.installDir);
  fs::copy_file("/bin/sleep", Target());
  ASSERT_TRUE(base::WriteFileAtomic(Target() + ".old", "left from an earlier install"));
  auto old = platform::StartProcess({Target(), "60"});
  ASSERT_TRUE(old) << old.error().Message();
  const fs::path design = fs::path(o_.dataDir) / "designs/line";
  fs::create_directories(design);
  ASSERT_TRUE(base::WriteFileAtomic(design / "project.json", "the running design"));
  ASSERT_TRUE(base::WriteFileAtomic(design / "update.json", "its link"));
  ASSERT_TRUE(base::WriteFileAtomic(design / "state.txt", "the runtime's own"));
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  Script(R"({"service install": [{"status": 1, "output": "no rights"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  // The put-back starts the service with the previous program, which here is no runtime, and
  // says so before the failure, the last line.
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_TRUE(lines_[lines_.size() - 2].starts_with(
      "note: the previous runtime and design are back in place, but the gateway is stopped: "
      "service start: "))
      << lines_[lines_.size() - 2];
  EXPECT_EQ(lines_.back(),
            "fail: service install: no rights.\n  Run "
            "this program as administrator (Windows) or with sudo (Linux). To try the "
            "gateway without a service, add --foreground.");
  // The new program was in place until the failure: it was asked to stop what it registered.
  const auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "service stop");
  EXPECT_EQ(*base::ReadFile(Target()), *base::ReadFile("/bin/sleep"));
  EXPECT_FALSE(fs::exists(Target() + ".old"));
  EXPECT_FALSE(fs::exists(Target() + ".new"));
  EXPECT_EQ(old->Wait(std::chrono::steady_clock::now()), std::nullopt);  // still running
  EXPECT_EQ(*base::ReadFile(design / "project.json"), "the running design");
  EXPECT_EQ(*base::ReadFile(design / "update.json"), "its link");
  EXPECT_EQ(*base::ReadFile(design / "state.txt"), "the runtime's own");
  EXPECT_FALSE(fs::exists(design / "installed.json"));
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(design.parent_path())) {
    beside.push_back(e.path().filename().string());
  }
  EXPECT_EQ(beside, std::vector<std::string>{"line"});
}

TEST_F(InstallTest, ARuntimeAlreadyInPlaceIsNeitherStoppedNorCopied) {
  fs::create_directories(o_.installDir);
  ASSERT_TRUE(base::WriteFileAtomic(Target(), fakeBytes_, 0755));
  runtimePath_ = (fs::path(o_.installDir) / "." / "tarveloquin-edge").string();
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  Script(R"({"service install": [{"status": 1, "output": "no rights"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "note: " + Target() + " (already in place)"),
            lines_.end());
  const auto calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "validate --config " + Staged("line"));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service stop"), 0);
  EXPECT_FALSE(fs::exists(Target() + ".old"));
}

TEST_F(InstallTest, BundlesRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> members;
    std::string failure;
  };
  const Case cases[] = {
      {"empty project",
       {{"manifest.json", ManifestFor("a")}, {"project.json", ""}},
       "the bundle carries no project.json"},
      {"newer runtime",
       {{"manifest.json", ManifestFor("a", "2.6.0")}, {"project.json", "{}"}},
       "this design needs runtime 2.6.0 and this program carries 2.5.2. Download the current "
       "installer from the website."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "bundle.zip");
    ZipForInstall(root_ / "bundle.zip", c.members);
    lines_.clear();
    EXPECT_EQ(RunInstall(), kExitFailure);
    EXPECT_EQ(lines_.back(), "fail: " + c.failure);
    EXPECT_FALSE(fs::exists(o_.installDir));
    EXPECT_FALSE(fs::exists(o_.dataDir));
  }
  // A folder name that is not one plain name stops before the design is written.
  const std::pair<const char*, const char*> folders[] = {{"..", "\"..\""},
                                                         {".", "\".\""},
                                                         {"a/b", "\"a/b\""},
                                                         {"a\\\\b", "\"a\\\\b\""},
                                                         {"../x", "\"../x\""}};
  for (const auto& [slug, quoted] : folders) {
    SCOPED_TRACE(slug);
    fs::remove_all(o_.installDir);
    fs::remove(root_ / "edge/calls.jsonl");
    fs::remove(root_ / "bundle.zip");
    ZipForInstall(root_ / "bundle.zip",
                  {{"manifest.json", ManifestFor(slug)}, {"project.json", "{}"}});
    EXPECT_EQ(RunInstall(), kExitFailure);
    EXPECT_EQ(lines_.back(), fmt::format("fail: the bundle names the design folder {}, which is "
                                         "not one plain name",
                                         quoted));
    EXPECT_FALSE(fs::exists(o_.dataDir));
    EXPECT_EQ(Calls(), std::vector<std::string>{});
  }
}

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

TEST(InstallHelpersTest, ListenArgumentsAndBundleNames) {
  struct Case {
    std::string listen;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"localhost:8787", {"--listen", "localhost:8787"}},
      {"[::1]:8787", {"--listen", "[::1]:8787"}},
      {"192.168.1.10:8787", {"--listen", "192.168.1.10:8787", "--lan"}},
      {"0.0.0.0:8787", {"--listen", "0.0.0.0:8787", "--lan"}},
      {":8787", {"--listen", ":8787", "--lan"}},
      {"nohost", {"--listen", "127.0.0.1:8787"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ServiceListenArgs(c.listen), c.args) << c.listen;
  Options o;
  o.listen = std::string(kDefaultListen);
  EXPECT_EQ(InstallListenArgs(o), (std::vector<std::string>{"--listen", "127.0.0.1:8787"}));
  o.listenSet = true;
  o.listen = "0.0.0.0:8787";
  EXPECT_EQ(InstallListenArgs(o).back(), "--lan");
  EXPECT_EQ(LanWebUrl({"--listen", "127.0.0.1:8787"}), "");
  EXPECT_TRUE(LanWebUrl(InstallListenArgs(o)).ends_with(":8787/"));

  EXPECT_EQ(BundleShown("/srv/bundles/plant.zip"), "/srv/bundles/plant.zip");
  testing::ScopedEnv tmp("TMPDIR", "/tmp");
  EXPECT_EQ(BundleShown("/tmp/upload-1/plant.zip"), "plant.zip");
}

TEST(InstallHelpersTest, EdgeTextAndFailure) {
  testing::TempDir dir;
  const std::string script = (dir / "edge.sh").string();
  ASSERT_TRUE(base::WriteFileAtomic(
      script, "#!/bin/sh\nprintf '  out %s\\n' \"$*\"; printf 'err\\n\\n' >&2; exit ${CODE:-0}\n",
      0755));
  EdgeResult ok = Edge(script, "/d", {"service", "status"});
  EXPECT_EQ(ok.text, "out service status --data-dir /d\nerr");
  EXPECT_FALSE(ok.error);
  testing::ScopedEnv code("CODE", "4");
  EdgeResult failed = Edge(script, "/d", {"x"});
  EXPECT_EQ(failed.error, failed.text);
  // An exit status above 128 is a status; only a signal that ended the program is named as one.
  const std::pair<const char*, std::string> ends[] = {
      {"exit 5", " ended with exit status 5"},
      {"exit 247", " ended with exit status 247"},
      {"kill -TERM $$", " ended by signal 15"},
  };
  for (const auto& [body, want] : ends) {
    ASSERT_TRUE(base::WriteFileAtomic(script, std::string("#!/bin/sh\n") + body + "\n", 0755));
    EXPECT_EQ(Edge(script, "/d", {}).error, script + want) << body;
  }
  EXPECT_EQ(Edge((dir / "missing").string(), "/d", {}).error,
            "start " + (dir / "missing").string() + ": No such file or directory");
}

TEST(InstallHelpersTest, InstalledNeedsTheProgramThenTheStateOrTheService) {
  testing::TempDir dir;
  testing::ScopedEnv fake("FAKE_EDGE_DIR", dir.Path().string());
  Options o;
  o.dataDir = (dir / "data").string();
  o.installDir = (dir / "install").string();
  EXPECT_FALSE(Installed(o));
  EXPECT_FALSE(fs::exists(dir / "calls.jsonl"));  // nothing was run
  fs::create_directories(o.installDir);
  fs::copy_file(FakeEdgeProgram(), RuntimeProgram(o));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "script.json",
                                    R"({"service status": [{"output": "installed: false"},
                                                           {"output": "installed: true"}]})"));
  EXPECT_FALSE(Installed(o));
  EXPECT_TRUE(Installed(o));
  fs::remove(dir / "script.json");
  SaveState(o, {.listen = "127.0.0.1:8787"});
  EXPECT_TRUE(Installed(o));
}

}  // namespace
}  // namespace tarveloquin::cmd::console
