// The application window's test fixture: its local server with the fake runtime, driven with
// curl, and the install run in this process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/helper.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/runtime.hpp"
#include "cmd/console/state.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "cmd/console/window.hpp"
#include "platform/process.hpp"
#include "service/fake.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console::testwindow {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string headers;
  std::string body;
};

// One request with curl; `args` after the URL's options.
inline Answer Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "60"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::RunProcess(argv);
  Answer a;
  std::string_view out = r.out;
  // Interim answers (100 Continue) come first.
  while (true) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    a.headers = std::string(out.substr(0, end));
    out.remove_prefix(end + 4);
    if (!a.headers.starts_with("HTTP/1.1 100")) break;
  }
  a.status = std::stoi(a.headers.substr(9, 3));
  a.body = std::string(out);
  return a;
}

inline std::string Manifest(const std::string& name) {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":")" +
         name + R"(","slug":"","flowVersion":4,"runtimeVersion":"2.0.0"})";
}

inline constexpr const char* kProject =
    R"({"format": "tarveloquin-gateway-project", "version": 1, "name": "Line"})";

inline std::string FakeEdge() {
  return (testing::BinaryDir() / "src/cmd/console/fake_edge").string();
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "beside");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "edge");
    o_.dataDir = (root_ / "data").string();
    o_.installDir = (root_ / "install").string();
    o_.listen = std::string(kDefaultListen);
    env_.clock = &clock_;
    env_.elevated = [] { return true; };
    env_.loadRuntime = []() -> base::Result<Payload> {
      Payload p;
      p.runtime = {.format = "tarveloquin-trial-runtime",
                   .version = "2.5.2",
                   .target = "linux/amd64",
                   .file = "tarveloquin-edge"};
      auto bytes = base::ReadFile(FakeEdge());
      if (!bytes) return base::Fail("fake_edge is not built");
      p.runtimeBytes = *bytes;
      return p;
    };
    env_.findBundle = [this](std::string_view given) {
      return FindBundleIn(given, {(root_ / "beside").string()});
    };
    env_.existing = [](const Options&) { return std::optional<Existing>(); };
    env_.install = [this](const Options& o) {
      InstallEnv ie;
      ie.loadRuntime = env_.loadRuntime;
      ie.findBundle = env_.findBundle;
      ie.clock = &instant_;
      ie.portal = "https://portal.test";
      // The fake service manager starts no runtime: one that answers at once stands in.
      ie.answers = [](const Client&) { return true; };
      ie.listening = [](std::string_view) { return false; };
      ie.checkListen = [](const Options&, std::string_view) { return base::Status(); };
      (void)Install(o, ie);
    };
    env_.runElevated = [](const std::vector<std::string>&, std::function<void(int)>) {
      return base::Status();
    };
    env_.openBrowser = [](const std::string&) { return base::Status(); };
    env_.portal = "https://portal.test";
    env_.tempDir = root_ / "tmp";
  }
  void TearDown() override {
    server_.reset();
    SetUi(std::make_unique<TextUi>());
  }

  void Start() {
    server_ = std::make_unique<WindowServer>(o_, env_);
    ASSERT_TRUE(server_->Listen());
    SetUi(std::make_unique<WindowUi>(server_->Job()));
    ASSERT_TRUE(server_->Serve());
  }
  std::string Host() const { return "127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Url(const std::string& rest) const { return server_->PageUrl() + rest; }

  // The job's events, read through the API.
  base::Json EventsAnswer(std::int64_t since = 0) {
    Answer a = Curl({Url("api/events?since=" + std::to_string(since))});
    auto j = base::ParseJson(a.body);
    return j ? *j : base::Json();
  }
  // Waits (real time) for the job to leave "running".
  bool WaitEnded() {
    return testing::WaitUntil([&] { return !server_->Job().Running(); }, std::chrono::seconds(60));
  }

  // Moves the clock once a wait sleeps on it, unless the wait has returned (`finished`).
  void Step(const std::atomic<bool>& finished, int seconds) {
    while (!finished.load()) {
      if (clock_.WaitForSleepers(1, std::chrono::milliseconds(20))) {
        clock_.Advance(std::chrono::seconds(seconds));
        return;
      }
    }
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  WindowEnv env_;
  base::FakeClock clock_;
  testui::InstantClock instant_;
  std::unique_ptr<WindowServer> server_;
};

// An installer folder under `root`: this program beside the fake runtime and its runtime.json.
inline fs::path InstallerKit(const fs::path& root) {
  const fs::path kit = root / "kit";
  fs::create_directories(kit);
  fs::copy_file(testing::BinaryDir() / "src/cmd/console/veltrane-console",
                kit / "veltrane-console");
  fs::copy_file(FakeEdge(), kit / "tarveloquin-edge");
  EXPECT_TRUE(base::WriteFileAtomic(
      kit / "runtime.json",
      R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","target":"linux/amd64",)"
      R"("file":"tarveloquin-edge"})"));
  return kit;
}

}  // namespace tarveloquin::cmd::console::testwindow
