// The window's page in a real browser: Debian's chromium, headless, driven by puppeteer-core
// (tests/console_page_peer/drive.js) against the window's server, whose install is scripted.
// Screenshots of each screen are kept in the build folder, test-results/console_page.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/files.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "cmd/console/window.hpp"
#include "cmd/console/window_job.hpp"
#include "platform/process.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace pagetest {

namespace fs = std::filesystem;

fs::path PeerDir() { return testing::SourceDir() / "tests/console_page_peer"; }
fs::path ShotDir() { return testing::BinaryDir() / "test-results/console_page"; }

std::string PageManifest() {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":"Plant seven","slug":"","flowVersion":4,"runtimeVersion":"2.0.0"})";
}

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::FindOnPath("node");
    if (node_.empty()) GTEST_SKIP() << "node is not installed (scripts/setup.sh)";
    if (testing::FindOnPath("chromium").empty()) {
      GTEST_SKIP() << "chromium is not installed (scripts/setup.sh)";
    }
    if (!fs::exists(PeerDir() / "node_modules/puppeteer-core")) {
      GTEST_SKIP() << "puppeteer-core is not installed in tests/console_page_peer "
                      "(scripts/setup.sh)";
    }
    fs::create_directories(ShotDir());
    fs::create_directories(root_ / "beside");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "edge");
    testui::ZipForInstall(root_ / "beside/plant.zip",
                          {{"manifest.json", PageManifest()}, {"project.json", "{}"}});
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.listen = std::string(kDefaultListen);
    // An installed runtime whose service runs and whose API does not answer its status: the
    // status card. Its runtime says where it serves and answers the health check there.
    fs::create_directories(root_ / "install");
    fs::copy_file(testing::BinaryDir() / "src/cmd/console/fake_edge",
                  root_ / "install/tarveloquin-edge");
    ASSERT_TRUE(base::WriteFileAtomic(
        root_ / "edge/script.json",
        R"({"service status": [{"status": 0, "output": "installed: true\nrunning: true"}]})"));
    fs::create_directories(root_ / "data");
    runtime_.emplace(R"({"healthz": 200, "events": [{"status": 503}]})");
    ASSERT_NE(runtime_->Port(), 0);
    ASSERT_TRUE(base::WriteFileAtomic(root_ / "data/console.json",
                                      R"({"listen":")" + runtime_->Listen() + R"("})"));
    testui::HoldServing(RuntimeProgram(o_), o_.dataDir, runtime_->Listen());

    env_.elevated = [] { return true; };
    env_.loadRuntime = []() -> base::Result<Payload> {
      Payload p;
      p.runtime = {.format = "tarveloquin-trial-runtime",
                   .version = "2.5.2",
                   .target = "linux/amd64",
                   .file = "tarveloquin-edge"};
      return p;
    };
    env_.findBundle = [this](std::string_view given) {
      return FindBundleIn(given, {(root_ / "beside").string()});
    };
    env_.existing = [](const Options&) { return std::optional<Existing>(); };
    // The install's steps, a moment apart so the progress screen shows them.
    env_.install = [](const Options&) {
      Step("This device");
      Note("Runtime:       2.5.2 for linux/amd64");
      Pause(300);
      Step("Installing the runtime");
      Note("/opt/tarveloquin/gateway/tarveloquin-edge");
      Pause(300);
      Step("Installing the service");
      Note("service installed and started");
      Pause(300);
      (void)CurrentUi().Finished("http://127.0.0.1:8787/");
    };
    env_.runElevated = [](const std::vector<std::string>&, std::function<void(int)>) {
      return base::Status();
    };
    env_.openBrowser = [](const std::string&) { return base::Status(); };
    env_.portal = "https://portal.test";
    env_.tempDir = root_ / "tmp";
  }
  void TearDown() override {
    release_ = true;
    server_.reset();
    SetUi(std::make_unique<TextUi>());
  }

  void Start() {
    server_ = std::make_unique<WindowServer>(o_, env_);
    ASSERT_TRUE(server_->Listen());
    SetUi(std::make_unique<WindowUi>(server_->Job()));
    ASSERT_TRUE(server_->Serve());
  }

  // `extra`: the upload's file, or the file the "lost" scenario writes once it is ready.
  std::vector<std::string> DriveArgs(const std::string& scenario, const std::string& extra = {}) {
    std::vector<std::string> argv = {node_, (PeerDir() / "drive.js").string(), server_->PageUrl(),
                                     scenario, ShotDir().string()};
    if (!extra.empty()) argv.push_back(extra);
    return argv;
  }
  // Runs one scenario; its output ends in "ok" when the page showed what it expects.
  testing::ProcessResult Drive(const std::string& scenario, const std::string& upload = {}) {
    testing::ProcessOptions options;
    options.timeout = std::chrono::milliseconds(180000);
    return testing::RunProcess(DriveArgs(scenario, upload), options);
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  std::string node_;
  Options o_;
  WindowEnv env_;
  std::atomic<bool> release_{false};
  std::optional<testui::EventPeer> runtime_;
  std::unique_ptr<WindowServer> server_;
};

TEST_F(PageTest, FoundBundleInstalledToTheDoneScreen) {
  Start();
  testing::ProcessResult r = Drive("found");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_EQ(server_->Job().State(), "done");
}

TEST_F(PageTest, FailedInstall) {
  env_.install = [](const Options&) {
    Step("This device");
    Pause(200);
    Step("Checking the design against this runtime");
    Note("error: device d1 has no address");
    Fail("the runtime refused the design; nothing was started");
  };
  Start();
  testing::ProcessResult r = Drive("failed");
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_EQ(server_->Job().State(), "failed");
}

TEST_F(PageTest, ExistingInstallationContinueAndExit) {
  env_.existing = [this](const Options&) {
    Existing e;
    e.design = "Plant seven";
    e.version = "9.9.9";
    e.runtime = (root_ / "install/tarveloquin-edge").string();
    e.dataDir = o_.dataDir;
    e.service = true;
    e.running = true;
    return std::optional<Existing>(e);
  };
  Start();
  testing::ProcessResult r = Drive("existing");
  EXPECT_EQ(r.out, "ok\n") << r.err;
  EXPECT_TRUE(server_->SaidBye());
  EXPECT_EQ(server_->Job().State(), "idle");
}

TEST_F(PageTest, UploadThroughTheFileChooser) {
  testui::ZipForInstall(root_ / "upload.zip",
                        {{"manifest.json", PageManifest()}, {"project.json", "{}"}});
  // Written by the install's task, read here after the browser (another process) saw it end.
  std::mutex mu;
  std::string installed;
  env_.install = [&mu, &installed, install = env_.install](const Options& o) {
    {
      std::lock_guard lock(mu);
      installed = fs::path(o.bundle).filename().string();
    }
    install(o);
  };
  Start();
  testing::ProcessResult r = Drive("upload", (root_ / "upload.zip").string());
  EXPECT_EQ(r.out, "ok\n") << r.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(installed, "upload.zip");
}

// The console ends while the page waits for events: the page says it lost contact.
TEST_F(PageTest, LostPoll) {
  env_.install = [this](const Options&) {
    Step("This device");
    while (!release_.load()) Pause(50);
  };
  Start();
  // In this test's own folder: copies of the test running side by side each wait for their own.
  const fs::path ready = root_ / "lost.ready";
  platform::StartOptions start;
  start.outputFile = (root_ / "drive.txt").string();
  auto drive = platform::StartProcess(DriveArgs("lost", ready.string()), start);
  ASSERT_TRUE(drive);
  ASSERT_TRUE(testing::WaitUntil([&ready] { return fs::exists(ready); },
                                 std::chrono::milliseconds(120000)));
  server_->Close();
  EXPECT_EQ(drive->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(120)), 0);
  EXPECT_EQ(*base::ReadFile(root_ / "drive.txt"), "ok\n");
}

}  // namespace pagetest
}  // namespace tarveloquin::cmd::console
