#include "bundle/payload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/files.hpp"
#include "base/json.hpp"
#include "bundle/zip_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::bundle {
namespace {

// The eight bytes of `n`, big-endian.
std::string BigEndian(std::uint64_t n) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; i--, n >>= 8)
    out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xFF);
  return out;
}

// Every way the trailer reads: no trailer is no error, a damaged length is, and a length that
// covers the whole file before the trailer is fine.
TEST(PayloadTest, TrailerTable) {
  const std::string program =
      "\x7f"
      "ELF console program";
  const std::string archive = "PK archive bytes";
  const std::string magic(kTrailerMagic);
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> payload;  // none: no payload
    const char* error;                   // non-empty: this error
  };
  const Case cases[] = {
      {"empty file", "", std::nullopt, ""},
      {"shorter than the trailer", "TQTRIAL1", std::nullopt, ""},
      {"15 bytes ending in the magic", "1234567TQTRIAL1", std::nullopt, ""},
      {"no magic", program + archive + BigEndian(archive.size()) + "TQTRIAL2", std::nullopt, ""},
      {"a payload", program + archive + BigEndian(archive.size()) + magic, archive, ""},
      {"exactly S - 16", archive + BigEndian(archive.size()) + magic, archive, ""},
      {"length 0", program + BigEndian(0) + magic, std::nullopt,
       "the installer's payload length is damaged"},
      {"top bit set", program + BigEndian(0x8000000000000010ULL) + magic, std::nullopt,
       "the installer's payload length is damaged"},
      {"all bits set", program + BigEndian(~0ULL) + magic, std::nullopt,
       "the installer's payload length is damaged"},
      {"beyond S - 16", archive + BigEndian(archive.size() + 1) + magic, std::nullopt,
       "the installer's payload length is damaged"},
      {"only the trailer", BigEndian(1) + magic, std::nullopt,
       "the installer's payload length is damaged"},
  };
  tarveloquin::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir / "installer").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, c.file, base::kModeFile));
    auto got = ReadTrailer(path);
    if (*c.error != '\0') {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.payload);
  }
  auto missing = ReadTrailer((dir / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "nothing").string() + ": No such file or directory");
}

TEST(PayloadTest, RuntimeManifestTable) {
  struct Case {
    const char* json;
    const char* error;  // empty: read
  };
  const Case cases[] = {
      {R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","target":"linux/amd64",)"
       R"("file":"tarveloquin-edge","extra":[1]})",
       ""},
      {R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","file":"e"})", ""},
      {R"({"format":"tarveloquin-trial-runtime","version":"","file":"e"})",
       "runtime.json is not a runtime manifest"},
      {R"({"format":"tarveloquin-trial-runtime","version":"1"})",
       "runtime.json is not a runtime manifest"},
      {R"({"format":"tarveloquin-activation","version":"1","file":"e"})",
       "runtime.json is not a runtime manifest"},
      {R"({"format":"Tarveloquin-trial-runtime","version":"1","file":"e"})",
       "runtime.json is not a runtime manifest"},
      {R"({})", "runtime.json is not a runtime manifest"},
      {R"({"format":"tarveloquin-trial-runtime","version":2,"file":"e"})",
       "runtime.json is not valid JSON: "},
      {"", "runtime.json is not valid JSON: "},
      {"{", "runtime.json is not valid JSON: "},
      {"[]", "runtime.json is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = ParseRuntimeManifest(c.json);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->format, kRuntimeFormat);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
  }
  auto full = ParseRuntimeManifest(cases[0].json);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (RuntimeManifest{"tarveloquin-trial-runtime", "2.5.2", "linux/amd64",
                                    "tarveloquin-edge"}));
}

// The payload's caps: 64 members pass, 65 do not.
TEST(PayloadTest, PayloadLimits) {
  std::vector<testing::ZipEntry> entries;
  for (int i = 0; i < 64; i++) entries.push_back({"m" + std::to_string(i), "x"});
  ASSERT_TRUE(Unzip(testing::MakeZip(entries), kPayloadLimits));
  entries.push_back({"one-more", "x"});
  auto refused = Unzip(testing::MakeZip(entries), kPayloadLimits);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("more than 64 files or 512 MiB"), std::string::npos)
      << refused.error().Message();
}

}  // namespace
}  // namespace tarveloquin::bundle
