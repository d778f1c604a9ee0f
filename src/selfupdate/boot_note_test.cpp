#include "selfupdate/boot_note.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::selfupdate {
namespace {

TEST(BootNoteTest, WrittenCompactInUtcToTheSecondAndReadableByAll) {
  testing::TempDir dir;
  testing::ScopedTz tz("CET-1");
  // A local time with a fraction of a second: written in UTC, to the second, with "Z".
  base::FakeClock clock(base::Time::FromUnix(1'767'225'600, 750'000'000, base::Time::Zone::kLocal));
  const mode_t old = ::umask(077);
  WriteBootNote(dir.Path(), "2.5.2", clock);
  ::umask(old);

  auto text = base::ReadFile(dir.Path() / "runtime-boot.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"version":"2.5.2","startedAt":"2026-01-01T00:00:00Z"})");
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "runtime-boot.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);

  BootNote read = ReadBootNote(dir.Path());
  EXPECT_EQ(read.version, "2.5.2");
  EXPECT_EQ(read.startedAt, "2026-01-01T00:00:00Z");

  // A later start replaces the note.
  clock.Advance(std::chrono::seconds(61));
  WriteBootNote(dir.Path(), "2.6.0", clock);
  EXPECT_EQ(ReadBootNote(dir.Path()).version, "2.6.0");
  EXPECT_EQ(ReadBootNote(dir.Path()).startedAt, "2026-01-01T00:01:01Z");
}

TEST(BootNoteTest, AFailedWriteIsIgnoredAndAMissingOrBrokenNoteReadsEmpty) {
  testing::TempDir dir;
  WriteBootNote(dir.Path() / "missing" / "folder", "2.5.2");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "missing"));
  EXPECT_EQ(ReadBootNote(dir.Path()).version, "");

  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / "runtime-boot.json", "{not json"));
  BootNote broken = ReadBootNote(dir.Path());
  EXPECT_EQ(broken.version, "");
  EXPECT_EQ(broken.startedAt, "");
}

}  // namespace
}  // namespace tarveloquin::selfupdate
