#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/openapi.hpp"
#include "base/files.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

struct Row {
  std::string pattern;  // method, blank, path; "/" alone for the catch-all
  std::string role;     // empty: no role check
};

// The API's whole surface in the order of registration.
const std::vector<Row>& RouteTable() {
  static const std::vector<Row> kRows = {
      {"GET /api/info", "viewer"},
      {"POST /api/login", ""},
      {"GET /api/session", ""},
      {"POST /api/logout", "viewer"},
      {"GET /api/openapi.json", ""},
      {"GET /api/projects", "viewer"},
      {"POST /api/projects", "admin"},
      {"GET /api/projects/{id}", "viewer"},
      {"PUT /api/projects/{id}", "admin"},
      {"DELETE /api/projects/{id}", "admin"},
      {"POST /api/projects/{id}/clone", "admin"},
      {"GET /api/projects/{id}/export", "viewer"},
      {"POST /api/projects/import", "admin"},
      {"POST /api/projects/{id}/validate", "viewer"},
      {"GET /api/projects/{id}/io-tag", "viewer"},
      {"POST /api/projects/{id}/io-tag", "admin"},
      {"GET /api/deployments", "viewer"},
      {"POST /api/projects/{id}/deploy", "admin"},
      {"POST /api/rollback", "admin"},
      {"GET /api/deployments/{version}/package", "admin"},
      {"POST /api/backup", "admin"},
      {"POST /api/restore", "admin"},
      {"POST /api/bundle/inspect", "admin"},
      {"POST /api/bundle", "admin"},
      {"POST /api/uninstall", "admin"},
      {"GET /api/screen/helper", ""},
      {"GET /api/remote-access", "viewer"},
      {"POST /api/remote-access", "admin"},
      {"GET /api/ota", "viewer"},
      {"POST /api/ota", "admin"},
      {"GET /api/update", "viewer"},
      {"POST /api/update/check", "operator"},
      {"POST /api/update/install", "admin"},
      {"POST /api/update/settings", "admin"},
      {"GET /api/runtime", "viewer"},
      {"POST /api/runtime/{action}", "operator"},
      {"GET /api/live", "viewer"},
      {"POST /api/tags/{id}/write", "operator"},
      {"GET /api/writes", "viewer"},
      {"GET /api/events", ""},
      {"GET /api/trends", "viewer"},
      {"GET /api/traffic", "viewer"},
      {"POST /api/traffic", "operator"},
      {"GET /api/logs", "viewer"},
      {"GET /api/audit", "admin"},
      {"GET /api/secrets", "admin"},
      {"PUT /api/secrets", "admin"},
      {"GET /api/users", "admin"},
      {"PUT /api/users", "admin"},
      {"DELETE /api/users/{name}", "admin"},
      {"GET /api/service", "viewer"},
      {"POST /api/service/{action}", "admin"},
      {"GET /api/serial-ports", "operator"},
      {"GET /api/discover", "operator"},
      {"POST /api/discover", "operator"},
      {"POST /api/discover/units", "operator"},
      {"DELETE /api/discover", "operator"},
      {"GET /api/scan", "operator"},
      {"POST /api/scan", "operator"},
      {"DELETE /api/scan", "operator"},
      {"POST /api/test/device", "operator"},
      {"POST /api/test/read", "operator"},
      {"POST /api/test/interpret", "viewer"},
      {"POST /api/test/destination", "operator"},
      {"GET /healthz", ""},
      {"GET /api/health", "viewer"},
      {"GET /api/alarms", "viewer"},
      {"POST /api/alarms/ack", "operator"},
      {"DELETE /api/alarms/history", "admin"},
      {"GET /api/deployments/{version}", "viewer"},
      {"GET /api/deployments/diff", "viewer"},
      {"POST /api/deployments/{version}/redeploy", "admin"},
      {"POST /api/deployments/{version}/restore", "admin"},
      {"GET /api/templates", "viewer"},
      {"POST /api/templates", "admin"},
      {"PUT /api/templates/{id}", "admin"},
      {"GET /api/templates/{id}", "viewer"},
      {"GET /api/templates/{id}/export", "viewer"},
      {"POST /api/templates/import", "admin"},
      {"DELETE /api/templates/{id}", "admin"},
      {"POST /api/templates/{id}/instantiate", "admin"},
      {"POST /api/bacnet/objects", "viewer"},
      {"POST /api/opcua/certificate", "viewer"},
      {"POST /api/opcua/certificate/regenerate", "admin"},
      {"/", ""},
  };
  return kRows;
}

std::string Describe(const std::string& pattern, const std::string& role) {
  return pattern + " [" + (role.empty() ? "no role check" : role) + "]";
}

// Every registered route stands in the table with its role, in the table's order. Rows that are
// not registered yet belong to routes still being built: they are listed and skipped, and checked
// as soon as they are registered.
TEST(RouteTableTest, RegisteredRoutesFollowTheTable) {
  ASSERT_EQ(RouteTable().size(), 85U);
  ApiFixture f;
  std::map<std::string, std::size_t> rowOf;
  for (std::size_t i = 0; i < RouteTable().size(); ++i) {
    ASSERT_TRUE(rowOf.emplace(RouteTable()[i].pattern, i).second) << RouteTable()[i].pattern;
  }

  std::set<std::string> registered;
  std::size_t lastRow = 0;
  std::string lastPattern;
  for (const Server::RouteEntry& e : f.Api().Routes()) {
    registered.insert(e.pattern);
    auto it = rowOf.find(e.pattern);
    if (it == rowOf.end()) {
      ADD_FAILURE() << "registered but not in the table: " << Describe(e.pattern, e.role);
      continue;
    }
    const Row& row = RouteTable()[it->second];
    EXPECT_EQ(Describe(e.pattern, e.role), Describe(row.pattern, row.role))
        << "row " << it->second + 1;
    EXPECT_GE(it->second, lastRow) << e.pattern << " is registered after " << lastPattern;
    lastRow = it->second;
    lastPattern = e.pattern;
  }

  std::vector<std::string> pending;
  for (std::size_t i = 0; i < RouteTable().size(); ++i) {
    if (!registered.contains(RouteTable()[i].pattern)) {
      pending.push_back(std::to_string(i + 1) + " " + RouteTable()[i].pattern);
    }
  }
  // The catch-all is always there, and last.
  ASSERT_FALSE(f.Api().Routes().empty());
  EXPECT_EQ(f.Api().Routes().back().pattern, "/");
  std::string list;
  for (const auto& p : pending) list += "\n  " + p;
  std::cout << pending.size() << " of " << RouteTable().size()
            << " rows not registered yet:" << list << "\n";
}

// The document's records are the table's rows that have one, with the table's roles (routes
// without a role check carry "-", but the event stream is documented as a viewer route).
TEST(RouteTableTest, DocumentRecordsMatchTheTable) {
  const std::set<std::string> kUndocumented = {
      "GET /api/openapi.json",
      "POST /api/bundle/inspect",
      "POST /api/bundle",
      "POST /api/uninstall",
      "GET /api/screen/helper",
      "GET /api/remote-access",
      "POST /api/remote-access",
      "GET /api/ota",
      "POST /api/ota",
      "GET /api/update",
      "POST /api/update/check",
      "POST /api/update/install",
      "POST /api/update/settings",
      "POST /api/tags/{id}/write",
      "GET /api/writes",
      "/",
  };
  std::vector<std::string> want;
  for (const Row& row : RouteTable()) {
    if (kUndocumented.contains(row.pattern)) continue;
    std::string role = row.role.empty() ? "-" : row.role;
    if (row.pattern == "GET /api/events") role = "viewer";
    want.push_back(Describe(row.pattern, role));
  }
  std::vector<std::string> got;
  for (const OperationRecord& rec : OperationRecords()) {
    std::string method(rec.method);
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    got.push_back(Describe(method + " " + std::string(rec.path), std::string(rec.role)));
    EXPECT_FALSE(rec.summary.empty()) << rec.path;
    EXPECT_FALSE(rec.tag.empty()) << rec.path;
  }
  EXPECT_EQ(got.size(), 69U);
  EXPECT_EQ(got, want);
}

// The document describes only what the server answers: every record has its route registered.
TEST(RouteTableTest, EveryDocumentedOperationIsServed) {
  ApiFixture f;
  std::set<std::string> registered;
  for (const Server::RouteEntry& e : f.Api().Routes()) registered.insert(e.pattern);
  for (const OperationRecord& rec : OperationRecords()) {
    std::string method(rec.method);
    for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string pattern = method + " " + std::string(rec.path);
    EXPECT_TRUE(registered.contains(pattern)) << pattern << " is documented but not served";
  }
}

constexpr std::string_view kGoldenVersion = "1.2.3";

std::filesystem::path GoldenFile() {
  return tarveloquin::testing::SourceDir() / "src/api/testdata/openapi.json";
}

TEST(OpenApiTest, DocumentEqualsTheGoldenFile) {
  std::string doc = OpenApiDocument(kGoldenVersion);
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(GoldenFile(), doc, 0644));
  }
  auto golden = base::ReadFile(GoldenFile());
  ASSERT_TRUE(golden) << golden.error().Message();
  EXPECT_EQ(doc, *golden) << "UPDATE_GOLDEN=1 rewrites the golden file";
  EXPECT_FALSE(doc.ends_with('\n'));
  // The characters <, > and & stay out of the text.
  EXPECT_NE(doc.find(R"(draft:\u003cprojectId\u003e)"), std::string::npos);
  EXPECT_NE(doc.find(R"(?from=3\u0026to=5)"), std::string::npos);

  base::Json j = base::ParseJson(doc).value_or(base::Json());
  std::vector<std::string> methods;
  for (const auto& [method, op] : j["paths"]["/api/templates/{id}"].items()) {
    methods.push_back(method);
  }
  EXPECT_EQ(methods, (std::vector<std::string>{"delete", "get", "put"}));
  for (const char* path :
       {"/api/openapi.json", "/api/writes", "/api/tags/{id}/write", "/api/uninstall", "/api/bundle",
        "/api/update", "/api/remote-access", "/api/screen/helper"}) {
    EXPECT_FALSE(j["paths"].contains(path)) << path;
  }
}

TEST(OpenApiTest, OnlyTheVersionFollowsTheProgram) {
  std::string a = OpenApiDocument("1.2.3");
  std::string b = OpenApiDocument("10.0.0-rc.1");
  auto ja = base::ParseJson(a);
  auto jb = base::ParseJson(b);
  ASSERT_TRUE(ja && jb);
  EXPECT_EQ((*jb)["info"]["version"], "10.0.0-rc.1");
  (*jb)["info"]["version"] = "1.2.3";
  EXPECT_EQ(*ja, *jb);
}

TEST(OpenApiTest, ServedWithoutRoleCheckOrCacheHeader) {
  Options o;
  o.version = "4.5.6";
  ApiFixture f({.api = o});
  Answer a = f.Send("GET", "/api/openapi.json");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.Header("Cache-Control"), std::nullopt);
  EXPECT_EQ(a.body, OpenApiDocument("4.5.6"));
}

// An independent OpenAPI parser and validator accepts the document as OpenAPI 3.0.3.
TEST(OpenApiTest, AcceptedByAnIndependentValidator) {
  std::filesystem::path peer = tarveloquin::testing::SourceDir() / "tests/openapi_peer";
  ASSERT_TRUE(std::filesystem::is_directory(peer / "node_modules"))
      << "scripts/setup.sh installs the validator";
  tarveloquin::testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "openapi.json", OpenApiDocument("1.2.3")));
  tarveloquin::testing::ProcessResult out = tarveloquin::testing::RunProcess(
      {"node", (peer / "validate.js").string(), (dir / "openapi.json")});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "valid 3.0.3 55 paths\n");
}

}  // namespace
}  // namespace tarveloquin::api
