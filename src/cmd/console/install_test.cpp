// The install sequence against the stand-in runtime: what is run, written and refused.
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

// The machine's one service ran on another data folder: once this install removed its
// registration, a failure cannot start it again, and the put-back says so instead of starting the
// new registration, whose design it took back. (On this data folder the service is started again:
// TheRunningProgramMovesAsideAndComesBackWhenALaterStepFails.)
TEST_F(InstallTest, AServiceOfAnotherDataFolderRemovedByAFailedInstallIsSaidToBeStopped) {
  fs::create_directories(o_.installDir);
  ASSERT_TRUE(base::WriteFileAtomic(Target(), fakeBytes_, 0755));
  ZipForInstall(root_ / "bundle.zip",
                {{"manifest.json", ManifestFor("line")}, {"project.json", R"({"x":1})"}});
  const std::string theirs = (root_ / "their-data").string();
  env_.registered = [&] {
    return service::Installation{.exists = true,
                                 .program = Target(),
                                 .args = {"run", "--config", theirs + "/designs/line/project.json",
                                          "--data-dir", theirs, "--service"}};
  };
  Script(R"({"service install": [{"status": 1, "output": "no rights"}]})");
  EXPECT_EQ(RunInstall(), kExitFailure);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(lines_[lines_.size() - 2],
            "note: the previous runtime is back in place, but the gateway is stopped: the service "
            "of " +
                theirs +
                " was removed by this install. Install its design again with "
                "--data-dir " +
                theirs + " to run it");
  EXPECT_TRUE(lines_.back().starts_with("fail: service install: no rights")) << lines_.back();
  const auto calls = Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "service start"), 0);
  EXPECT_EQ(*base::ReadFile(Target()), fakeBytes_);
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
