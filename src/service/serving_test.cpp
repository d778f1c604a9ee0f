#include "service/serving.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "platform/process.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::service {
namespace {

namespace fs = std::filesystem;

Serving Record(std::int64_t pid = 0) {
  Serving s = ThisProcess("2.5.2");
  if (pid != 0) {
    s.pid = pid;
    s.startTicks = ProcessStartTicks(pid).value_or(0);
  }
  s.url = "http://127.0.0.1:41234";
  s.address = "127.0.0.1:41234";
  s.asked = "127.0.0.1:8787";
  s.service = true;
  return s;
}

// The record reads back as written, and names a live process only while that process runs: an
// ended one, an id with another start (the system gave the id to a later program) and a file
// that is no record are none.
TEST(ServingTest, ARecordCountsWhileItsProcessRuns) {
  testing::TempDir dir;
  const std::string data = dir.Path().string();
  EXPECT_FALSE(ReadServing(data));

  const Serving mine = Record();
  ASSERT_GT(mine.startTicks, 0u);
  EXPECT_GT(mine.started.Unix(), 1'600'000'000);
  ASSERT_TRUE(WriteServing(data, mine));
  EXPECT_EQ(ReadServing(data), mine);
  EXPECT_EQ(LiveServing(data), mine);

  Serving reused = mine;
  reused.startTicks += 1;
  ASSERT_TRUE(WriteServing(data, reused));
  EXPECT_TRUE(ReadServing(data));
  EXPECT_FALSE(LiveServing(data));

  auto child = platform::StartProcess({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  const Serving theirs = Record(child->Pid());
  ASSERT_TRUE(WriteServing(data, theirs));
  EXPECT_EQ(LiveServing(data), theirs);
  // Not removed by a process it does not name.
  RemoveServing(data);
  EXPECT_TRUE(fs::exists(dir.Path() / kServingFile));
  child->Signal(SIGKILL);
  child->Wait();
  EXPECT_FALSE(LiveServing(data));

  for (const char* text : {"", "[]", R"({"pid":0,"address":"127.0.0.1:1"})",
                           R"({"pid":"12","address":"127.0.0.1:1"})", R"({"pid":12})"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kServingFile, text));
    EXPECT_FALSE(ReadServing(data)) << text;
  }

  ASSERT_TRUE(WriteServing(data, mine));
  RemoveServing(data);
  EXPECT_FALSE(fs::exists(dir.Path() / kServingFile));
}

// The start is read after the program's name, which may hold blanks and parentheses itself.
TEST(ServingTest, AProgramNameWithParenthesesDoesNotShiftTheFields) {
  testing::TempDir dir;
  const fs::path odd = dir / "a) 1 2 (b";
  fs::copy_file("/bin/sleep", odd);
  auto child = platform::StartProcess({odd.string(), "30"});
  ASSERT_TRUE(child);
  auto plain = platform::StartProcess({"/bin/sleep", "30"});
  ASSERT_TRUE(plain);
  const auto oddStart = ProcessStartTicks(child->Pid());
  const auto plainStart = ProcessStartTicks(plain->Pid());
  ASSERT_TRUE(oddStart);
  ASSERT_TRUE(plainStart);
  // Both started a moment ago: within a few seconds of each other.
  const long hz = ::sysconf(_SC_CLK_TCK);
  EXPECT_LT(*plainStart - *oddStart, static_cast<std::uint64_t>(5 * hz));
  EXPECT_FALSE(ProcessStartTicks(0));
  EXPECT_FALSE(ProcessStartTicks(-1));
}

}  // namespace
}  // namespace tarveloquin::service
