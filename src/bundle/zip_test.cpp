#include "bundle/zip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "bundle/zip_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::bundle {
namespace {

using tarveloquin::testing::kPython;
using tarveloquin::testing::RunProcess;
using tarveloquin::testing::TempDir;
using testing::MakeZip;
using testing::ZipEntry;

std::map<std::string, std::string> Sorted(const Files& files) {
  return {files.begin(), files.end()};
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644)) << path;
}

std::string ReadBytes(const std::filesystem::path& path) {
  auto data = base::ReadFile(path);
  EXPECT_TRUE(data) << path;
  return data ? *data : std::string();
}

// Runs Python's zipfile with the script given; the script writes the archive to sys.argv[1].
std::string PythonZip(const TempDir& dir, const std::string& script) {
  const auto out = dir / "python.zip";
  auto r = RunProcess({kPython, "-c", "import sys, zipfile\n" + script, out.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadBytes(out);
}

// Debian's zip, run in `folder` with the arguments given (the archive is written to "out.zip"
// beside the folder).
std::string DebianZip(const TempDir& dir, const std::string& folder,
                      const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "-C", (dir / folder).string(), "zip", "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProcess(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return ReadBytes(dir / "out.zip");
}

TEST(UnzipTest, DebianZipAndPythonZipfileReadAlike) {
  TempDir dir;
  WriteText(dir / "src/manifest.json", "{}");
  WriteText(dir / "src/project.json", "{\"a\":1}");
  WriteText(dir / "src/data/extra.csv", "a,b\n1,2\n");
  WriteText(dir / "src/data/deep/note.txt", std::string(100000, 'n'));
  std::filesystem::create_directories(dir / "src/empty");
  const std::map<std::string, std::string> want = {
      {"manifest.json", "{}"},
      {"project.json", "{\"a\":1}"},
      {"data/extra.csv", "a,b\n1,2\n"},
      {"data/deep/note.txt", std::string(100000, 'n')},
  };

  // zip stores folder entries ("data/", "data/deep/", "empty/") and deflates the long member.
  const std::string fromZip = DebianZip(dir, "src", {"-r", "../out.zip", "."});
  auto got = Unzip(fromZip);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Sorted(*got), want);

  // zipfile with a folder entry, three compression methods, and project.json twice: the later
  // one in the archive's directory wins.
  const std::string fromPython = PythonZip(dir, R"(
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("project.json", "old")
    z.writestr(zipfile.ZipInfo("data/"), "")
    z.writestr("manifest.json", "{}", zipfile.ZIP_STORED)
    z.writestr("data/extra.csv", "a,b\n1,2\n", zipfile.ZIP_DEFLATED)
    z.writestr("data/deep/note.txt", "n" * 100000, zipfile.ZIP_BZIP2)
    import warnings
    warnings.simplefilter("ignore")
    z.writestr("project.json", '{"a":1}', zipfile.ZIP_DEFLATED)
)");
  got = Unzip(fromPython);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Sorted(*got), want);
}

// A member of another name encoding: zipfile marks non-ASCII names as UTF-8, and they arrive as
// written.
TEST(UnzipTest, KeepsUtf8NamesAsWritten) {
  TempDir dir;
  const std::string archive = PythonZip(dir, R"(
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("Pläne/Öfen.csv", "x")
)");
  auto got = Unzip(archive);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Sorted(*got), (std::map<std::string, std::string>{{"Pl\xc3\xa4ne/\xc3\x96"
                                                               "fen.csv",
                                                               "x"}}));
}

// The caps count what really comes out, member by member and byte by byte, at their edges.
TEST(UnzipTest, LimitsAreCountedAtTheirEdges) {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  const UnzipLimits limits{3, kMiB};
  const std::string half(kMiB / 2, 'h');
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    bool refused;
  };
  const Case cases[] = {
      {"three members of exactly 1 MiB together", {{"a", half}, {"b", half}, {"c", ""}}, false},
      {"one byte beyond 1 MiB", {{"a", half}, {"b", half}, {"c", "x"}}, true},
      {"one member beyond 1 MiB, stored", {{"a", half + half + "x", 0, true}}, true},
      {"four members", {{"a", ""}, {"b", ""}, {"c", ""}, {"d", ""}}, true},
      {"folders are no members",
       {{"a/", ""}, {"a/b", ""}, {"c/", ""}, {"c/d/", ""}, {"c/d/e", ""}, {"f", ""}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Unzip(MakeZip(c.entries), limits);
    if (c.refused) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "it unpacks to more than 3 files or 1 MiB");
    } else {
      EXPECT_TRUE(got) << got.error().Message();
    }
  }
}

// Each member keeps about what it unpacked to, not a read buffer: ten thousand small members must
// not hold ten thousand buffers.
TEST(UnzipTest, MembersHoldNoMoreThanTheirBytes) {
  const std::string big(100000, 'b');
  auto got = Unzip(MakeZip({{"empty", ""},
                            {"one", "1"},
                            {"short", "a short member of a few bytes"},
                            {"big", big},
                            {"big-stored", big, 0, true}}));
  ASSERT_TRUE(got) << got.error().Message();
  for (const auto& [name, content] : *got) {
    EXPECT_LE(content.capacity(), content.size() + 64) << name;
  }
}

// The archive with the unpacked size of its only member set to `size` in the local header and
// in the central directory.
std::string WithClaimedSize(std::string archive, std::uint32_t size) {
  for (std::size_t at : {std::size_t{22}, archive.rfind(std::string("PK\x01\x02", 4)) + 24}) {
    for (int i = 0; i < 4; ++i) archive[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  return archive;
}

TEST(UnzipTest, RefusesBombsLinksAndEncryptedMembers) {
  // A few KiB of archive that unpacks to 2 MiB of zeros, against a cap of 1 MiB: refused at once
  // for what its directory claims, and, in a copy whose directory claims 5 bytes, while reading,
  // for what comes out. The caps are one code whatever their size.
  const UnzipLimits small{10, std::int64_t{1} << 20};
  const std::string bomb = MakeZip({{"project.json", std::string(std::size_t{2} << 20, '\0')}});
  EXPECT_LT(bomb.size(), 8192U);
  for (const std::string& data : {bomb, WithClaimedSize(bomb, 5)}) {
    auto got = Unzip(data, small);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "it unpacks to more than 10 files or 1 MiB");
  }
  // A bundle's own cap: a member that claims 257 MiB is refused before anything is unpacked.
  auto claimed = Unzip(WithClaimedSize(bomb, 257U << 20));
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().Message(), "it unpacks to more than 10000 files or 256 MiB");

  TempDir dir;
  // 10 000 members are taken, 10 001 are not.
  const std::string manyScript = R"(
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for i in range(COUNT):
        z.writestr("f%d" % i, "")
)";
  auto many = [&](int count) {
    std::string script = manyScript;
    script.replace(script.find("COUNT"), 5, std::to_string(count));
    return PythonZip(dir, script);
  };
  auto got = Unzip(many(10000));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), 10000U);
  got = Unzip(many(10001));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "it unpacks to more than 10000 files or 256 MiB");
  // The console's own payload has caps of its own.
  got = Unzip(many(65), UnzipLimits{64, std::int64_t{512} << 20});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "it unpacks to more than 64 files or 512 MiB");

  // A symbolic link stored as a link (zip -y) and a member encrypted with a password.
  WriteText(dir / "src/project.json", "{}");
  std::filesystem::create_symlink("/etc/passwd", dir / "src/link");
  std::filesystem::remove(dir / "out.zip");
  got = Unzip(DebianZip(dir, "src", {"-y", "../out.zip", "project.json", "link"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "\"link\" is not a plain file (a link or another special entry)");
  std::filesystem::remove(dir / "out.zip");
  got = Unzip(DebianZip(dir, "src", {"-P", "secret", "../out.zip", "project.json"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "\"project.json\" is encrypted");
  // A device or a pipe in the attributes is refused like a link; a folder's mode is a folder.
  got = Unzip(MakeZip({{"fifo", "", S_IFIFO | 0644}}));
  ASSERT_FALSE(got);
  got = Unzip(MakeZip({{"dir", "", S_IFDIR | 0755}, {"file", "x", S_IFREG | 0644}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(Sorted(*got), (std::map<std::string, std::string>{{"file", "x"}}));
}

TEST(UnzipTest, RefusesWhatIsNoArchiveOrIsDamaged) {
  const std::string good = MakeZip({{"a.txt", "hello, archive", 0, true}});
  std::string flipped = good;
  flipped[flipped.find("hello")] = 'j';  // the stored bytes no longer match their checksum
  // Written by Python's zipfile: a.txt deflated, "hello, archive".
  const std::string python = tarveloquin::testing::FromHex(
      "504b03041400000008000000215c1d6abaff100000000e00000005000000612e747874cb48cdc9c9d751482c4a"
      "cec82c4b0500504b010214031400000008000000215c1d6abaff100000000e000000050000000000000000000000"
      "80"
      "0100000000612e747874504b0506000000000100010033000000330000000000");
  struct Case {
    const char* what;
    std::string data;
    const char* messageStart;
  };
  const Case cases[] = {
      {"nothing", "", "not a zip: "},
      {"text", "this is a project file, not an archive", "not a zip: "},
      {"a local header alone", std::string("PK\x03\x04", 4), "not a zip: "},
      {"the first half of an archive", good.substr(0, good.size() / 2), "not a zip: "},
      {"a member that fails its checksum", flipped, "\"a.txt\": "},
      // Claiming 200 MiB for 14 bytes must not pass.
      {"a member shorter than its directory says", WithClaimedSize(python, 200 << 20),
       "\"a.txt\": the member is not as long as the archive's directory says"},
      {"a member longer than its directory says", WithClaimedSize(python, 5),
       "\"a.txt\": the member is not as long as the archive's directory says"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Unzip(c.data);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.messageStart)) << got.error().Message();
  }
  auto got = Unzip(good);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->at("a.txt"), "hello, archive");
}

}  // namespace
}  // namespace tarveloquin::bundle
