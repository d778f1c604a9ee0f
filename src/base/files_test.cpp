#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/testsupport.hpp"

namespace tarveloquin::base {
namespace {

mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  testing::TempDir dir;
  auto path = dir / "secrets.enc";
  ASSERT_TRUE(WriteFileAtomic(path, "first", kModeSecret));
  ASSERT_TRUE(WriteFileAtomic(path, "second", kModeSecret));
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets.enc.tmp"));
  // A stale temporary file with a wider mode does not widen the result.
  ASSERT_TRUE(WriteFileAtomic(dir / "state.json", "x", 0644, ".new"));
  {
    std::FILE* f = std::fopen((dir / "s.tmp").c_str(), "w");
    std::fclose(f);
  }
  ::chmod((dir / "s.tmp").c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(dir / "s", "y", kModeSecret));
  EXPECT_EQ(ModeOf(dir / "s"), 0600u);
  // A write into a missing folder fails and leaves nothing behind.
  auto st = WriteFileAtomic(dir / "missing" / "f", "z");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("missing/f.tmp"), std::string::npos);
}

TEST(Files, InPlaceWriteKeepsTheFileAndFollowsALink) {
  testing::TempDir dir;
  auto path = dir / "console.json";
  ASSERT_TRUE(WriteFileInPlace(path, "a longer first text", 0640));
  struct stat first {};
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  ::chmod(path.c_str(), 0666);
  ASSERT_TRUE(WriteFileInPlace(path, "second", 0640));
  struct stat second {};
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  EXPECT_EQ(*ReadFile(path), "second");
  EXPECT_EQ(second.st_ino, first.st_ino);
  EXPECT_EQ(ModeOf(path), 0640u);
  std::filesystem::create_symlink(path, dir / "link");
  ASSERT_TRUE(WriteFileInPlace(dir / "link", "through"));
  EXPECT_EQ(*ReadFile(path), "through");
  auto st = WriteFileInPlace(dir / "missing" / "f", "z");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("open " + (dir / "missing" / "f").string()),
            std::string::npos);
}

TEST(Files, ReadMissingIsNotFound) {
  testing::TempDir dir;
  auto r = ReadFile(dir / "nope");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kNotFound));
}

TEST(Files, MakeDirsWithMode) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep, kModeSecretDir));
  ASSERT_TRUE(MakeDirs(deep, kModeSecretDir));
  EXPECT_EQ(ModeOf(deep), 0700u);
  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x"));
  EXPECT_FALSE(MakeDirs(dir / "file"));
}

TEST(Files, SafePathComponent) {
  for (const char* ok : {"0b9c7c1e-3b1a-4e58-9d1c-5f0f6f8a2b11", "plant 1", "a.b", "..."}) {
    EXPECT_TRUE(SafePathComponent(ok)) << ok;
  }
  const std::vector<std::string> badNames = {
      "", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "tab\t", std::string(256, 'x')};
  for (const std::string& bad : badNames) {
    EXPECT_FALSE(SafePathComponent(bad)) << bad;
  }
  EXPECT_EQ(SafePathComponent("../etc").error().Message(),
            "\"../etc\" cannot be used as a file name");
}

}  // namespace
}  // namespace tarveloquin::base
