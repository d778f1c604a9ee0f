// The check every test program makes of its build and source folders (build_folder_check.cpp):
// this program runs itself again with the folders' variables changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/testsupport.hpp"

namespace tarveloquin::testing {
namespace {

// What the program runs as the child: nothing of its own, so only the check can fail it.
TEST(BuildFolderCheckChild, RunsNothing) { SUCCEED(); }

TEST(BuildFolderCheck, FailsClearlyWhenTheFoldersDoNotBelongToTheProgram) {
  TempDir other;
  const std::string source = SourceDir().string();
  const std::string binary = BinaryDir().string();
  // The same folders reached through symbolic links (a checkout under a linked folder).
  const std::string linkedSource = (other / "source").string();
  const std::string linkedBinary = (other / "build").string();
  std::filesystem::create_directory_symlink(SourceDir(), linkedSource);
  std::filesystem::create_directory_symlink(BinaryDir(), linkedBinary);
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    std::string failure;  // empty: the child passes
  };
  const std::vector<Case> cases = {
      {"the folders it was built in",
       {{"TV_SOURCE_DIR", source}, {"TV_BINARY_DIR", binary}},
       {},
       ""},
      {"run by hand, without either", {}, {"TV_SOURCE_DIR", "TV_BINARY_DIR"}, ""},
      {"its folders through symbolic links",
       {{"TV_SOURCE_DIR", linkedSource}, {"TV_BINARY_DIR", linkedBinary}},
       {},
       ""},
      {"another build folder",
       {{"TV_SOURCE_DIR", source}, {"TV_BINARY_DIR", other.Path().string()}},
       {},
       "outside the build folder " + other.Path().string()},
      {"the build folder lost",
       {{"TV_SOURCE_DIR", source}},
       {"TV_BINARY_DIR"},
       "must be set together, but only TV_SOURCE_DIR is set"},
      {"another source folder",
       {{"TV_SOURCE_DIR", other.Path().string()}, {"TV_BINARY_DIR", binary}},
       {},
       "but TV_SOURCE_DIR names " + other.Path().string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions opts;
    opts.env = c.env;
    opts.unsetEnv = c.unset;
    auto r =
        RunProcess({"/proc/self/exe", "--gtest_filter=BuildFolderCheckChild.RunsNothing"}, opts);
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::testing
