#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "project/project.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;
using fixture::Dest;

// A saved project with one Modbus TCP device and one holding-register tag.
project::Project PumpProject(ApiFixture& api, std::string name) {
  project::Project p = project::New(std::move(name));
  project::Device d{.id = "dev-1",
                    .name = "Pump",
                    .enabled = true,
                    .protocol = "modbus-tcp",
                    .host = "10.0.0.5",
                    .port = 502,
                    .unitId = 3};
  p.devices = {d};
  project::Tag t;
  t.tagId = "tag-1";
  t.name = "flow";
  t.enabled = true;
  t.source = {.deviceId = "dev-1", .registerType = "holding", .address = 10, .quantity = 1};
  t.dataType = "uint16";
  p.tags = {t};
  return api.SaveProject(std::move(p));
}

std::vector<std::string> Names(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.value("name", ""));
  return out;
}

TEST(ProjectRoutesTest, CreateReadListCloneAndExport) {
  ApiFixture api;
  Answer blank = api.Send("POST", "/api/projects", R"({"NAME":"  "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Error(), "the project needs a name");
  EXPECT_EQ(api.Send("POST", "/api/projects", "").status, 400);

  Answer created = api.Send("POST", "/api/projects", R"({"Name":"  Line 3 / Press "})");
  ASSERT_EQ(created.status, 200) << created.body;
  base::Json p = created.Json();
  std::string id = p["id"];
  EXPECT_EQ(p["name"], "Line 3 / Press");
  EXPECT_EQ(p["format"], "tarveloquin-gateway-project");
  EXPECT_EQ(p["pollGroups"].size(), 3u);

  Answer read = api.Send("GET", "/api/projects/" + id);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.Json(), p);
  Answer missing = api.Send("GET", "/api/projects/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "project not found");

  // Cloning a copy again appends the suffix a second time.
  Answer copy = api.Send("POST", "/api/projects/" + id + "/clone");
  ASSERT_EQ(copy.status, 200) << copy.body;
  std::string copyId = copy.Json()["id"];
  EXPECT_NE(copyId, id);
  api.Clock().Advance(std::chrono::seconds(1));
  Answer copy2 = api.Send("POST", "/api/projects/" + copyId + "/clone");
  EXPECT_EQ(copy2.Json()["name"], "Line 3 / Press (copy) (copy)");

  api.Clock().Advance(std::chrono::seconds(1));
  ASSERT_EQ(api.Send("PUT", "/api/projects/" + id, created.body).status, 200);
  // Most recently changed first.
  Answer list = api.Send("GET", "/api/projects");
  EXPECT_EQ(Names(list.Json()),
            (std::vector<std::string>{"Line 3 / Press", "Line 3 / Press (copy) (copy)",
                                      "Line 3 / Press (copy)"}));

  Answer exported = api.Send("GET", "/api/projects/" + id + "/export");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.Header("Content-Type"), "application/json");
  EXPECT_EQ(exported.Header("Content-Disposition"),
            "attachment; filename=\"line-3-press.gateway.json\"");
  EXPECT_NE(exported.body.find("\n  \"format\": \"tarveloquin-gateway-project\""),
            std::string::npos);
  EXPECT_EQ(exported.Json()["id"], id);

  EXPECT_EQ(api.Audit(),
            (std::vector<std::string>{"local:project-create:Line 3 / Press",
                                      "local:project-clone:Line 3 / Press -> Line 3 / Press (copy)",
                                      "local:project-clone:Line 3 / Press (copy) -> Line 3 / Press "
                                      "(copy) (copy)"}));
}

TEST(ProjectRoutesTest, PutChecksIdAndFormat) {
  ApiFixture api;
  project::Project p = project::New("Boiler");
  p.id = "Abc-1";
  std::string body = project::Marshal(p);
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  project::Project other = p;
  other.format = "something-else";
  const Case cases[] = {
      {"/api/projects/abc-1", body, 400, "not a gateway project, or the id does not match"},
      {"/api/projects/Abc-1", project::Marshal(other), 400,
       "not a gateway project, or the id does not match"},
      {"/api/projects/Abc-1", "{\"id\":", 400, ""},
      // A new identifier creates the project.
      {"/api/projects/Abc-1", body, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = api.Send("PUT", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.Error(), c.error);
    } else if (c.status == 400) {
      EXPECT_TRUE(a.Error().starts_with("request body is not valid JSON: ")) << a.body;
    }
  }
  EXPECT_TRUE(api.Db().Project("Abc-1"));
  EXPECT_FALSE(api.Db().Project("abc-1"));
  // Saving writes no audit record.
  EXPECT_TRUE(api.Audit().empty());
}

// Records sharing an identifier, in one kind or across kinds: PUT and import refuse the project
// with 400 in the words of the project's check (the later record, its id, and who has it), and
// store nothing (no row, no credential). Records whose identifiers normalisation fills in are fine.
TEST(ProjectRoutesTest, SavingRefusesAnIdTakenTwice) {
  struct Case {
    std::string name;
    void (*change)(project::Project&);
    std::string error;  // empty: saved
  };
  const Case cases[] = {
      {"device", [](project::Project& p) { p.devices.push_back(p.devices[0]); },
       "device \"Pump\" (id \"dev-1\"): identifier is also used by device Pump"},
      {"tag", [](project::Project& p) { p.tags.push_back(p.tags[0]); },
       "tag \"flow\" (id \"tag-1\"): identifier is also used by tag flow"},
      {"poll group", [](project::Project& p) { p.pollGroups.push_back(p.pollGroups[1]); },
       "poll group \"Normal\""},
      {"destination",
       [](project::Project& p) {
         p.destinations.push_back(p.destinations[0]);
         p.destinations[1].name = "second";
       },
       "destination \"second\" (id \"dest-1\"): identifier is also used by destination web"},
      {"route",
       [](project::Project& p) {
         p.routes = {project::Route{.id = "r", .name = "one"},
                     project::Route{.id = "r", .name = "two"}};
       },
       "route \"two\" (id \"r\"): identifier is also used by route one"},
      {"alarm",
       [](project::Project& p) {
         p.alarms = {project::Alarm{.id = "a"}, project::Alarm{.id = "a"}};
       },
       "alarm \"\" (id \"a\")"},
      {"converter",
       [](project::Project& p) {
         p.converters = project::List<project::Converter>({{.id = "c"}, {.id = "c"}});
       },
       "converter \"\" (id \"c\")"},
      {"one id across kinds", [](project::Project& p) { p.tags[0].tagId = "dev-1"; },
       "tag \"flow\" (id \"dev-1\"): identifier is also used by device Pump"},
      {"ids left to normalisation",
       [](project::Project& p) {
         p.routes = {project::Route{}, project::Route{}};
         p.converters = project::List<project::Converter>({{.name = "a"}, {.name = "b"}});
       },
       ""},
  };
  for (const Case& c : cases) {
    for (const bool import : {false, true}) {
      ApiFixture api;
      project::Project p = project::New("Pump station");
      p.id = "p1";
      p.devices = {project::Device{.id = "dev-1", .name = "Pump", .protocol = "modbus-tcp"}};
      project::Tag t;
      t.tagId = "tag-1";
      t.name = "flow";
      p.tags = {t};
      p.destinations = {Dest("dest-1", "web", "http", true,
                             R"({"url":"http://127.0.0.1:1/in","auth":"bearer","token":"T"})")};
      c.change(p);
      Answer a = import ? api.Send("POST", "/api/projects/import", project::Marshal(p))
                        : api.Send("PUT", "/api/projects/p1", project::Marshal(p));
      const std::string what = c.name + (import ? " (import)" : " (PUT)");
      if (c.error.empty()) {
        EXPECT_EQ(a.status, 200) << what << ": " << a.body;
        continue;
      }
      EXPECT_EQ(a.status, 400) << what << ": " << a.body;
      EXPECT_TRUE(a.Error().starts_with(c.error)) << what << ": " << a.Error();
      auto list = api.Db().Projects();
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty()) << what;
      EXPECT_TRUE(api.Secrets().Keys().empty()) << what;
    }
  }
}

TEST(ProjectRoutesTest, PutMovesCredentialsOutOfTheProject) {
  ApiFixture api;
  project::Project p = project::New("Line 1");
  p.destinations = {
      Dest("web", "web", "http", true,
           R"({"url":"http://127.0.0.1:1/in","auth":"basic","username":"u","password":"s3cret"})"),
      Dest("broker", "broker", "mqtt", true,
           R"({"url":"mqtt://127.0.0.1:1883","clientCert":"PEM","clientKey":"KEY"})"),
      // An empty password is dropped without storing anything, and then it is missing.
      Dest("empty", "empty", "http", true,
           R"({"url":"http://127.0.0.1:1/in","auth":"basic","password":""})"),
      Dest("off", "off", "http", false,
           R"({"url":"http://127.0.0.1:1/in","auth":"basic","password":""})"),
  };
  p.id = "p1";
  Answer put = api.Send("PUT", "/api/projects/p1", project::Marshal(p));
  ASSERT_EQ(put.status, 200) << put.body;

  // Neither the answer nor the saved row holds a credential.
  EXPECT_EQ(put.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(put.body.find("KEY"), std::string::npos);
  auto saved = api.Db().Project("p1");
  ASSERT_TRUE(saved);
  for (const auto& d : saved->destinations) {
    EXPECT_FALSE(d.config->contains("password")) << d.id;
    EXPECT_FALSE(d.config->contains("clientKey")) << d.id;
  }
  EXPECT_EQ((*saved->destinations[1].config)["clientCert"], "PEM");
  EXPECT_EQ(api.Secrets().Keys(), (std::vector<std::string>{"broker/clientKey", "web/password"}));
  EXPECT_EQ(api.Secrets().Get("web/password"), "s3cret");

  Answer report = api.Send("POST", "/api/projects/p1/validate", "ignored");
  ASSERT_EQ(report.status, 200) << report.body;
  base::Json doc = report.Json();
  std::vector<std::string> missing;
  for (const auto& issue : doc["issues"]) {
    if (issue.value("message", "").ends_with("not set in the secret store")) {
      missing.push_back(issue.value("id", "") + "/" + issue.value("field", "") + " " +
                        issue.value("name", ""));
    }
  }
  EXPECT_EQ(missing, (std::vector<std::string>{"empty/password empty"}));
  EXPECT_EQ(doc["ok"], false);

  EXPECT_EQ(api.Send("POST", "/api/projects/nope/validate").status, 404);
}

// A destination sent without an identifier gets one when the project is saved; its credential
// must be stored under that identifier, not under an empty one nobody can find again.
TEST(ProjectRoutesTest, CredentialOfADestinationWithoutIdFollowsItsSavedId) {
  ApiFixture api;
  project::Project p = project::New("Line 1");
  p.id = "p1";
  p.destinations = {Dest("", "web", "http", true,
                         R"({"url":"http://127.0.0.1:1/in","auth":"basic","password":"pw"})")};
  const std::pair<std::string, std::string> routes[] = {{"PUT", "/api/projects/p1"},
                                                        {"POST", "/api/projects/import"}};
  for (const auto& [method, path] : routes) {
    Answer a = api.Send(method, path, project::Marshal(p));
    ASSERT_EQ(a.status, 200) << path << " " << a.body;
    base::Json saved = a.Json();
    std::string dest = saved["destinations"][0]["id"];
    ASSERT_FALSE(dest.empty());
    EXPECT_EQ(api.Secrets().Get(dest + "/password"), "pw") << path;
    Answer report =
        api.Send("POST", "/api/projects/" + saved["id"].get<std::string>() + "/validate");
    base::Json doc = report.Json();
    for (const auto& issue : doc["issues"]) {
      EXPECT_NE(issue.value("field", ""), "password") << path << " " << issue.dump();
    }
  }
  for (const std::string& key : api.Secrets().Keys()) {
    EXPECT_FALSE(key.starts_with("/")) << key;
  }
}

// A credential that cannot be stored keeps the whole project from being saved: saving it without
// the credential would lose the value the user just typed.
TEST(ProjectRoutesTest, CredentialStoreFailureSavesNothing) {
  ApiFixture api;
  project::Project p = project::New("Line 1");
  p.id = "p1";
  p.destinations = {Dest("web", "web", "http", true,
                         R"({"url":"http://127.0.0.1:1/in","auth":"basic","password":"pw"})")};
  {
    std::ofstream broken(api.Secrets().Path(), std::ios::binary | std::ios::trunc);
    broken << "not an encrypted table";
  }
  const std::pair<std::string, std::string> routes[] = {{"PUT", "/api/projects/p1"},
                                                        {"POST", "/api/projects/import"}};
  for (const auto& [method, path] : routes) {
    Answer a = api.Send(method, path, project::Marshal(p));
    EXPECT_EQ(a.status, 500) << path << " " << a.body;
    EXPECT_NE(a.Error(), "<none>");
  }
  auto list = api.Db().Projects();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

TEST(ProjectRoutesTest, ImportNeverOverwritesASavedProject) {
  ApiFixture api;
  project::Project first = PumpProject(api, "Pump station");
  first.destinations = {Dest("dest-1", "web", "http", true,
                             R"({"url":"http://127.0.0.1:1/in","auth":"bearer","token":"T"})")};
  std::string file = project::Marshal(first);
  first.destinations[0].config->erase("token");
  api.SaveProject(first);
  auto before = api.Db().Project(first.id);
  ASSERT_TRUE(before);

  Answer a = api.Send("POST", "/api/projects/import", file);
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json copy = a.Json();
  EXPECT_NE(copy["id"], first.id);
  EXPECT_EQ(copy["name"], "Pump station");
  EXPECT_NE(copy["devices"][0]["id"], "dev-1");
  // References follow the new identifiers.
  EXPECT_EQ(copy["tags"][0]["source"]["deviceId"], copy["devices"][0]["id"]);
  std::string newDest = copy["destinations"][0]["id"];
  EXPECT_NE(newDest, "dest-1");
  EXPECT_FALSE(copy["destinations"][0]["config"].contains("token"));
  // The credential belongs to the imported copy's destination, not the saved project's.
  EXPECT_EQ(api.Secrets().Keys(), (std::vector<std::string>{newDest + "/token"}));

  auto unchanged = api.Db().Project(first.id);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(project::Marshal(*unchanged), project::Marshal(*before));
  auto list = api.Db().Projects();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(api.Audit(), (std::vector<std::string>{"local:project-import:Pump station"}));
}

TEST(ProjectRoutesTest, ImportChecksFormatAndVersion) {
  ApiFixture api;
  struct Case {
    std::string file;
    int status;
    std::string error;  // or the id the project is saved under ("*": a new one)
  };
  const Case cases[] = {
      {R"({"format":"tarveloquin-gateway-project","name":"No id","version":1})", 200, "*"},
      {R"({"format":"tarveloquin-gateway-project","id":"keep-me","name":"No version"})", 200,
       "keep-me"},
      {R"({"format":"tarveloquin-gateway-project","id":"v2","name":"New","version":2})", 400,
       "the project was written by a newer gateway (format version 2)"},
      {R"({"format":"tarveloquin-gateway-template","id":"t","name":"T","version":1})", 400,
       "this is not an Veltrane project file"},
      {R"({"name":"No format"})", 400, "this is not an Veltrane project file"},
  };
  for (const Case& c : cases) {
    Answer a = api.Send("POST", "/api/projects/import", c.file);
    EXPECT_EQ(a.status, c.status) << c.file << " " << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.Error(), c.error);
      continue;
    }
    base::Json p = a.Json();
    EXPECT_EQ(p["version"], 1);
    if (c.error == "*") {
      EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
    } else {
      EXPECT_EQ(p["id"], c.error);
    }
    EXPECT_TRUE(api.Db().Project(p["id"].get<std::string>()));
  }
  Answer bad = api.Send("POST", "/api/projects/import", "[1,2]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(bad.Error().starts_with("request body is not valid JSON: ")) << bad.body;
}

// Deleting a project removes the credentials of its destinations and devices, except those a
// stored deployment still runs with: after a restart the deployment would otherwise start without
// them.
TEST(ProjectRoutesTest, DeleteKeepsCredentialsOfDeployedDestinations) {
  ApiFixture api;
  project::Project p = project::New("Line 1");
  p.destinations = {Dest("deployed", "a", "http", true, R"({"url":"http://x","auth":"basic"})")};
  project::Device ups{.id = "ups", .name = "UPS", .protocol = "snmp", .host = "10.0.0.5"};
  p.devices = {ups};
  api.SaveProject(p);
  ASSERT_TRUE(api.Db().Deploy(p, "local", ""));
  // A destination and a device added to the draft after the deployment.
  p.destinations.push_back(
      Dest("draft", "b", "http", true, R"({"url":"http://x","auth":"basic"})"));
  ups.id = "switch";
  p.devices.push_back(ups);
  api.SaveProject(p);
  ASSERT_TRUE(api.Secrets().Set("deployed/password", "one"));
  ASSERT_TRUE(api.Secrets().Set("draft/password", "two"));
  ASSERT_TRUE(api.Secrets().Set("draft/extra", "three"));
  ASSERT_TRUE(api.Secrets().Set("other/password", "four"));
  ASSERT_TRUE(api.Secrets().Set("ups/authPassword", "five phrase"));
  ASSERT_TRUE(api.Secrets().Set("switch/authPassword", "six phrase"));

  Answer del = api.Send("DELETE", "/api/projects/" + p.id);
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(del.Json(), base::Json({{"ok", true}}));
  EXPECT_EQ(api.Secrets().Keys(),
            (std::vector<std::string>{"deployed/password", "other/password", "ups/authPassword"}));
  EXPECT_EQ(api.Send("GET", "/api/projects/" + p.id).status, 404);
  EXPECT_TRUE(api.Db().DeploymentProject(1));
  EXPECT_EQ(api.Audit(), (std::vector<std::string>{"local:project-delete:Line 1"}));

  EXPECT_EQ(api.Send("DELETE", "/api/projects/" + p.id).status, 404);
}

TEST(ProjectRoutesTest, IoTagExportAndImport) {
  ApiFixture api;
  project::Project source = PumpProject(api, "Pump Station");
  Answer file = api.Send("GET", "/api/projects/" + source.id + "/io-tag");
  ASSERT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.Header("Content-Disposition"),
            "attachment; filename=\"pump-station.io-tag.json\"");
  EXPECT_EQ(file.Json()["tags"].size(), 1u);

  // Into an empty project: the file's device is created.
  project::Project target = api.SaveProject(project::New("Target"));
  Answer a = api.Send("POST", "/api/projects/" + target.id + "/io-tag", file.body);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["result"]["devices"], 1);
  EXPECT_EQ(a.Json()["result"]["tags"], 1);
  auto saved = api.Db().Project(target.id);
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->devices.size(), 1u);
  EXPECT_EQ(saved->tags.size(), 1u);
  EXPECT_EQ(a.Json()["project"], project::ToJson(*saved));

  // With a device named in the query every entry goes to that device.
  project::Project second = PumpProject(api, "Second");
  second.devices[0].id = "target dev";
  second.tags.clear();
  api.SaveProject(second);
  Answer to = api.Send("POST", "/api/projects/" + second.id + "/io-tag?x=1&deviceId=target%20dev",
                       file.body);
  ASSERT_EQ(to.status, 200) << to.body;
  EXPECT_EQ(to.Json()["result"]["devices"], 0);
  auto withTag = api.Db().Project(second.id);
  ASSERT_TRUE(withTag);
  ASSERT_EQ(withTag->tags.size(), 1u);
  EXPECT_EQ(withTag->tags[0].source.deviceId, "target dev");

  Answer bad = api.Send("POST", "/api/projects/" + target.id + "/io-tag", "not json");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(api.Audit(),
            (std::vector<std::string>{"local:io-tag-import:Target: 1 tags, 1 devices",
                                      "local:io-tag-import:Second: 1 tags, 0 devices"}));
}

}  // namespace
}  // namespace tarveloquin::api
