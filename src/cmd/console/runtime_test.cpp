#include "cmd/console/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace {

namespace fs = std::filesystem;
using tarveloquin::testing::ProcessResult;
using tarveloquin::testing::RunProcess;
using tarveloquin::testing::TempDir;

void Write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, text, base::kModeFile));
  fs::permissions(path, mode);
}

// A ZIP archive of `members` (name, content) made with Debian's zip, at `path`.
void Zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
  TempDir stage;
  std::vector<std::string> args = {"zip", "-q", "-X", path.string()};
  for (const auto& [name, content] : members) {
    Write(stage / name, content);
    args.push_back((stage / name).string());
  }
  args.insert(args.begin() + 2, "-j");
  ProcessResult r = RunProcess(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

void MakeBundle(const fs::path& path, const std::string& designId) {
  Zip(path, {{"manifest.json", R"({"format":"tarveloquin-activation","version":2,"designId":")" +
                                   designId + R"("})"},
             {"project.json", "{}"}});
}

const char* const kFakeRuntime =
    "#!/bin/sh\n"
    "[ \"$1\" = version ] && echo 'Veltrane 9.1.0 (linux/arm64, gcc12.2.0)'\n";

std::string Probe() {
  return (tarveloquin::testing::BinaryDir() / "src/cmd/console/console_probe").string();
}

// Runs `args` with `dir` as the current folder.
ProcessResult RunIn(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()});
  return RunProcess(args);
}

ProcessResult MakeInstaller(const std::vector<std::string>& flags, const fs::path& runtime,
                            const fs::path& out) {
  std::vector<std::string> args = {
      (tarveloquin::testing::SourceDir() / "scripts/make_installer.sh").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  args.insert(args.end(), {Probe(), runtime.string(), out.string()});
  return RunProcess(args);
}

// The script's installer carries the runtime in its payload; its folder holds the runtime beside
// the console. Either way the console finds the runtime: here the console is the probe, asked
// what LoadRuntime sees.
TEST(RuntimeTest, InstallerMadeByTheScriptIsFound) {
  TempDir dir;
  Write(dir / "runtime", kFakeRuntime, fs::perms(0755));
  ProcessResult made = MakeInstaller({"--version", "2.6.0", "--target", "linux/amd64"},
                                     dir / "runtime", dir / "out");
  ASSERT_EQ(made.status, 0) << made.err;

  const fs::path installer = dir / "out" / "veltrane-console";
  ProcessResult appended = RunProcess({installer.string(), "runtime"});
  EXPECT_EQ(appended.status, 0) << appended.err;
  EXPECT_EQ(appended.out,
            std::string("version 2.6.0\ntarget linux/amd64\nfile tarveloquin-edge\n") + "bytes " +
                kFakeRuntime + "\npath \nsource " + installer.string() + "\n[exit 0]\n");

  const fs::path folder = dir / "out" / "veltrane-console-2.6.0-linux-amd64";
  ProcessResult beside = RunProcess({(folder / "veltrane-console").string(), "runtime"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(beside.out, "version 2.6.0\ntarget linux/amd64\nfile tarveloquin-edge\nbytes \npath " +
                            (folder / "tarveloquin-edge").string() + "\nsource " + folder.string() +
                            "\n[exit 0]\n");
  EXPECT_TRUE(fs::exists(dir / "out" / "veltrane-console-2.6.0-linux-amd64.zip"));

  // Without --version and --target the runtime's version line gives them.
  ProcessResult own = MakeInstaller({}, dir / "runtime", dir / "own");
  ASSERT_EQ(own.status, 0) << own.err;
  auto loaded = LoadRuntimeFrom((dir / "own" / "veltrane-console").string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->runtime.version, "9.1.0");
  EXPECT_EQ(loaded->runtime.target, "linux/arm64");
  EXPECT_EQ(loaded->runtimeBytes, kFakeRuntime);
}

// The script refuses a version or target that is not a plain word (both go into runtime.json and
// name files), whether given or read from the runtime's version line, and a runtime whose version
// line fails. Nothing is written then. It runs in a folder holding a file, so a version word
// that were expanded as a pattern would turn into that file's name.
TEST(RuntimeTest, InstallerScriptRefusesWordsThatAreNotPlain) {
  struct Case {
    std::vector<std::string> flags;
    std::string versionLine;  // what the runtime's version command prints
  };
  const Case cases[] = {
      {{"--version", "2.6 beta"}, "Veltrane 2.5.2 (linux/amd64, gcc12.2.0)"},
      {{"--target", "linux/amd64\"x"}, "Veltrane 2.5.2 (linux/amd64, gcc12.2.0)"},
      {{}, "Veltrane * (linux/amd64, gcc12.2.0)"},
      {{}, "Veltrane 2.5.2"},
      {{}, "Veltrane 2.5.2 ({x}, gcc12.2.0)"},
      {{"--version", "2.6.0"}, ""},  // the version command fails: no target
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.versionLine);
    TempDir dir;
    Write(dir / "work" / "plainword", "x");
    Write(
        dir / "runtime",
        c.versionLine.empty() ? "#!/bin/sh\nexit 3\n" : "#!/bin/sh\necho '" + c.versionLine + "'\n",
        fs::perms(0755));
    std::vector<std::string> args = {
        (tarveloquin::testing::SourceDir() / "scripts/make_installer.sh").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {Probe(), (dir / "runtime").string(), (dir / "out").string()});
    ProcessResult r = RunIn(dir / "work", args);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

// A payload's manifest and runtime, and further members up to `count` in all.
std::vector<std::pair<std::string, std::string>> ManyMembers(int count) {
  std::vector<std::pair<std::string, std::string>> members = {
      {"runtime.json",
       R"({"format":"tarveloquin-trial-runtime","version":"1","file":"tarveloquin-edge"})"},
      {"tarveloquin-edge", "x"}};
  for (int i = 2; i < count; i++) members.emplace_back("m" + std::to_string(i), "");
  return members;
}

// A program with no payload and its errors: nothing beside it, and a runtime.json whose runtime
// is missing or lies outside the folder. A payload without its runtime or its manifest fails
// too.
TEST(RuntimeTest, FolderFormAndPayloadErrors) {
  TempDir dir;
  const fs::path program = dir / "veltrane-console";
  Write(program,
        "\x7f"
        "ELF not an installer");
  auto none = LoadRuntimeFrom(program.string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "this program carries no runtime and none is installed beside it. Download the "
            "installer zip for your platform from the website and run the program from the "
            "extracted folder");

  Write(dir / "runtime.json",
        R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","file":"tarveloquin-edge"})");
  auto missing = LoadRuntimeFrom(program.string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the runtime " + (dir / "tarveloquin-edge").string() +
                                           " is missing beside the program");

  // A runtime named outside the folder is refused, even where that file exists.
  for (const std::string file : {"../etc/passwd", "/etc/passwd", "sub/../../x"}) {
    Write(dir / "runtime.json",
          R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","file":")" + file + R"("})");
    auto outside = LoadRuntimeFrom(program.string());
    ASSERT_FALSE(outside) << file;
    EXPECT_EQ(outside.error().Message(),
              "runtime.json names the runtime \"" + file + "\" outside the program's folder");
  }

  Write(dir / "runtime.json", R"({"format":"tarveloquin-trial-runtime","version":"","file":"e"})");
  auto empty = LoadRuntimeFrom(program.string());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "runtime.json is not a runtime manifest");

  struct PayloadCase {
    std::vector<std::pair<std::string, std::string>> members;
    std::string error;
  };
  const PayloadCase payloads[] = {
      {{{"runtime.json",
         R"({"format":"tarveloquin-trial-runtime","version":"1","file":"tarveloquin-edge"})"},
        {"other", "x"}},
       "the program's payload has no tarveloquin-edge"},
      {{{"tarveloquin-edge", "x"}}, "runtime.json is not valid JSON: "},
      {ManyMembers(65), "it unpacks to more than 64 files or 512 MiB"},
  };
  for (const auto& c : payloads) {
    SCOPED_TRACE(c.error);
    TempDir d;
    Zip(d / "payload.zip", c.members);
    auto archive = base::ReadFile(d / "payload.zip");
    ASSERT_TRUE(archive);
    std::string file = "program" + *archive;
    for (int shift = 56; shift >= 0; shift -= 8) {
      file += static_cast<char>((archive->size() >> shift) & 0xFF);
    }
    Write(d / "installer", file + "TQTRIAL1");
    auto got = LoadRuntimeFrom((d / "installer").string());
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
}

TEST(RuntimeTest, FindBundle) {
  TempDir beside;
  TempDir current;
  TempDir empty;
  TempDir other;
  // Beside the program: two bundles beat the one in the current folder.
  MakeBundle(beside / "a.zip", "a");
  MakeBundle(beside / "b.zip", "b");
  MakeBundle(current / "c.zip", "c");
  // A ZIP that is no bundle, and other files, are passed over.
  Zip(other / "photos.zip", {{"photo.jpg", "jpeg"}});
  Write(other / "notes.txt", "x");
  Write(other / "broken.zip", "not a zip");
  MakeBundle(other / "z.zip", "z");

  struct Case {
    std::string given;
    std::vector<std::string> folders;
    std::string want;
    std::string error;
  };
  const std::string b = beside.Path().string();
  const std::string c = current.Path().string();
  const std::string e = empty.Path().string();
  const std::string o = other.Path().string();
  const Case cases[] = {
      {"",
       {b, c},
       "",
       "2 activation bundles in " + b + "; say which one: veltrane-console <file>.zip"},
      {"", {e, c}, c + "/c.zip", ""},
      {"", {o, c}, o + "/z.zip", ""},
      {"", {e, e}, "", ""},
      {"", {}, "", ""},
      {" \"" + c + "/c.zip\" ", {b}, c + "/c.zip", ""},
      {"'" + o + "/notes.txt'", {}, o + "/notes.txt", ""},
      {e + "/none.zip",
       {c},
       "",
       "cannot read " + e + "/none.zip: stat " + e + "/none.zip: No such file or directory"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.given + " in " + (cs.folders.empty() ? "" : cs.folders[0]));
    auto got = FindBundleIn(cs.given, cs.folders);
    if (!cs.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), cs.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, cs.want);
  }
  // A bundle above 32 MiB is passed over unread (the runtime would refuse it anyway): the archive
  // after 33 MiB of padding, its offsets moved by zip -A so it stays readable.
  TempDir big;
  MakeBundle(big / "small.zip", "s");
  auto small = base::ReadFile(big / "small.zip");
  ASSERT_TRUE(small);
  Write(big / "big.zip", std::string(std::size_t{33} << 20, '\0') + *small);
  fs::remove(big / "small.zip");
  ASSERT_EQ(RunProcess({"zip", "-q", "-A", (big / "big.zip").string()}).status, 0);
  auto bigBytes = base::ReadFile(big / "big.zip");
  ASSERT_TRUE(bigBytes && bundle::Read(*bigBytes)) << "the padded archive is a bundle";
  auto passedOver = FindBundleIn("", {big.Path().string()});
  ASSERT_TRUE(passedOver);
  EXPECT_EQ(*passedOver, "");

  // Only a ZIP that is no bundle: nothing found, no error.
  Zip(empty / "photos.zip", {{"photo.jpg", "jpeg"}});
  auto nothing = FindBundleIn("", {e});
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, "");
}

// The program's own search: its folder first, then the current one.
TEST(RuntimeTest, FindBundleBesideTheProgramThenInTheCurrentFolder) {
  TempDir dir;
  const fs::path program = dir / "app" / "veltrane-console";
  fs::create_directories(program.parent_path());
  fs::create_directories(dir / "cwd");
  fs::copy_file(Probe(), program);
  MakeBundle(dir / "cwd" / "c.zip", "c");
  ProcessResult fromCurrent = RunIn(dir / "cwd", {program.string(), "bundle"});
  EXPECT_EQ(fromCurrent.out, "bundle [" + (dir / "cwd" / "c.zip").string() + "]\n[exit 0]\n")
      << fromCurrent.err;

  MakeBundle(dir / "app" / "a.zip", "a");
  MakeBundle(dir / "app" / "b.zip", "b");
  ProcessResult two = RunIn(dir / "cwd", {program.string(), "bundle"});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.err, "\n  ✗ 2 activation bundles in " + (dir / "app").string() +
                         "; say which one: veltrane-console <file>.zip\n");
}

TEST(RuntimeTest, ReadBundle) {
  TempDir dir;
  MakeBundle(dir / "design.zip", "d-1");
  Zip(dir / "photos.zip", {{"photo.jpg", "jpeg"}});
  auto read = ReadBundle((dir / "design.zip").string());
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->manifest.designId, "d-1");
  EXPECT_TRUE(read->files.contains("project.json"));

  const std::string photos = (dir / "photos.zip").string();
  auto notBundle = ReadBundle(photos);
  ASSERT_FALSE(notBundle);
  EXPECT_EQ(notBundle.error().Message(),
            photos +
                ": this zip has no manifest.json: it is not an activation bundle from the "
                "website");
  const std::string none = (dir / "none.zip").string();
  auto missing = ReadBundle(none);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "cannot read " + none + ": open " + none + ": No such file or directory");
}

}  // namespace
}  // namespace tarveloquin::cmd::console
