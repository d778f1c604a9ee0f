// The install tests' fixture: a data and an install folder in a temporary directory, the
// stand-in runtime (fake_edge) and its record of the commands it was given, and a Ui that records
// what the install shows.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "project/catalogue.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console::installtest {

using testui::InstantClock;
using testui::RecordingUi;

using testui::ZipForInstall;

inline std::string FakeEdgeProgram() {
  return (testing::BinaryDir() / "src/cmd/console/fake_edge").string();
}

inline constexpr const char* kProjectWithSignIns = R"({
  "format": "tarveloquin-gateway-project", "version": 1, "name": "Line",
  "destinations": [
    {"id": "d1", "name": "Broker A", "type": "console-test-signin", "enabled": true, "config": {}},
    {"id": "d2", "name": "Broker B", "type": "console-test-signin", "enabled": true, "config": {}},
    {"id": "d3", "name": "Broker C", "type": "console-test-signin", "enabled": true, "config": {}}
  ]})";

inline constexpr const char* kSecrets =
    R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
    R"({"destination":"d1","field":"password","value":"s3cret"},)"
    R"({"destination":"d2","field":"password","value":""}]})";

inline std::string ManifestFor(const std::string& slug,
                               const std::string& runtimeVersion = "2.0.0") {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":"Plant seven","slug":")" +
         slug + R"(","flowVersion":4,"runtimeVersion":")" + runtimeVersion + R"("})";
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root_ / "edge");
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
    // No service on this machine unless a test registers one.
    env_.registered = [] { return service::Installation{}; };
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

inline project::ProtocolDescription TestSignInDescription() {
  return {
      .name = "console-test-signin", .destinationSignIns = [](const project::Destination& d) {
        return std::vector<project::SignIn>{{d.id, "password", "password", d.name,
                                             "tcp://" + d.id + ":1883", d.id == "d1" ? "op" : ""}};
      }};
}

}  // namespace tarveloquin::cmd::console::installtest
