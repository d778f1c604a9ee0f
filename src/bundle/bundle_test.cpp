#include "bundle/bundle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "bundle/site_link.hpp"
#include "bundle/zip_fixture.hpp"

namespace tarveloquin::bundle {
namespace {

using testing::MakeZip;

constexpr const char* kGoodManifest =
    R"({"format":"tarveloquin-activation","version":2,"designId":"d-1","designName":"Line 4",)"
    R"("slug":"line-4","flowVersion":17,"runtimeVersion":"2.5.0","issuedAt":"2026-12-01T10:00:00Z",)"
    R"("server":"https://portal.example","files":["project.json","extra.csv"],"extra":{"x":1}})";

TEST(ReadBundleTest, ReadsTheManifestAndKeepsTheOtherMembers) {
  auto got = Read(MakeZip({{"manifest.json", kGoodManifest},
                           {"project.json", "{}"},
                           {"tables/", ""},
                           {"tables/extra.csv", "1;2"},
                           {"secrets.json", "not read here"}}));
  ASSERT_TRUE(got) << got.error().Message();
  const Manifest want{"tarveloquin-activation",
                      2,
                      "d-1",
                      "Line 4",
                      "line-4",
                      17,
                      "2.5.0",
                      "2026-12-01T10:00:00Z",
                      "https://portal.example",
                      std::vector<std::string>{"project.json", "extra.csv"}};
  EXPECT_EQ(got->manifest, want);
  EXPECT_EQ(got->files.size(), 3U);
  EXPECT_FALSE(got->files.contains("manifest.json"));
  EXPECT_EQ(got->files.at("tables/extra.csv"), "1;2");
  EXPECT_EQ(got->files.at("secrets.json"), "not read here");

  // Only the format and the version are required; project.json is the install's to ask for.
  got = Read(MakeZip({{"manifest.json", R"({"format":"tarveloquin-activation","version":1})"}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->manifest.designId, "");
  EXPECT_TRUE(got->manifest.files.empty());
  EXPECT_TRUE(got->files.empty());
}

// `message` is the whole sentence, or only its start when it ends in ": " (the cause after it is
// another reader's).
void ExpectMessage(const base::Error& err, const std::string& message) {
  if (message.ends_with(": ")) {
    EXPECT_TRUE(err.Message().starts_with(message)) << err.Message();
  } else {
    EXPECT_EQ(err.Message(), message);
  }
}

std::string ManyMembers(int count) {
  std::vector<testing::ZipEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"f" + std::to_string(i), ""});
  return MakeZip(entries);
}

TEST(ReadBundleTest, RefusedBundles) {
  auto manifestOnly = [](const std::string& manifest) {
    return MakeZip({{"manifest.json", manifest}, {"project.json", "{}"}});
  };
  struct Case {
    const char* what;
    std::string data;
    std::string message;  // exact, or the start when it ends in ": "
  };
  const Case cases[] = {
      {"no archive", "project.json", "this is not an activation bundle: not a zip: "},
      {"beyond the caps", ManyMembers(10001),
       "this is not an activation bundle: it unpacks to more than 10000 files or 256 MiB"},
      {"no manifest", MakeZip({{"project.json", "{}"}}),
       "this zip has no manifest.json: it is not an activation bundle from the website"},
      {"the manifest only in a folder", MakeZip({{"design/manifest.json", kGoodManifest}}),
       "this zip has no manifest.json: it is not an activation bundle from the website"},
      {"the name in other letters", MakeZip({{"Manifest.json", kGoodManifest}}),
       "this zip has no manifest.json: it is not an activation bundle from the website"},
      {"manifest not JSON", manifestOnly("{format:1}"), "manifest.json is not valid JSON: "},
      {"manifest a list", manifestOnly("[]"), "manifest.json is not valid JSON: "},
      {"version as text", manifestOnly(R"({"format":"tarveloquin-activation","version":"2"})"),
       "manifest.json is not valid JSON: "},
      {"version 0", manifestOnly(R"({"format":"tarveloquin-activation","version":0})"),
       "manifest.json is \"tarveloquin-activation\" version 0; this program reads "
       "\"tarveloquin-activation\" versions 1 to 2 (download the current installer)"},
      {"version 3", manifestOnly(R"({"format":"tarveloquin-activation","version":3})"),
       "manifest.json is \"tarveloquin-activation\" version 3; this program reads "
       "\"tarveloquin-activation\" versions 1 to 2 (download the current installer)"},
      {"format in other letters",
       manifestOnly(R"({"format":"Tarveloquin-Activation","version":1})"),
       "manifest.json is \"Tarveloquin-Activation\" version 1; this program reads "
       "\"tarveloquin-activation\" versions 1 to 2 (download the current installer)"},
      {"no format", manifestOnly(R"({"version":1})"),
       "manifest.json is \"\" version 1; this program reads \"tarveloquin-activation\" versions "
       "1 to 2 (download the current installer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Read(c.data);
    ASSERT_FALSE(got);
    ExpectMessage(got.error(), c.message);
  }
}

TEST(InstalledTest, WrittenCompactAndReadBack) {
  const Installed marker{"d-1", 17};
  EXPECT_EQ(base::WriteJson(ToJson(marker)), R"({"designId":"d-1","flowVersion":17})");
  Installed back;
  ASSERT_TRUE(FromJson(ToJson(marker), "", back));
  EXPECT_EQ(back, marker);
}

TEST(VersionTest, PartsAndComparison) {
  struct Parts {
    const char* text;
    std::array<std::int64_t, 3> want;
  };
  const Parts parts[] = {
      {"v2.5.2", {2, 5, 2}},
      {"2.5", {2, 5, 0}},
      {"2.6.0-rc1", {2, 6, 0}},
      {"2.5.x", {2, 5, 0}},
      {"1.2.3.4", {1, 2, 0}},
      {"", {0, 0, 0}},
      {"  v3.1.4+build.7  ", {3, 1, 4}},
      {"3.1 beta", {3, 1, 0}},
      {"V2.5.2", {0, 5, 2}},  // only a lower-case "v" is dropped
      {"vv1.2", {0, 2, 0}},
      {"1..3", {1, 0, 3}},
      {"-1.2.3", {0, 0, 0}},  // cut at the "-": nothing is left
      {"99999999999999999999.1.1", {0, 1, 1}},
      {"9223372036854775807.0.1", {9223372036854775807, 0, 1}},
      {"\xef\xbc\x91.2", {0, 2, 0}},  // a full-width digit is no digit
  };
  for (const auto& p : parts) {
    EXPECT_EQ(VersionParts(p.text), p.want) << p.text;
  }

  struct Newer {
    const char* a;
    const char* b;
    bool newer;
  };
  const Newer newer[] = {
      {"2.10", "2.9.9", true},     {"2.9.9", "2.10", false}, {"2.5.2", "v2.5.2", false},
      {"v2.5.2", "2.5.2", false},  {"", "0.0.1", false},     {"", "", false},
      {"0.0.1", "", true},         {"3", "2.99.99", true},   {"2.6.0-rc1", "2.6.0", false},
      {"1.2.3.9", "1.2.0", false},
  };
  for (const auto& n : newer) {
    EXPECT_EQ(NewerVersion(n.a, n.b), n.newer) << n.a << " against " << n.b;
  }
}

TEST(ParseUpdateTest, ReadsTheSiteLink) {
  struct Case {
    const char* doc;
    SiteLink want;
  };
  const Case cases[] = {
      {R"({"format":"tarveloquin-update","version":1,"server":" https://portal.example/api// ",
           "projectId":"d-1","token":" t0k ","checkEverySec":29})",
       {"tarveloquin-update", 1, "https://portal.example/api", "d-1", " t0k ", 60}},
      {R"({"format":"tarveloquin-update","version":1,"server":"HTTPS://Portal.example",
           "projectId":"d","token":"t","checkEverySec":30})",
       {"tarveloquin-update", 1, "HTTPS://Portal.example", "d", "t", 30}},
      {R"({"format":"tarveloquin-update","version":1,"server":"http://localhost:8080/",
           "projectId":"d","token":"t"})",
       {"tarveloquin-update", 1, "http://localhost:8080", "d", "t", 60}},
      {R"({"format":"tarveloquin-update","version":1,"server":"http://127.0.0.1:9",
           "projectId":"d","token":"t","checkEverySec":3600})",
       {"tarveloquin-update", 1, "http://127.0.0.1:9", "d", "t", 3600}},
      {R"({"format":"tarveloquin-update","version":1,"server":"http://[::1]:9",
           "projectId":"d","token":"t","checkEverySec":-5})",
       {"tarveloquin-update", 1, "http://[::1]:9", "d", "t", 60}},
      // All of 127.0.0.0/8 stays on this machine.
      {R"({"format":"tarveloquin-update","version":1,"server":"http://127.0.0.2",
           "projectId":"d","token":"t"})",
       {"tarveloquin-update", 1, "http://127.0.0.2", "d", "t", 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = ParseUpdate(c.doc);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseUpdateTest, RefusedSiteLinks) {
  auto link = [](const std::string& server,
                 const std::string& rest = R"("projectId":"d","token":"t")") {
    return R"({"format":"tarveloquin-update","version":1,"server":)" + base::JsonQuote(server) +
           "," + rest + "}";
  };
  struct Case {
    std::string doc;
    std::string message;  // exact, or the start when it ends in ": "
  };
  const Case cases[] = {
      {"", "update.json is not readable: "},
      {"{", "update.json is not readable: "},
      {R"({"format":"tarveloquin-update","version":1,"checkEverySec":"60"})",
       "update.json is not readable: "},
      {R"({"format":"tarveloquin-update","version":2})",
       "update.json has format \"tarveloquin-update\" version 2; this runtime reads "
       "tarveloquin-update version 1"},
      {R"({"format":"tarveloquin-update"})",
       "update.json has format \"tarveloquin-update\" version 0; this runtime reads "
       "tarveloquin-update version 1"},
      {R"({"format":"Tarveloquin-Update","version":1})",
       "update.json has format \"Tarveloquin-Update\" version 1; this runtime reads "
       "tarveloquin-update version 1"},
      {link("ftp://portal.example"),
       "update.json names no server to ask (\"ftp://portal.example\")"},
      {link("https://"), "update.json names no server to ask (\"https:\")"},
      {link("https:///path"), "update.json names no server to ask (\"https:///path\")"},
      {link("  "), "update.json names no server to ask (\"\")"},
      {link("portal.example"), "update.json names no server to ask (\"portal.example\")"},
      {link("http://portal.example/"),
       "update.json names a server that is not encrypted (\"http://portal.example\"); only https "
       "is asked"},
      {link("http://128.0.0.1"),
       "update.json names a server that is not encrypted (\"http://128.0.0.1\"); only https is "
       "asked"},
      {link("http://localhost.portal.example"),
       "update.json names a server that is not encrypted (\"http://localhost.portal.example\"); "
       "only https is asked"},
      {link("https://portal.example", R"("projectId":"d","token":"   ")"),
       "update.json carries no token or design"},
      {link("https://portal.example", R"("projectId":"","token":"t")"),
       "update.json carries no token or design"},
      {link("https://portal.example", R"("token":"t")"), "update.json carries no token or design"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = ParseUpdate(c.doc);
    ASSERT_FALSE(got);
    ExpectMessage(got.error(), c.message);
  }
  // The token must not come back in a read error.
  auto got = ParseUpdate(R"({"format":"tarveloquin-update","version":1,"token":"Hunter2-tok)");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().find("Hunter2"), std::string::npos) << got.error().Message();
}

}  // namespace
}  // namespace tarveloquin::bundle
