#include "screen/helper_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace tarveloquin::screen {
namespace {

using tarveloquin::testing::ScopedEnv;
using tarveloquin::testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ScreenHelperProcess, OneHelperPerSession) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.Path().string());
  ScopedEnv session("XDG_SESSION_ID", "c7");
  bool another = true;
  auto first = SingleInstance(&another);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(another);
  EXPECT_TRUE(std::filesystem::exists(dir.Path() / "tarveloquin-screen-helper-c7.lock"));
  EXPECT_EQ(SingleInstance(&another), nullptr);
  EXPECT_TRUE(another);
  {
    ScopedEnv other("XDG_SESSION_ID", "c8");
    EXPECT_NE(SingleInstance(&another), nullptr) << "another session has a lock of its own";
  }
  first.reset();
  EXPECT_NE(SingleInstance(&another), nullptr) << "released with its holder";
}

// The session's name comes from outside (logind, the environment): whatever it holds, the lock
// stays a file of the runtime folder and still guards the session.
TEST(ScreenHelperProcess, SessionNamesStayInTheRuntimeFolder) {
  for (const char* name : {"../escape", "/etc/passwd", "..", "a/../../b", "c1\nc2"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::filesystem::create_directories(dir.Path() / "run");
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.Path() / "run").string());
    ScopedEnv session("XDG_SESSION_ID", name);
    bool another = true;
    auto first = SingleInstance(&another);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(SingleInstance(&another), nullptr) << "the second helper of the session runs";
    EXPECT_TRUE(another);
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path())) {
      files.push_back(std::filesystem::relative(e.path(), dir.Path()).string());
    }
    ASSERT_EQ(files.size(), 2U);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files[0], "run");
    EXPECT_TRUE(files[1].starts_with("run/tarveloquin-screen-helper-")) << files[1];
    EXPECT_EQ(files[1].find('/', 4), std::string::npos) << files[1];
  }
}

TEST(ScreenHelperProcess, LogRotatesAtStartAndWritesARepeatedLineOnce) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.Path().string());
  std::string path = HelperLogPath(dir.Path().string());
  { HelperLog first; }  // makes the folder
  for (std::uint64_t size : {kHelperLogLimit, kHelperLogLimit + 1}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(path + ".1");
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << std::string(size, 'o');
    }
    HelperLog log;
    ASSERT_EQ(log.Path(), path);
    log("started");
    log("started");
    log("trying again");
    log("started");
    std::string text = Slurp(path);
    if (size > kHelperLogLimit) {
      EXPECT_EQ(std::filesystem::file_size(path + ".1"), size);
      ASSERT_EQ(text.size(), 3 * 20 + std::string("started\ntrying again\nstarted\n").size());
      EXPECT_EQ(text.substr(4, 1), "-");
      EXPECT_EQ(text.substr(19, 9), " started\n");
    } else {
      EXPECT_FALSE(std::filesystem::exists(path + ".1")) << "not over the limit";
      EXPECT_EQ(text.size(), size + 3 * 20 + 29);
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
}

TEST(ScreenHelperProcess, ACrashIsReportedInTheLog) {
  TempDir dir;
  ScopedEnv cache("XDG_CACHE_HOME", dir.Path().string());
  EXPECT_EXIT(
      {
        HelperLog log;
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EQ(Slurp(HelperLogPath(dir.Path().string())), "screen helper crashed: signal 06\n");
}

TEST(ScreenHelperProcess, NoCacheFolderNoFile) {
  ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  HelperLog log;
  EXPECT_EQ(log.Path(), "");
  log("still runs");
}

}  // namespace
}  // namespace tarveloquin::screen
