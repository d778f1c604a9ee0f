#include "service/serving.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// Only a small regular file is read, without following a link or waiting on a pipe, and only
// one its runtime's user (or root) owns: none of the others is a record, and none holds a read up.
TEST(ServingTest, OnlyASmallRegularFileOfTheRightOwnerIsARecord) {
  testing::TempDir dir;
  const std::string data = dir.Path().string();
  const fs::path file = dir.Path() / kServingFile;
  const fs::path good = dir.Path() / "good.json";
  ASSERT_TRUE(WriteServing(data, Record()));
  fs::rename(file, good);

  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a link to an endless file", [&] { fs::create_symlink("/dev/zero", file); }},
      {"a link to a good record", [&] { fs::create_symlink(good, file); }},
      {"a folder", [&] { fs::create_directory(file); }},
      {"a large file",
       [&] {
         auto text = base::ReadFile(good);
         ASSERT_TRUE(text);
         // The record with blanks up to one byte past the bound: still JSON, too large.
         text->insert(text->size() - 2, std::string(kServingMax + 1 - text->size(), ' '));
         ASSERT_TRUE(base::WriteFileAtomic(file, *text));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadServing(data));
    EXPECT_FALSE(LiveServing(data));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  }

  // Another user's file naming this process is not believed; root's and this user's are.
  fs::remove_all(file);
  fs::copy_file(good, file);
  EXPECT_TRUE(LiveServing(data));
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(ReadServing(data));
  // The same user as the process it names (here a process of that user) is believed.
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_TRUE(ReadServing(data));
}

// A record counts for an installation only when the process it names runs the installed program.
TEST(ServingTest, TheNamedProcessMustRunTheProgram) {
  testing::TempDir dir;
  const std::string data = dir.Path().string();
  auto child = platform::StartProcess({"/bin/sleep", "30"});
  ASSERT_TRUE(child);
  ASSERT_TRUE(WriteServing(data, Record(child->Pid())));
  EXPECT_TRUE(LiveServing(data));
  EXPECT_TRUE(LiveServing(data, "/bin/sleep"));
  // Through a link to it as well: the same file.
  fs::create_symlink("/bin/sleep", dir.Path() / "runtime");
  EXPECT_TRUE(LiveServing(data, (dir.Path() / "runtime").string()));
  EXPECT_FALSE(LiveServing(data, "/bin/cat"));
  EXPECT_FALSE(LiveServing(data, (dir.Path() / "missing").string()));
  // A copy of the program is another file.
  fs::copy_file("/bin/sleep", dir.Path() / "copy");
  EXPECT_FALSE(LiveServing(data, (dir.Path() / "copy").string()));
  child->Signal(SIGKILL);
  child->Wait();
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
