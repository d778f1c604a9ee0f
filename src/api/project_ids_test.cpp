// One identifier rule on every way a project is stored: no route stores a project that gains two
// records of one identifier, and a project stored before the rule can still be mended.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "base/json.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "project/template.hpp"
#include "project/template_check.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

// The later record named with the identifier the user sees (not the one a copy or an instance
// would give it), then who has it.
constexpr const char* kClash =
    R"(device "Pump 2" (id "pump"): identifier is also used by device Pump)";

// Two devices "pump" (Pump, Pump 2), each with a tag, as a gateway without the rule kept them.
project::Project Crowded(const std::string& id) {
  project::Project p = project::New("Pumps " + id);
  p.id = id;
  p.devices = {project::Device{.id = "pump", .name = "Pump", .protocol = "modbus-tcp"},
               project::Device{.id = "pump", .name = "Pump 2", .protocol = "modbus-tcp"}};
  for (const char* name : {"flow", "level"}) {
    project::Tag t;
    t.tagId = name;
    t.name = name;
    t.source.deviceId = "pump";
    p.tags.push_back(t);
  }
  return p;
}

std::vector<std::string> ProjectIds(ApiFixture& api) {
  std::vector<std::string> ids;
  auto list = api.Db().Projects();
  EXPECT_TRUE(list);
  if (list) {
    for (const auto& s : *list) ids.push_back(s.id);
  }
  return ids;
}

// Every route that stores a project made from a clashing one answers 400 with the check's words
// and stores nothing new.
TEST(ProjectIdRuleTest, NoRouteStoresAClash) {
  ApiFixture api;
  api.WriteProjectRow(Crowded("old"));
  ASSERT_TRUE(api.Db().Deploy(Crowded("gone"), "local", ""));
  project::Template t = project::NewTemplate(Crowded("tpl"), "Pumps", "");
  EXPECT_FALSE(api.Db().SaveTemplate(t));
  api.WriteTemplateRow(t);
  project::Template file = project::NewTemplate(Crowded("file"), "Pumps from a file", "");

  base::Json backup = base::Json::object();
  backup["format"] = "tarveloquin-gateway-backup";
  backup["version"] = 1;
  backup["encrypted"] = false;
  backup["projects"] =
      base::Json::array({project::ToJson(project::New("Fine")), project::ToJson(Crowded("fresh"))});
  base::Json restore = base::Json::object();
  restore["backup"] = backup;
  restore["passphrase"] = "";

  struct Case {
    std::string what, method, path, body;
  };
  const Case cases[] = {
      {"restore of a backup", "POST", "/api/restore", base::WriteJson(restore)},
      {"clone", "POST", "/api/projects/old/clone", ""},
      {"restore of a deployed version", "POST", "/api/deployments/1/restore", ""},
      {"template instance", "POST", "/api/templates/" + t.id + "/instantiate",
       R"({"name":"Line 2"})"},
      {"import", "POST", "/api/projects/import", project::Marshal(Crowded("new"))},
      {"import of a project already here", "POST", "/api/projects/import",
       project::Marshal(Crowded("old"))},
      {"PUT of a new project", "PUT", "/api/projects/new", project::Marshal(Crowded("new"))},
      {"make template", "POST", "/api/templates", R"({"projectId":"old","name":"Pumps 2"})"},
      {"template import", "POST", "/api/templates/import", project::MarshalTemplate(file)},
  };
  const std::vector<std::string> audited = api.Audit();
  for (const Case& c : cases) {
    Answer a = api.Send(c.method, c.path, c.body);
    EXPECT_EQ(a.status, 400) << c.what << ": " << a.body;
    EXPECT_NE(a.Error().find(kClash), std::string::npos) << c.what << ": " << a.Error();
    EXPECT_EQ(ProjectIds(api), std::vector<std::string>{"old"}) << c.what;
    // A refusal did nothing, so nothing is recorded as done.
    EXPECT_EQ(api.Audit(), audited) << c.what;
  }
  auto templates = api.Db().Templates();
  ASSERT_TRUE(templates);
  EXPECT_EQ(templates->size(), 1u);

  // The project's check names the same clash in the same words, on the later record's id.
  base::Json report = api.Send("POST", "/api/projects/old/validate").Json();
  bool found = false;
  for (const auto& issue : report["issues"]) {
    found = found ||
            (issue["scope"] == "device" && issue["name"] == "Pump 2" && issue["field"] == "id" &&
             issue["message"] == "identifier is also used by device Pump");
  }
  EXPECT_TRUE(found) << report.dump();
}

// A project stored with a clash opens, can be saved as it is and mended one record at a time, but
// no save adds a clash to it.
TEST(ProjectIdRuleTest, AStoredClashCanBeMendedButNotGrown) {
  ApiFixture api;
  project::Project p = Crowded("old");
  p.destinations = {
      fixture::Dest("web", "web", "http", true, R"({"url":"http://127.0.0.1:1/in"})"),
      fixture::Dest("web", "web 2", "http", true, R"({"url":"http://127.0.0.1:1/in"})")};
  api.WriteProjectRow(p);
  ASSERT_EQ(api.Send("GET", "/api/projects/old").status, 200);
  EXPECT_EQ(api.Send("PUT", "/api/projects/old", project::Marshal(p)).status, 200);
  // Tags brought by an io-tag file get identifiers of their own: the project is not stuck.
  Answer exported = api.Send("GET", "/api/projects/old/io-tag");
  ASSERT_EQ(exported.status, 200);
  Answer imported = api.Send("POST", "/api/projects/old/io-tag", exported.body);
  EXPECT_EQ(imported.status, 200) << imported.body;

  project::Project grown = p;
  grown.devices.push_back(grown.devices[0]);
  Answer a = api.Send("PUT", "/api/projects/old", project::Marshal(grown));
  EXPECT_EQ(a.status, 400) << a.body;
  grown = p;
  grown.tags[1].tagId = "flow";
  a = api.Send("PUT", "/api/projects/old", project::Marshal(grown));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_NE(a.Error().find("identifier is also used by tag flow"), std::string::npos) << a.Error();

  // Mending one clash while making another is no mend: the clash is the record and its
  // identifier, not how many there are.
  project::Project swapped = p;
  swapped.devices[1].id = "pump-2";
  swapped.tags[1].tagId = "pump";
  a = api.Send("PUT", "/api/projects/old", project::Marshal(swapped));
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.Error(), R"(tag "level" (id "pump"): identifier is also used by device Pump)");

  // One clash mended, the other left: saved; then the other.
  p.devices[1].id = "pump-2";
  ASSERT_EQ(api.Send("PUT", "/api/projects/old", project::Marshal(p)).status, 200);
  p.destinations.pop_back();
  ASSERT_EQ(api.Send("PUT", "/api/projects/old", project::Marshal(p)).status, 200);
  auto stored = api.Db().Project("old");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(project::IdClashes(*stored).empty());
  // Mended, it is held to the rule like any other.
  p.devices[1].id = "pump";
  EXPECT_EQ(api.Send("PUT", "/api/projects/old", project::Marshal(p)).status, 400);
}

}  // namespace
}  // namespace tarveloquin::api
