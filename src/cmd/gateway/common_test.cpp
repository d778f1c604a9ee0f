#include "cmd/gateway/common.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using tarveloquin::testing::ScopedEnv;

TEST(CommonTest, EnvInt64) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {" 10 ", 10},
      {"\t42\n", 42},
      {"10MB", 0},
      {"abc", 0},
      {"0", 0},
      {"-5", -5},
      {"+7", 7},
      {"+-5", 0},
      {"--5", 0},
      {"1 0", 0},
      {"0x10", 0},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    ScopedEnv env("TV_TEST_INT", c.value);
    EXPECT_EQ(EnvInt64("TV_TEST_INT"), c.want) << c.value.value_or("(unset)");
  }
}

TEST(CommonTest, OpenServicesWithRotationFromTheEnvironment) {
  struct Case {
    std::optional<std::string> mb, files;
    std::int64_t wantBytes;
    int wantKeep;
  };
  const Case cases[] = {
      {" 10 ", "100", 10 * diag::kMiB, 50},
      {"10MB", "x", 3 * diag::kMiB, 5},
      {"0", "-5", 3 * diag::kMiB, 5},
      {"-5", std::nullopt, 3 * diag::kMiB, 5},
      {"9223372036854775807", "9223372036854775807", 1024 * diag::kMiB, 50},
      // Negative however large: the default stays (times 1 MiB this one would wrap to 10 MiB).
      {"-17592186044406", "-9223372036854775808", 3 * diag::kMiB, 5},
      {"-9223372036854775808", std::nullopt, 3 * diag::kMiB, 5},
  };
  ScopedEnv key("TARVELOQUIN_MASTER_KEY", std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mb.value_or("(unset)"));
    ScopedEnv mb("TARVELOQUIN_LOG_MAX_MB", c.mb);
    ScopedEnv files("TARVELOQUIN_LOG_FILES", c.files);
    testing::TempDir dir;
    fs::path data = dir / "a" / "b";
    auto opened = OpenServices(data.string(), false);
    ASSERT_TRUE(opened) << opened.error().Message();
    Services& s = *opened;
    ASSERT_TRUE(s.logger && s.store);
    EXPECT_EQ(s.logger->Rotation(), std::make_pair(c.wantBytes, c.wantKeep));
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    s.logger->Log("info", "hello");
    EXPECT_EQ(s.logger->Path(), (data / "logs" / "gateway.log").string());
    EXPECT_TRUE(fs::exists(data / "logs" / "gateway.log"));
    EXPECT_TRUE(s.store->Set("o/f", "v"));
    EXPECT_TRUE(fs::exists(data / "master.key"));
  }
}

TEST(CommonTest, FailuresAreReturnedWithTheirMessages) {
  testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "file", "x"));
  std::string blocked = (dir / "file" / "data").string();
  auto opened = OpenServices(blocked, false);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(
      opened.error().Message().starts_with("cannot create the data directory " + blocked + ": "))
      << opened.error().Message();

  ASSERT_TRUE(base::WriteFileAtomic(dir / "master.key", ""));
  ScopedEnv key("TARVELOQUIN_MASTER_KEY", std::nullopt);
  opened = OpenServices(dir.Path().string(), false);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(),
            "secret store: master.key is damaged or belongs to another machine or account");
}

// Failure writes the message after what the command printed, even through a buffer, and gives
// the status for the command to return.
TEST(CommonTest, FailureMessageFollowsWhatWasPrinted) {
  testing::TempDir dir;
  fs::path out = dir / "stdout";
  auto printThenFail = [&] {
    if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::_Exit(3);
    std::fputs("report line\n", stdout);
    std::_Exit(Failuref("then the {} of {}", "failure", 3) == kExitFailure ? 1 : 4);
  };
  EXPECT_EXIT(printThenFail(), ::testing::ExitedWithCode(1), "^then the failure of 3\n$");
  EXPECT_EQ(base::ReadFile(out).value_or("<missing>"), "report line\n");
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
