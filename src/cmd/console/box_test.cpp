// The console's install against the real service manager: systemd as PID 1 of a box, the real
// runtime with the unit it writes itself. A reinstall the bundle refuses never takes the running
// gateway down nor changes the design it starts from.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/build_info.hpp"
#include "base/files.hpp"
#include "cmd/console/test_support.hpp"
#include "crypto/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "selfupdate/boot_note.hpp"
#include "selfupdate/update.hpp"
#include "support/systemd_box.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kUnit = "tarveloquin-gateway.service";

constexpr const char* kPlant =
    R"({"format":"tarveloquin-gateway-project","version":1,"id":"p1","name":"Plant"})";
// A device of a protocol no driver serves: the runtime's check refuses the design.
constexpr const char* kRefusedPlant =
    R"({"format":"tarveloquin-gateway-project","version":1,"id":"p1","name":"Plant",
  "devices":[{"id":"d1","name":"Press","protocol":"no-such-protocol","enabled":true}]})";

std::string Manifest() {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"d-1","slug":"plant",)"
         R"("designName":"Plant","flowVersion":1,"runtimeVersion":"1.0.0"})";
}

bool Healthy(int port) {
  platform::HttpClient client({.timeout = 2s});
  auto r =
      client.Do(base::Context::Background(),
                {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
  return r && r->status == 200;
}

class InstallBoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    box_.emplace(dir_ / "box", std::vector<std::string>{dir_.Path().string()});
    bool skipped = false;
    const std::string why = box_->Start(&skipped);
    if (skipped) GTEST_SKIP() << "no systemd box on this machine: " << why;
    ASSERT_EQ(why, "");
    // The installer folder a user unpacks: the console, runtime.json and the runtime beside it.
    const fs::path build = testing::BinaryDir();
    fs::create_directories(kit());
    fs::copy_file(build / "src/cmd/console/veltrane-console", kit() / "veltrane-console");
    fs::permissions(kit() / "veltrane-console", fs::perms(0755));
    fs::create_symlink(build / "src/cmd/gateway/tarveloquin-gateway", kit() / "tarveloquin-edge");
    ASSERT_TRUE(base::WriteFileAtomic(
        kit() / "runtime.json", R"({"format":"tarveloquin-trial-runtime","version":")" +
                                    std::string(base::kReleaseVersion) +
                                    R"(","target":"linux/amd64","file":"tarveloquin-edge"})"));
    port_ = testing::FreePort();
    ASSERT_NE(port_, 0);
  }

  fs::path kit() const { return dir_ / "kit"; }
  std::string data() const { return (dir_ / "data").string(); }
  fs::path design() const { return dir_ / "data/designs/plant/project.json"; }

  struct Ran {
    int status = -1;
    std::string output;
  };
  // The console's install of `bundle` in the box, as a user runs it from the installer folder (or
  // `console`, the one installed beside the runtime). An install that succeeds ends in its live
  // view; it is left with Ctrl-C (the gateway runs on).
  Ran Install(const fs::path& bundle, fs::path console = {}) {
    if (console.empty()) console = kit() / "veltrane-console";
    const fs::path log = dir_ / ("console-" + std::to_string(runs_++) + ".log");
    platform::StartOptions start;
    start.outputFile = log.string();
    auto running = platform::StartProcess(
        box_->Inside({console.string(), "install", "--text", "--yes", "--no-browser", "--bundle",
                      bundle.string(), "--data-dir", data(), "--install-dir",
                      (dir_ / "install").string(), "--listen",
                      "127.0.0.1:" + std::to_string(port_)}),
        start);
    EXPECT_TRUE(running) << running.error().Message();
    if (!running) return {};
    auto text = [&] { return base::ReadFile(log).value_or(""); };
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 240s;
    while (!status && std::chrono::steady_clock::now() < deadline) {
      status = running->Wait(std::chrono::steady_clock::now() + 200ms);
      if (!status &&
          text().find("Live view (Ctrl-C leaves the gateway running)") != std::string::npos) {
        running->Signal(SIGINT);
        status = running->Wait(std::chrono::steady_clock::now() + 30s);
        if (status) status = 0;  // left as a user leaves it
      }
    }
    if (!status) {
      running->Signal(SIGKILL);
      running->Wait();
    }
    return {status.value_or(-1), text()};
  }

  testing::TempDir dir_;
  std::optional<testing::SystemdBox> box_;
  int port_ = 0;
  int runs_ = 0;
};

// Installed and serving under systemd, the gateway survives every reinstall the bundle refuses:
// it keeps serving from the same process, its design on disk is the one it runs, and a restart
// of the service, and of the whole machine, brings it up again.
TEST_F(InstallBoxTest, ARefusedReinstallLeavesTheGatewayServing) {
  ZipForInstall(dir_ / "plant.zip", {{"manifest.json", Manifest()}, {"project.json", kPlant}});
  const Ran first = Install(dir_ / "plant.zip");
  ASSERT_EQ(first.status, 0) << first.output;
  ASSERT_NE(first.output.find("running. Run veltrane-console again"), std::string::npos)
      << first.output;
  ASSERT_TRUE(Healthy(port_)) << first.output;
  ASSERT_EQ(box_->UnitProperty(kUnit, "ActiveState"), "active");
  const std::string servingPid = box_->UnitProperty(kUnit, "MainPID");
  const std::string installed = base::ReadFile(design()).value_or("");
  ASSERT_EQ(installed, kPlant);

  struct Case {
    std::string what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string shown;
    bool installed = false;  // run from the install folder, as if the installer was unpacked there
  };
  const Case cases[] = {
      {"a design the runtime refuses",
       {{"manifest.json", Manifest()}, {"project.json", kRefusedPlant}},
       "the runtime refused the design; nothing was started"},
      {"credentials whose value is a number",
       {{"manifest.json", Manifest()},
        {"project.json", kPlant},
        {"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                         R"({"destination":"dst-1","field":"password","value":42}]})"}},
       "✗ "},
      {"credentials that are not JSON",
       {{"manifest.json", Manifest()}, {"project.json", kPlant}, {"secrets.json", "{\"format\":"}},
       "✗ "},
      // The runtime is already in place there and is not stopped to be replaced: the refused
      // design must still never reach the folder the service starts from.
      {"a design the runtime refuses, from the install folder",
       {{"manifest.json", Manifest()}, {"project.json", kRefusedPlant}},
       "the runtime refused the design; nothing was started",
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path bundle = dir_ / ("refused-" + std::to_string(n++) + ".zip");
    ZipForInstall(bundle, c.members);
    if (c.installed) {
      fs::copy_file(kit() / "runtime.json", dir_ / "install/runtime.json",
                    fs::copy_options::overwrite_existing);
    }
    const Ran refused =
        Install(bundle, c.installed ? dir_ / "install/veltrane-console" : fs::path());
    EXPECT_EQ(refused.status, 1) << refused.output;
    EXPECT_NE(refused.output.find(c.shown), std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Installing the runtime"), std::string::npos) << refused.output;
    // Never stopped: the same process serves, and the design it would start from is its own.
    EXPECT_TRUE(Healthy(port_)) << refused.output;
    EXPECT_EQ(box_->UnitProperty(kUnit, "ActiveState"), "active");
    EXPECT_EQ(box_->UnitProperty(kUnit, "MainPID"), servingPid);
    EXPECT_EQ(base::ReadFile(design()).value_or(""), installed);
    EXPECT_FALSE(fs::exists(dir_ / "install/tarveloquin-edge.old"));
  }

  // The service starts again from what is on disk.
  const auto restarted = box_->Run({"systemctl", "restart", kUnit});
  ASSERT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(box_->UnitProperty(kUnit, "MainPID"), servingPid);
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(port_); }, 90s))
      << box_->Run({"journalctl", "-u", kUnit, "--no-pager"}).out;

  // So does the machine: the unit is enabled, and its boot starts it.
  box_->Stop();
  EXPECT_FALSE(Healthy(port_));
  bool skipped = false;
  ASSERT_EQ(box_->Start(&skipped), "");
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(port_); }, 90s))
      << box_->Run({"journalctl", "-u", kUnit, "--no-pager"}).out;
  EXPECT_EQ(box_->UnitProperty(kUnit, "ActiveState"), "active");
}

std::uint64_t Inode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A new build on trial under systemd: its applier died after the build came up, so the next start
// of the service is its trial. An operator's (or the service manager's) plain restart at any point
// of that start, ten times over, never reverts it: the build stays under the program's name after
// every restart and confirms itself once it runs steadily. Seeded (TV_TEST_SEED replays a seed).
class UpdateBoxTest : public InstallBoxTest {};

// Restarts under a second after the one before end a start in its pre-start step or before its
// program has taken SIGTERM over (seeds 3153713341 and 2301865034 did both).
TEST_F(UpdateBoxTest, RestartsDuringATrialStartKeepTheHealthyBuild) {
  ZipForInstall(dir_ / "plant.zip", {{"manifest.json", Manifest()}, {"project.json", kPlant}});
  const Ran installed = Install(dir_ / "plant.zip");
  ASSERT_EQ(installed.status, 0) << installed.output;
  ASSERT_TRUE(Healthy(port_)) << installed.output;
  ASSERT_EQ(box_->Run({"systemctl", "stop", kUnit}).status, 0);

  // What an update from 2.5.1 to this build leaves when its applier dies once the new build came
  // up: the build before (a program that runs this build) kept as ".prev" and as the updater's
  // copy, this build under the program's name, its boot note, and the pending note.
  const fs::path exe = dir_ / "install/tarveloquin-edge";
  const fs::path newFile = dir_ / "install/edge-update-2.5.2.new";
  const fs::path runtime = testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway";
  fs::rename(exe, newFile);
  ASSERT_TRUE(
      base::WriteFileAtomic(exe, "#!/bin/sh\nexec '" + runtime.string() + "' \"$@\"\n", 0755));
  const std::string build = base::ReadFile(newFile).value_or("");
  ASSERT_FALSE(build.empty());
  const auto digest = [](std::string_view bytes) {
    std::string hex;
    for (unsigned char c : crypto::Sha256(bytes)) hex += fmt::format("{:02x}", c);
    return hex;
  };
  const std::string sha = digest(build);
  bundle::UpdateFile offer;
  offer.update.version = std::string(base::kReleaseVersion);
  offer.update.sha256 = sha;
  offer.update.size = static_cast<std::int64_t>(build.size());
  ASSERT_TRUE(selfupdate::Prepare(exe, newFile, data(), "2.5.1", offer));
  fs::rename(exe, exe.string() + ".prev");
  fs::rename(newFile, exe);
  selfupdate::WriteBootNote(data(), base::kReleaseVersion, base::SystemClock());
  const std::uint64_t newBuild = Inode(exe);

  std::uint64_t seed = std::random_device{}();
  if (const char* given = std::getenv("TV_TEST_SEED")) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  ASSERT_EQ(box_->Run({"systemctl", "start", "--no-block", kUnit}).status, 0);
  std::string lastPid = "0";
  std::string points;  // where each restart came, for the failure's message
  for (int n = 1; n <= 10; ++n) {
    SCOPED_TRACE(fmt::format("restart {}", n));
    // A point of the start: in its pre-start step (right after the restart before), before the
    // build serves, or in its steady wait.
    std::string point;
    if (n > 1 && rng() % 4 == 0) {
      const auto after = std::chrono::milliseconds(rng() % 1000);
      point = fmt::format("{} ms after the restart before", after.count());
      std::this_thread::sleep_for(after);
    } else {
      std::string pid;
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            pid = box_->UnitProperty(kUnit, "MainPID");
            return pid != "0" && pid != lastPid;
          },
          90s))
          << box_->Run({"journalctl", "-u", kUnit, "--no-pager", "-n", "40"}).out;
      lastPid = pid;
      const auto after = std::chrono::milliseconds(rng() % 8000);
      point = fmt::format("{} ms after its main process started", after.count());
      std::this_thread::sleep_for(after);
    }
    points += fmt::format("restart {}: {}\n", n, point);
    ASSERT_EQ(box_->Run({"systemctl", "restart", "--no-block", kUnit}).status, 0);
    // The build before comes back only through a start's pre-start step: were it put back, the
    // restart that ended that start is among those above.
    ASSERT_EQ(Inode(exe), newBuild)
        << base::ReadFile(dir_ / "data" / selfupdate::kResultFile).value_or("no result") << "\n"
        << points
        << box_->Run({"journalctl", "--no-pager", "-n", "120", "-o", "short-monotonic"}).out;
  }
  // Left alone, the start runs steadily and the build confirms itself.
  std::optional<selfupdate::Result> result;
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        result = selfupdate::ReadResult(data());
        return result.has_value();
      },
      120s))
      << box_->Run({"journalctl", "-u", kUnit, "--no-pager", "-n", "60"}).out;
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error;
  EXPECT_EQ(result->to, base::kReleaseVersion);
  EXPECT_EQ(Inode(exe), newBuild);
  EXPECT_EQ(digest(base::ReadFile(exe).value_or("")), sha);
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(port_); }, 90s));
}

}  // namespace
}  // namespace tarveloquin::cmd::console
