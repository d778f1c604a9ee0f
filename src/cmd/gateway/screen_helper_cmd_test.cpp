#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "platform/process.hpp"
#include "screen/helper_process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

using namespace std::chrono_literals;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t Count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Two helpers in one desktop session against a service that is not there: the first keeps
// trying and logs why; the second ends at once with 0 and writes nothing; the key the first got
// is gone from what /proc shows of it.
TEST(ScreenHelperCommand, OnePerSessionAndTheKeyLeavesTheEnvironment) {
  testing::TempDir runtime, cache;
  std::string gateway = (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
  std::string api = "http://127.0.0.1:" + std::to_string(testing::FreePort());
  platform::StartOptions options{.environment = std::vector<std::string>{
                                     "PATH=/usr/bin:/bin",
                                     "XDG_RUNTIME_DIR=" + runtime.Path().string(),
                                     "XDG_SESSION_ID=t1",
                                     "XDG_CACHE_HOME=" + cache.Path().string(),
                                     "TARVELOQUIN_SCREEN_HELPER_KEY=0123abcd-the-key",
                                 }};
  auto first = platform::StartProcess({gateway, "screen-helper", "--api", api}, options);
  ASSERT_TRUE(first) << first.error().Message();
  std::string log = screen::HelperLogPath(cache.Path().string());
  ASSERT_TRUE(testing::WaitUntil([&] {
    return Slurp(log).find("trying again") != std::string::npos;
  })) << Slurp(log);
  std::string text = Slurp(log);
  EXPECT_NE(text.find("started for"), std::string::npos) << text;
  EXPECT_NE(text.find("the gateway's service at " + api), std::string::npos) << text;
  EXPECT_NE(text.find("screen helper: the gateway's service is not reachable at ws://127.0.0.1:"),
            std::string::npos)
      << text;
  std::string pid = std::to_string(first->Pid());
  EXPECT_EQ(Slurp("/proc/" + pid + "/environ").find("the-key"), std::string::npos);
  EXPECT_EQ(Slurp("/proc/" + pid + "/cmdline").find("the-key"), std::string::npos);

  auto second = platform::StartProcess({gateway, "screen-helper", "--api", api}, options);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Wait(std::chrono::steady_clock::now() + 20s), 0);
  EXPECT_EQ(Count(Slurp(log), "started for"), 1U);

  first->Signal(SIGINT);
  EXPECT_EQ(first->Wait(std::chrono::steady_clock::now() + 20s), 0);
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
