#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "project/project.hpp"
#include "project/template.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;
using fixture::Dest;

// A saved project of one machine kind: the device's host and the endpoint's path are parameters;
// the endpoint signs in with basic authentication, its password kept out of the project.
project::Project MachineProject(ApiFixture& api) {
  project::Project p = project::New("Press 1");
  p.description = "press {{machine}}";
  project::Device d{.id = "dev-1",
                    .name = "PLC",
                    .enabled = true,
                    .protocol = "modbus-tcp",
                    .host = "{{ip}}",
                    .port = 502,
                    .unitId = 1};
  p.devices = {d};
  p.destinations = {Dest("dest-1", "cloud", "http", true,
                         R"({"url":"http://127.0.0.1:1/{{line}}","auth":"basic","username":"u"})")};
  return api.SaveProject(std::move(p));
}

std::string SaveBody(const std::string& projectId, const std::string& name,
                     const std::string& extra = "") {
  return R"({"PROJECTID":")" + projectId + R"(","Name":")" + name +
         R"(","description":"two lines")" + extra + "}";
}

TEST(TemplateRoutesTest, SaveListReadEditExportDelete) {
  ApiFixture api;
  project::Project p = MachineProject(api);

  EXPECT_EQ(api.Send("POST", "/api/templates", SaveBody("nope", "x")).status, 404);

  // A blank name takes the project's; a listed parameter that is no placeholder is dropped, and
  // a placeholder the list misses gets an entry labelled with its key.
  Answer saved = api.Send(
      "POST", "/api/templates",
      SaveBody(p.id, "  ", R"(,"parameters":[{"key":"ip","label":"IP address"},{"key":"gone"}])"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  base::Json t = saved.Json();
  std::string id = t["id"];
  EXPECT_EQ(t["name"], "Press 1");
  EXPECT_EQ(t["format"], "tarveloquin-gateway-template");
  std::vector<std::string> params;
  for (const auto& prm : t["parameters"])
    params.push_back(prm.value("key", "") + "=" + prm.value("label", ""));
  EXPECT_EQ(params, (std::vector<std::string>{"ip=IP address", "line=line"}));

  api.Clock().Advance(std::chrono::seconds(1));
  Answer second = api.Send("POST", "/api/templates", SaveBody(p.id, "Press B"));
  ASSERT_EQ(second.status, 200) << second.body;

  // Newest first.
  Answer list = api.Send("GET", "/api/templates");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  base::Json listed = list.Json();
  for (const auto& s : listed["templates"]) names.push_back(s.value("name", ""));
  EXPECT_EQ(names, (std::vector<std::string>{"Press B", "Press 1"}));

  EXPECT_EQ(api.Send("GET", "/api/templates/" + id).Json(), t);
  Answer missing = api.Send("GET", "/api/templates/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "template not found");

  // An edit without a description clears it; a blank name keeps the stored one.
  Answer edited = api.Send("PUT", "/api/templates/" + id, R"({"name":" ","parameters":[]})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.Json()["name"], "Press 1");
  EXPECT_EQ(edited.Json()["description"], "");
  EXPECT_EQ(edited.Json()["parameters"].size(), 2u);
  EXPECT_EQ(api.Send("PUT", "/api/templates/nope", "{}").status, 404);

  Answer exported = api.Send("GET", "/api/templates/" + id + "/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Content-Disposition"),
            "attachment; filename=\"press-1.gateway-template.json\"");
  EXPECT_EQ(exported.Header("Content-Type"), "application/json");
  EXPECT_EQ(exported.body, project::MarshalTemplate(*project::ParseTemplate(exported.body), 2));

  // Deleting answers ok, also for an identifier nobody has.
  for (const std::string& del : {id, std::string("nope")}) {
    Answer a = api.Send("DELETE", "/api/templates/" + del);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Json(), base::Json({{"ok", true}}));
  }
  EXPECT_EQ(api.Send("GET", "/api/templates/" + id).status, 404);

  EXPECT_EQ(api.Audit(), (std::vector<std::string>{
                             "local:template-save:Press 1 from project Press 1",
                             "local:template-save:Press B from project Press 1",
                             "local:template-delete:" + id, "local:template-delete:nope"}));
}

TEST(TemplateRoutesTest, ImportStripsSecretsAndReplacesBySameId) {
  ApiFixture api;
  project::Project p = project::New("Broker line");
  p.destinations = {Dest(
      "m1", "broker", "mqtt", true,
      R"({"url":"mqtt://127.0.0.1:1883","username":"u","password":"pw","clientCert":"C","clientKey":"K"})")};
  project::Template t;
  t.format = "tarveloquin-gateway-template";
  t.version = 1;
  t.id = "tmpl-1";
  t.name = "Broker";
  t.project = p;
  std::string file = project::MarshalTemplate(t);

  for (int i = 0; i < 2; i++) {
    Answer a = api.Send("POST", "/api/templates/import", file);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  auto stored = api.Db().Template("tmpl-1");
  ASSERT_TRUE(stored);
  const base::Json& config = stored->tmpl.project->destinations[0].config;
  EXPECT_EQ(base::WriteJson(config),
            R"({"clientCert":"C","url":"mqtt://127.0.0.1:1883","username":"u"})");
  EXPECT_TRUE(api.Secrets().Keys().empty());
  auto list = api.Db().Templates();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 1u);

  struct Case {
    std::string body;
    std::string error;
  };
  const Case refused[] = {
      {R"({"format":"tarveloquin-gateway-project","name":"x","project":{}})",
       "this is not an Veltrane template (format \"tarveloquin-gateway-project\")"},
      {R"({"format":"tarveloquin-gateway-template","name":"x"})",
       "the template contains no project"},
      {R"({"format":"tarveloquin-gateway-template","name":" ","project":{}})",
       "the template needs a name"},
  };
  for (const Case& c : refused) {
    Answer a = api.Send("POST", "/api/templates/import", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.Error(), c.error);
  }
  Answer notJson = api.Send("POST", "/api/templates/import", "{");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_TRUE(notJson.Error().starts_with("request body is not valid JSON: ")) << notJson.body;
  EXPECT_EQ(api.Audit(), (std::vector<std::string>{"local:template-import:Broker",
                                                   "local:template-import:Broker"}));
}

// A secret field that held a placeholder takes the placeholder with it: the parameter it named
// (and the default the file gave it) is neither answered nor stored.
TEST(TemplateRoutesTest, ImportDropsParametersOnlyASecretFieldUsed) {
  ApiFixture api;
  project::Project p = project::New("Broker line");
  p.destinations = {
      Dest("m1", "broker", "mqtt", true, R"({"url":"mqtt://{{host}}:1883","password":"{{pw}}"})")};
  project::Template t;
  t.format = "tarveloquin-gateway-template";
  t.version = 1;
  t.id = "tmpl-1";
  t.name = "Broker";
  t.project = p;
  t.parameters = {{.key = "host", .label = "Host"},
                  {.key = "pw", .label = "Password", .defaultValue = "hunter2"}};
  Answer a = api.Send("POST", "/api/templates/import", project::MarshalTemplate(t));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find("hunter2"), std::string::npos) << a.body;
  base::Json answered = a.Json();
  EXPECT_EQ(answered["parameters"].size(), 1u);
  EXPECT_EQ(answered["parameters"][0]["key"], "host");
  // Nor is it on disk (the scan finds the stored template's label, so it reads the database).
  bool sawLabel = false;
  for (const auto& f : std::filesystem::recursive_directory_iterator(api.Dir())) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sawLabel = sawLabel || bytes.find("\"Host\"") != std::string::npos;
    EXPECT_EQ(bytes.find("hunter2"), std::string::npos) << f.path();
  }
  EXPECT_TRUE(sawLabel);
}

TEST(TemplateRoutesTest, InstantiateStoresCredentialsUnderTheNewDestination) {
  ApiFixture api;
  project::Project p = MachineProject(api);
  Answer saved = api.Send("POST", "/api/templates", SaveBody(p.id, "Press"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  std::string id = saved.Json()["id"];

  // Missing values are named and nothing is saved.
  Answer refused = api.Send("POST", "/api/templates/" + id + "/instantiate",
                            R"({"name":"Press 7","values":{"ip":"10.0.0.7"}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Error(), "no value for template parameter(s): line");
  Answer unknown = api.Send("POST", "/api/templates/" + id + "/instantiate",
                            R"({"name":"Press 7","destinations":{"edge":{}}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Error(), "the template has no destination \"edge\"");
  EXPECT_EQ(api.Send("POST", "/api/templates/nope/instantiate", "{}").status, 404);
  EXPECT_EQ(api.Send("POST", "/api/templates/" + id + "/instantiate", "[]").status, 400);
  ASSERT_EQ(api.Db().Projects()->size(), 1u);

  Answer made = api.Send("POST", "/api/templates/" + id + "/instantiate",
                         R"({"Name":"Press 7","VALUES":{"ip":"10.0.0.7","line":"l7"},)"
                         R"("destinations":{"cloud":{"password":"pw7"}}})");
  ASSERT_EQ(made.status, 200) << made.body;
  base::Json out = made.Json();
  const base::Json& np = out["project"];
  EXPECT_EQ(np["name"], "Press 7");
  EXPECT_EQ(np["description"], "press Press 7");
  EXPECT_EQ(np["devices"][0]["host"], "10.0.0.7");
  std::string dest = np["destinations"][0]["id"];
  EXPECT_NE(dest, "dest-1");
  EXPECT_EQ(np["destinations"][0]["config"]["url"], "http://127.0.0.1:1/l7");
  EXPECT_FALSE(np["destinations"][0]["config"].contains("password"));
  EXPECT_EQ(api.Secrets().Keys(), (std::vector<std::string>{dest + "/password"}));
  EXPECT_EQ(api.Secrets().Get(dest + "/password"), "pw7");

  auto stored = api.Db().Project(np["id"].get<std::string>());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->destinations[0].config->contains("password"));
  for (const auto& issue : out["report"]["issues"]) {
    EXPECT_NE(issue.value("field", ""), "password") << issue.dump();
  }
  EXPECT_EQ(api.Audit().back(), "local:template-instantiate:Press 7 from template Press");
}

}  // namespace
}  // namespace tarveloquin::api
