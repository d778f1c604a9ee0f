// The console's install in the foreground with the real runtime, from an installer folder made by
// the installer script.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"
#include "support/http_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;

void ZipBundleForRuntime(const fs::path& out,
                         const std::vector<std::pair<std::string, std::string>>& members) {
  testing::TempDir stage;
  std::vector<std::string> args = {"zip", "-q", "-X", "-j", out.string()};
  for (const auto& [name, content] : members) {
    ASSERT_TRUE(base::WriteFileAtomic(stage / name, content));
    args.push_back((stage / name).string());
  }
  auto r = testing::RunProcess(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

bool Healthy(int port) {
  platform::HttpClient client({.timeout = std::chrono::seconds(2)});
  auto r =
      client.Do(base::Context::Background(),
                {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
  return r && r->status == 200;
}

TEST(ForegroundInstallTest, TheRealRuntimeRunsUntilCtrlC) {
  const fs::path build = testing::BinaryDir();
  testing::TempDir dir;
  auto made = testing::RunProcess(
      {(testing::SourceDir() / "scripts/make_installer.sh").string(), "--version", "2.5.2",
       "--target", "linux/amd64", (build / "src/cmd/console/veltrane-console").string(),
       (build / "src/cmd/gateway/tarveloquin-gateway").string(), (dir / "out").string()},
      // Zipping the sanitizer build of the runtime takes a while on a loaded machine.
      {.timeout = std::chrono::minutes(5)});
  ASSERT_EQ(made.status, 0) << made.err;
  const fs::path folder = dir / "out/veltrane-console-2.5.2-linux-amd64";
  ASSERT_TRUE(fs::exists(folder / "tarveloquin-edge"));

  ZipBundleForRuntime(
      dir / "plant.zip",
      {{"manifest.json",
        R"({"format":"tarveloquin-activation","version":2,"designId":"d-1","slug":"plant",)"
        R"("designName":"Plant","flowVersion":2})"},
       {"project.json",
        R"({"format":"tarveloquin-gateway-project","version":1,"id":"p1","name":"Plant"})"},
       {"secrets.json", R"({"format":"tarveloquin-secrets","version":1,"secrets":[)"
                        R"({"destination":"dst-1","field":"password","value":"pw-123"}]})"}});

  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  const std::string dataDir = (dir / "data").string();
  platform::StartOptions start;
  start.outputFile = (dir / "console.log").string();
  start.ownGroup = true;
  auto console = platform::StartProcess(
      {(folder / "veltrane-console").string(), "install", "--foreground", "--text", "--bundle",
       (dir / "plant.zip").string(), "--data-dir", dataDir, "--install-dir",
       (dir / "install").string(), "--listen", "127.0.0.1:" + std::to_string(port)},
      start);
  ASSERT_TRUE(console) << console.error().Message();
  const bool up = testing::WaitUntil([&] { return Healthy(port); }, std::chrono::seconds(90));
  auto log = [&] { return base::ReadFile(dir / "console.log").value_or(""); };
  ASSERT_TRUE(up) << log();

  EXPECT_TRUE(fs::exists(dataDir + "/designs/plant/project.json"));
  EXPECT_TRUE(fs::exists(dataDir + "/designs/plant/installed.json"));
  auto listed = testing::RunProcess(
      {(dir / "install/tarveloquin-edge").string(), "secrets", "list", "--data-dir", dataDir});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("dst-1/password"), std::string::npos) << listed.out;

  // Ctrl-C at the terminal reaches the console; it stops the runtime within 5 s.
  const auto sent = std::chrono::steady_clock::now();
  console->Signal(SIGINT);
  auto status = console->Wait(sent + std::chrono::seconds(15));
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(*status, 0) << log();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(6)) << log();
  EXPECT_FALSE(Healthy(port));
  EXPECT_FALSE(fs::exists(dataDir + "/console.json"));  // no service, no state

  // Again with the port taken by another program: the runtime moves to a free port, and the
  // console watches that one and never asks the other program.
  testing::HttpPeer other;
  start.outputFile = (dir / "taken.log").string();
  auto again = platform::StartProcess(
      {(folder / "veltrane-console").string(), "install", "--foreground", "--text", "--bundle",
       (dir / "plant.zip").string(), "--data-dir", dataDir, "--install-dir",
       (dir / "install").string(), "--listen", "127.0.0.1:" + std::to_string(other.Port())},
      start);
  ASSERT_TRUE(again) << again.error().Message();
  auto taken = [&] { return base::ReadFile(dir / "taken.log").value_or(""); };
  const std::string moved = " is taken: the gateway serves on 127.0.0.1:";
  ASSERT_TRUE(testing::WaitUntil([&] { return taken().find(moved) != std::string::npos; },
                                 std::chrono::seconds(90)))
      << taken();
  const std::string text = taken();
  const int servedPort = std::atoi(text.c_str() + text.find(moved) + moved.size());
  ASSERT_NE(servedPort, other.Port());
  EXPECT_TRUE(testing::WaitUntil([&] { return Healthy(servedPort); }, std::chrono::seconds(30)))
      << taken();
  again->Signal(SIGINT);
  auto ended = again->Wait(std::chrono::steady_clock::now() + std::chrono::seconds(15));
  ASSERT_TRUE(ended) << taken();
  EXPECT_EQ(*ended, 0) << taken();
  EXPECT_FALSE(Healthy(servedPort));
  EXPECT_TRUE(other.Requests().empty()) << taken();
}

}  // namespace
}  // namespace tarveloquin::cmd::console
