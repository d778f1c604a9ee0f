// Linked into every test program (the tv_test helper): before any test runs, makes sure the
// program belongs to the build and source folders the tests will use. Tests start programs from
// BinaryDir() and read files from SourceDir(); a program of one build folder using another's
// would test someone else's binaries and pass or fail for the wrong reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "support/testsupport.hpp"

namespace tarveloquin::testing {
namespace {

bool EnvSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

std::filesystem::path CanonicalOrSelf(const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c;
}

bool IsInside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

// The source folder a build folder was configured from, as its CMakeCache.txt names it.
std::string ConfiguredSourceOf(const std::filesystem::path& binaryDir) {
  std::ifstream in(binaryDir / "CMakeCache.txt");
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

// What is wrong with the folders, or "" when nothing is.
std::string BuildFolderProblem() {
  // ctest sets both or (run by hand) neither; one alone means the test environment lost one.
  if (EnvSet("TV_SOURCE_DIR") != EnvSet("TV_BINARY_DIR")) {
    return std::string("TV_SOURCE_DIR and TV_BINARY_DIR must be set together, but only ") +
           (EnvSet("TV_SOURCE_DIR") ? "TV_SOURCE_DIR" : "TV_BINARY_DIR") + " is set";
  }
  const auto exe = CanonicalOrSelf("/proc/self/exe");
  const auto binaryDir = CanonicalOrSelf(BinaryDir());
  if (!IsInside(exe, binaryDir)) {
    return "this test program is " + exe.string() + ", outside the build folder " +
           binaryDir.string() +
           " that TV_BINARY_DIR names; its tests would use that build's programs";
  }
  const std::string configured = ConfiguredSourceOf(binaryDir);
  const auto sourceDir = CanonicalOrSelf(SourceDir());
  if (!configured.empty() && CanonicalOrSelf(configured) != sourceDir) {
    return "the build folder " + binaryDir.string() + " was configured from " + configured +
           ", but TV_SOURCE_DIR names " + sourceDir.string();
  }
  return "";
}

// The check runs once the tests are chosen (a listing of them runs no environment). It ends the
// program rather than failing in SetUp: GoogleTest reports the tests of a failed environment as
// skipped, and ctest would count them as such.
class BuildFolderCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string problem = BuildFolderProblem();
    if (problem.empty()) return;
    std::fprintf(stderr, "test environment: %s\n", problem.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
  }
};

[[maybe_unused]] ::testing::Environment* const kBuildFolderCheck =
    ::testing::AddGlobalTestEnvironment(new BuildFolderCheck);

}  // namespace
}  // namespace tarveloquin::testing
