// The deployment package as other tools read it: zipinfo (Info-ZIP) and Python's zipfile.
#include "api/package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "api/zip_writer.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "iotag/iotag.hpp"
#include "store/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kCaPem =
    "-----BEGIN CERTIFICATE-----\nMIIBca\n-----END CERTIFICATE-----\n";
constexpr std::string_view kClientPem = "  -----BEGIN CERTIFICATE-----\nMIIBcl\n";

project::Destination PackageDest(std::string id, std::string name, std::string type,
                                 base::Json config, bool enabled = true) {
  project::Destination d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.type = std::move(type);
  d.enabled = enabled;
  d.config = std::move(config);
  return d;
}

// A project with fixed identifiers. Destination names are already in slug form, so the member
// names do not depend on how names are turned into slugs.
project::Project Fixture() {
  project::Project p = project::New("line-1", base::Time::FromUnix(1'767'225'600));
  p.id = "5b1f0c2e-0000-4000-8000-000000000001";
  p.pollGroups = project::List<project::PollGroup>{};
  p.pollGroups.push_back(project::PollGroup{"pg-1", "Normal", 1000});
  p.destinations.push_back(PackageDest("d-broker", "plant-broker", "pkg-mqtt",
                                       base::Json{{"brokerUrl", "tls://broker:8883"},
                                                  {"clientCert", std::string(kClientPem)},
                                                  {"caCert", std::string(kCaPem)}}));
  // Blank after trimming: no member.
  p.destinations.push_back(PackageDest("d-http", "historian", "pkg-http",
                                       base::Json{{"caCert", " \n\t "}, {"url", "x"}}));
  // Disabled, and its name gives the same slug as the first: a second member of the same name.
  p.destinations.push_back(
      PackageDest("d-copy", "plant-broker", "pkg-mqtt", base::Json{{"caCert", "copy <&>"}}, false));
  // Not an object: no member, and the package is still written.
  p.destinations.push_back(PackageDest("d-odd", "odd", "pkg-http", base::Json("caCert")));
  return p;
}

base::Time PackedAt() { return base::Time::FromUnix(1'767'312'000, 500'000'000); }

std::string WriteZip(const tarveloquin::testing::TempDir& dir, const std::string& bytes) {
  std::string path = (dir / "package.zip").string();
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Descriptors of two test kinds, one with secret fields and one without.
adapter::Registration Kind(std::string name, std::vector<adapter::Field> fields) {
  adapter::Registration r;
  r.descriptor.name = std::move(name);
  r.descriptor.configSchema = std::move(fields);
  r.factory = [](const base::Json&,
                 const adapter::Deps&) -> base::Result<std::unique_ptr<adapter::Destination>> {
    return base::Fail("not made in these tests");
  };
  return r;
}

class PackageTest : public ::testing::Test {
 protected:
  PackageTest()
      : mqtt_(adapter::ReplaceForTest(Kind("pkg-mqtt", {{.key = "brokerUrl", .type = "string"},
                                                        {.key = "password", .type = "secret"},
                                                        {.key = "clientKey", .type = "secret"}}))),
        http_(adapter::ReplaceForTest(Kind("pkg-http", {{.key = "url", .type = "string"}}))) {}

  tarveloquin::testing::TempDir dir_;
  base::Registry<adapter::Registration>::Replacement mqtt_, http_;
};

TEST_F(PackageTest, ZipinfoSeesDeflatedMembersInOrderWithoutTimeOrExtraField) {
  auto zip = DeploymentPackage(Fixture(), 4, "1.2.3", PackedAt());
  ASSERT_TRUE(zip) << zip.error().Message();
  std::string path = WriteZip(dir_, *zip);

  auto listing = tarveloquin::testing::RunProcess({"zipinfo", "-1", path});
  ASSERT_EQ(listing.status, 0) << listing.err;
  EXPECT_EQ(listing.out,
            "certificates/plant-broker-cacert.pem\n"
            "certificates/plant-broker-clientcert.pem\n"
            "certificates/plant-broker-cacert.pem\n"
            "gateway-config.json\n"
            "io-tag.json\n"
            "routes.json\n"
            "deployment.json\n");

  auto verbose = tarveloquin::testing::RunProcess({"zipinfo", "-v", path});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  // Lines with their runs of blanks made single.
  auto count = [&](std::string_view line) {
    std::istringstream in(verbose.out);
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      std::istringstream words(l);
      std::string joined;
      for (std::string w; words >> w;) joined += (joined.empty() ? "" : " ") + w;
      if (joined == line) n++;
    }
    return n;
  };
  EXPECT_EQ(count("compression method: deflated"), 7);
  EXPECT_EQ(count("file last modified on (DOS date/time): 1980 000 0 00:00:00"), 7);
  EXPECT_EQ(count("length of extra field: 0 bytes"), 7);
}

TEST_F(PackageTest, PythonZipfileReadsEveryMemberBack) {
  project::Project p = Fixture();
  auto zip = DeploymentPackage(p, 4, "1.2.3", PackedAt());
  ASSERT_TRUE(zip) << zip.error().Message();
  std::string path = WriteZip(dir_, *zip);

  // One line per member: name, method, date and time, central and local extra lengths; then the
  // CRC check's verdict. Members are printed through the local header too.
  const char* script = R"PY(
import json, struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
raw = open(sys.argv[1], 'rb').read()
for i in z.infolist():
    sig, _, _, method, t, d, _, _, _, n, extra = struct.unpack('<IHHHHHIIIHH', raw[i.header_offset:i.header_offset + 30])
    print(i.filename, i.compress_type, list(i.date_time), len(i.extra), method, t, d, extra)
print('bad member:', z.testzip())
contents = {i.filename: z.read(i) for i in z.infolist() if not i.filename.startswith('certificates/')}
json.dump({k: json.loads(v) for k, v in contents.items()}, open(sys.argv[2], 'w'))
)PY";
  std::string out = (dir_ / "members.json").string();
  auto run =
      tarveloquin::testing::RunProcess({tarveloquin::testing::kPython, "-c", script, path, out});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "certificates/plant-broker-cacert.pem 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "certificates/plant-broker-clientcert.pem 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "certificates/plant-broker-cacert.pem 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "gateway-config.json 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "io-tag.json 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "routes.json 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "deployment.json 8 [1980, 0, 0, 0, 0, 0] 0 8 0 0 0\n"
            "bad member: None\n");

  auto members = base::ReadFile(out);
  ASSERT_TRUE(members);
  auto j = base::ParseJson(*members);
  ASSERT_TRUE(j);
  // The project file reads back as the project.
  auto back = project::Parse(base::WriteJson((*j)["gateway-config.json"]));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, p);
  EXPECT_EQ((*j)["routes.json"]["destinations"], project::ToJson(p)["destinations"]);
  EXPECT_EQ((*j)["routes.json"]["routes"], base::Json::array());
  EXPECT_EQ((*j)["io-tag.json"], iotag::ToJson(iotag::ExportIoTag(p, PackedAt())));
}

TEST_F(PackageTest, CertificatesAreStoredUntrimmed) {
  auto zip = DeploymentPackage(Fixture(), 4, "1.2.3", PackedAt());
  ASSERT_TRUE(zip);
  std::string path = WriteZip(dir_, *zip);
  auto client = tarveloquin::testing::RunProcess(
      {"unzip", "-p", path, "certificates/plant-broker-clientcert.pem"});
  ASSERT_EQ(client.status, 0) << client.err;
  EXPECT_EQ(client.out, kClientPem);
}

TEST_F(PackageTest, DescriptionMatchesTheGoldenText) {
  auto zip = DeploymentPackage(Fixture(), 4, "1.2.3", PackedAt());
  ASSERT_TRUE(zip) << zip.error().Message();
  std::string path = WriteZip(dir_, *zip);
  auto description = tarveloquin::testing::RunProcess({"unzip", "-p", path, "deployment.json"});
  ASSERT_EQ(description.status, 0) << description.err;

  // The credential keys follow the kinds' schemas, for every destination, disabled ones too.
  auto golden =
      base::ReadFile(tarveloquin::testing::SourceDir() / "src/api/testdata/deployment.golden.json");
  ASSERT_TRUE(golden) << golden.error().Message();
  std::vector<std::string> keys;
  for (const project::Destination& d : Fixture().destinations) {
    for (const std::string& k : SecretKeysOf(d.type)) keys.push_back(d.id + "/" + k);
  }
  std::string expected = *golden;
  expected.replace(expected.find("\"possibleKeys\": []"), 18,
                   keys.empty()
                       ? std::string("\"possibleKeys\": []")
                       : "\"possibleKeys\": [\n      \"" +
                             fmt::format("{}", fmt::join(keys, "\",\n      \"")) + "\"\n    ]");
  EXPECT_EQ(description.out, expected);
}

TEST_F(PackageTest, ProjectWithoutCertificatesHasFourMembers) {
  project::Project p = project::New("bare");
  auto zip = DeploymentPackage(p, 1, "1.2.3", PackedAt());
  ASSERT_TRUE(zip);
  std::string path = WriteZip(dir_, *zip);
  auto listing = tarveloquin::testing::RunProcess({"zipinfo", "-1", path});
  EXPECT_EQ(listing.out, "gateway-config.json\nio-tag.json\nroutes.json\ndeployment.json\n");
  auto description = tarveloquin::testing::RunProcess({"unzip", "-p", path, "deployment.json"});
  auto j = base::ParseJson(description.out);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["certificates"], base::Json::array());
  EXPECT_EQ((*j)["secrets"]["possibleKeys"], base::Json::array());
}

TEST(ZipWriterTest, EmptyArchiveAndBadNames) {
  ZipWriter zip;
  EXPECT_FALSE(zip.Add("", "x"));
  auto empty = zip.Finish();
  ASSERT_TRUE(empty);
  // The end record alone.
  EXPECT_EQ(empty->size(), 22u);
}

// The route on a real configuration database.
TEST(PackageRouteTest, DownloadsTheStoredVersionAsAZip) {
  fixture::ApiFixture api({.api = {.version = "9.9.9"}});
  ASSERT_TRUE(api.Db().Deploy(project::New("line-1"), "local", ""));

  auto get = [&](std::string target) {
    return api.Send({.path = std::move(target), .host = "localhost:8787"});
  };
  fixture::Answer resp = get("/api/deployments/1/package");
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.Header("Content-Type"), "application/zip");
  EXPECT_EQ(resp.Header("Content-Disposition"), "attachment; filename=\"line-1-v1-gateway.zip\"");
  EXPECT_TRUE(resp.body.starts_with("PK\x03\x04"));

  // A version that is not a number reads as 0.
  EXPECT_EQ(get("/api/deployments/2/package").body,
            "{\"error\":\"deployment version 2 not found\"}\n");
  EXPECT_EQ(get("/api/deployments/v1/package").body,
            "{\"error\":\"deployment version 0 not found\"}\n");
}

}  // namespace
}  // namespace tarveloquin::api
