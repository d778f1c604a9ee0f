// The selfupdate-apply command: its refusal when not started by the gateway, its pause and its
// exit status.
#include "cmd/gateway/selfupdate_cmd.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CountingService final : public selfupdate::Service {
 public:
  bool Running() override { return false; }
  base::Status Start() override {
    ++calls;
    return {};
  }
  base::Status Stop() override {
    ++calls;
    return {};
  }
  std::atomic<int> calls = 0;
};

TEST(SelfUpdateApplyTest, RefusedAtOnceWithoutTheGatewaysFlags) {
  const auto program = testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway";
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{"--exe", "x", "--new", "y"},
        std::vector<std::string>{"--new", "y", "--to", "2.0"},
        std::vector<std::string>{"--exe", "x", "--to", "2.0"}}) {
    std::vector<std::string> argv = {program.string(), "selfupdate-apply"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = testing::RunProcess(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "selfupdate-apply is started by the gateway itself\n");

    // At once: the refusal comes before the pause, on a clock that never moves.
    base::FakeClock clock;
    CountingService service;
    std::atomic<int> status = -1;
    ::testing::internal::CaptureStderr();
    std::thread run([&] { status = SelfUpdateApplyCommand(flags, service, clock); });
    const bool ended = testing::WaitUntil([&] { return status != -1; });
    if (!ended) clock.Advance(1h);  // lets it end
    run.join();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended) << "the refusal waited on the clock";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(service.calls, 0);
  }
}

TEST(SelfUpdateApplyTest, PausesThenRefusesABuildThatIsNotTheSignedOne) {
  testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "new", "some build", 0755));
  base::FakeClock clock;
  CountingService service;
  std::atomic<int> status = -1;
  ::testing::internal::CaptureStderr();
  std::thread run([&] {
    status = SelfUpdateApplyCommand(
        {"--exe", (dir / "gateway").string(), "--new", (dir / "new").string(), "--data-dir",
         dir.Path().string(), "--from", "1.0", "--to", "2.0", "--sha256", std::string(64, 'a'),
         "--size", "10", "--signature", "AAAA"},
        service, clock);
  });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Nothing is touched during the pause.
  EXPECT_TRUE(fs::exists(dir / "new"));
  clock.Advance(1999ms);
  EXPECT_TRUE(fs::exists(dir / "new"));
  EXPECT_EQ(status, -1);
  clock.Advance(1ms);
  run.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err,
            "edge software update to 2.0 failed: the fetched build is not the signed one, so "
            "nothing was changed\n");
  EXPECT_EQ(service.calls, 0);
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_TRUE(fs::exists(dir / "runtime-update.json"));
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
