#include "cmd/console/existing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "platform/tcp.hpp"
#include "service/fake.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

class ExistingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "edge");
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    // Nothing answers on this address.
    o_.listen = "127.0.0.1:" + std::to_string(testing::FreePort());
    manager_ = std::make_shared<service::FakeManager>();
    env_.manager = manager_;
    SetUi(std::make_unique<testui::RecordingUi>(&lines_));
  }
  void TearDown() override { SetUi(std::make_unique<TextUi>()); }

  void PutRuntime() {
    fs::create_directories(o_.installDir);
    fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge", RuntimeProgram(o_),
                  fs::copy_options::overwrite_existing);
  }
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(p, text));
  }
  std::vector<std::string> Described(const Existing& e) {
    lines_.clear();
    Describe(e);
    return lines_;
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  std::shared_ptr<service::FakeManager> manager_;
  ExistingEnv env_;
  std::vector<std::string> lines_;
};

TEST_F(ExistingTest, NothingOrOnlyTheStateFile) {
  EXPECT_FALSE(FindExisting(o_, env_));

  // Only console.json left: an installation, without service, runtime or version.
  Write(fs::path(o_.dataDir) / "console.json", R"({"config": "/gone/project.json"})");
  auto e = FindExisting(o_, env_);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->service);
  EXPECT_FALSE(e->running);
  EXPECT_FALSE(e->runtimeFound);
  EXPECT_EQ(e->version, "");
  EXPECT_EQ(e->design, "gone");  // the folder of the recorded project file
  EXPECT_EQ(Described(*e), (std::vector<std::string>{"note: Design:        gone",
                                                     "note: Service:       not installed",
                                                     "note: Data:          " + o_.dataDir}));
  EXPECT_EQ(base::WriteJson(ToJson(*e)), R"({"design":"gone","runtime":")" + RuntimeProgram(o_) +
                                             R"(","dataDir":")" + o_.dataDir +
                                             R"(","service":false,"running":false})");
}

TEST_F(ExistingTest, TheServiceNamesTheDataDirectoryAndTheDesign) {
  PutRuntime();
  const fs::path other = root_ / "other-data";
  const fs::path project = root_ / "designs/line/project.json";
  Write(project, R"({"name": "Packing line", "devices": [{"id": "d1", "name": "Press"}]})");
  Write(other / "console.json", R"({"listen": "127.0.0.1:1"})");
  service::FakeState f;
  f.installed = true;
  f.running = false;
  f.program = RuntimeProgram(o_);
  f.args = {"run", "--service", "--data-dir", other.string(), "--config", project.string()};
  manager_->Set(f);
  auto e = FindExisting(o_, env_);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->dataDir, other.string());
  EXPECT_EQ(e->design, "Packing line");
  EXPECT_TRUE(e->service);
  EXPECT_FALSE(e->running);  // stopped, and nothing answers on the state's address
  EXPECT_EQ(e->version, "9.9.9");
  EXPECT_EQ(Described(*e),
            (std::vector<std::string>{"note: Design:        Packing line",
                                      "note: Service:       tarveloquin-gateway, stopped",
                                      "note: Runtime:       " + RuntimeProgram(o_) + " (9.9.9)",
                                      "note: Data:          " + other.string()}));

  // The service manager's word alone is not enough (systemd reports a service that ends at once
  // and restarts "active"): the runtime it started says where it serves and answers there. A
  // record of a runtime run by hand counts without the service.
  testui::EventPeer runtime(R"({"healthz": 200})");
  ASSERT_NE(runtime.Port(), 0);
  struct Case {
    bool serviceRuns;
    bool serving;      // a serving file names the peer
    bool fromService;  // the record says the service manager started it
    bool running;
  };
  const Case cases[] = {
      {true, false, true, false}, {true, true, true, true},  {false, true, true, false},
      {false, true, false, true}, {true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.serviceRuns << c.serving << c.fromService);
    f.running = c.serviceRuns;
    manager_->Set(f);
    fs::remove(other / service::kServingFile);
    if (c.serving) {
      testui::HoldServing(RuntimeProgram(o_), other.string(), runtime.Listen(), c.fromService);
    }
    EXPECT_EQ(FindExisting(o_, env_)->running, c.running);
  }
}

TEST_F(ExistingTest, AForegroundRuntimeAnswersAndTheVersionWord) {
  PutRuntime();
  testui::EventPeer peer(R"({"healthz": 200})");
  ASSERT_NE(peer.Port(), 0);
  o_.listen = peer.Listen();
  // Another program answering on the address is not this installation's runtime.
  auto e = FindExisting(o_, env_);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->running);
  // The runtime says where it serves: a foreground run, found on the address it named (not the
  // recorded one).
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, peer.Listen(), false);
  o_.listen = "127.0.0.1:1";
  e = FindExisting(o_, env_);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->running);
  EXPECT_FALSE(e->service);
  EXPECT_EQ(Described(*e)[0], "note: Service:       not installed");

  testui::EventPeer refusing(R"({"healthz": 503})");
  testui::HoldServing(RuntimeProgram(o_), o_.dataDir, refusing.Listen(), false);
  EXPECT_FALSE(FindExisting(o_, env_)->running);

  struct Case {
    std::string script;
    std::string version;
  };
  const Case cases[] = {
      {R"({"version": [{"output": "Veltrane 2.5.2 (linux/amd64, gcc 12)\n"}]})", "2.5.2"},
      {R"({"version": [{"output": "  Veltrane\t3.0.0-rc1\n"}]})", "3.0.0-rc1"},
      {R"({"version": [{"output": "Veltrane\n"}]})", ""},
      {R"({"version": [{"status": 2, "output": "Veltrane 2.5.2\n"}]})", ""},
  };
  for (const Case& c : cases) {
    fs::remove(root_ / "edge/calls.jsonl");
    Write(root_ / "edge/script.json", c.script);
    auto found = FindExisting(o_, env_);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, c.version) << c.script;
    if (c.version.empty()) {
      EXPECT_EQ(Described(*found)[1],
                "note: Runtime:       " + RuntimeProgram(o_) + " (version unknown)");
    }
  }
}

TEST_F(ExistingTest, TheInstalledDesignRecordNamesTheProjectWhenItExists) {
  PutRuntime();
  const fs::path project = root_ / "data/designs/mixer/project.json";
  Write(fs::path(o_.dataDir) / "current-design.json",
        base::WriteJson(base::Json{{"config", project.string()}}));
  EXPECT_EQ(InstalledDesignNote(o_.dataDir), "");  // the file is not there
  EXPECT_EQ(FindExisting(o_, env_)->design, "");
  Write(project, R"({"name": ""})");
  EXPECT_EQ(InstalledDesignNote(o_.dataDir), project.string());
  EXPECT_EQ(FindExisting(o_, env_)->design, "mixer");  // no name: the folder's

  ConsoleState st;
  st.designDir = "/x/fallback";
  st.config = project.string();
  Write(project, R"({"name": "Mixer", "devices": [{"id": "a", "name": "Pump"}, {"id": 3}, 7]})");
  InstalledDesignInfo info = InstalledDesign(st);
  EXPECT_EQ(info.name, "Mixer");
  EXPECT_EQ(info.devices, (std::map<std::string, std::string>{{"a", "Pump"}}));
  Write(project, "not json");
  EXPECT_EQ(InstalledDesign(st).name, "fallback");
}

TEST_F(ExistingTest, ConfirmWithoutATerminal) {
  // The test's standard input is not a terminal here (ctest gives it none).
  if (IsTerminal(stdin)) GTEST_SKIP() << "standard input is a terminal";
  Write(fs::path(o_.dataDir) / "console.json", "{}");
  o_.bundle = "/tmp/some/plant.zip";
  EXPECT_EQ(RunCommand([&] {
              auto status = ConfirmExisting("install", o_, env_);
              return status ? *status : 42;
            }),
            kExitFailure);
  EXPECT_EQ(lines_.front(), "banner: Veltrane Console " + std::string(base::kReleaseVersion));
  EXPECT_EQ(lines_[1], "step: Veltrane is already installed on this machine");
  EXPECT_EQ(lines_.back(),
            "fail: installing plant.zip would replace it. Run again with --yes to go ahead.");
  o_.bundle.clear();
  lines_.clear();
  (void)RunCommand([&] { return ConfirmExisting("install", o_, env_).value_or(42); });
  EXPECT_EQ(lines_.back(),
            "fail: installing the activation bundle would replace it. Run again with --yes to go "
            "ahead.");

  // An install that would be refused is refused before anybody is asked to replace anything.
  auto held = platform::TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(held);
  o_.listen = held->LocalAddress();
  o_.listenSet = true;
  env_.refuseInstall = [](const Options& o) { return RefusedBeforeInstall(o, InstallEnv{}); };
  lines_.clear();
  (void)RunCommand([&] { return ConfirmExisting("install", o_, env_).value_or(42); });
  EXPECT_TRUE(lines_.back().starts_with("fail: " + o_.listen + " is taken by another program"))
      << lines_.back();
  EXPECT_EQ(
      std::count_if(lines_.begin(), lines_.end(),
                    [](const std::string& l) { return l.find("--yes") != std::string::npos; }),
      0);

  lines_.clear();
  EXPECT_EQ(ConfirmExisting("console", o_, env_), std::nullopt);  // goes on without asking
  EXPECT_EQ(lines_.back(), "note: Data:          " + o_.dataDir);

  o_.yes = true;
  lines_.clear();
  EXPECT_EQ(ConfirmExisting("install", o_, env_), std::nullopt);
  EXPECT_TRUE(lines_.empty());
  o_.yes = false;
  fs::remove(fs::path(o_.dataDir) / "console.json");
  EXPECT_EQ(ConfirmExisting("install", o_, env_), std::nullopt);  // nothing installed
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tarveloquin::cmd::console
