#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "service/fake.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

std::vector<std::string> Strings(const base::Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v.get<std::string>());
  return out;
}

bool Has(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

TEST(InfoRouteTest, DescribesTheGatewayToALocalCaller) {
  Options o;
  o.version = "1.4.0";
  o.lan = true;
  o.activation = true;  // no design file yet: still waiting for the first one
  ApiFixture f({.api = o});
  Answer a = f.Send("GET", "/api/info");
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json j = a.Json();

  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << a.body.substr(0, 200);
  EXPECT_EQ(j["user"], "local");
  EXPECT_EQ(j["role"], "admin");
  EXPECT_EQ(j["name"], "Veltrane");
  EXPECT_EQ(j["version"], "1.4.0");
  EXPECT_EQ(j["dataDir"], f.Dir().string());
  EXPECT_EQ(j["lan"], true);
  EXPECT_EQ(j["remote"], false);
  EXPECT_EQ(j["transport"], "http");
  EXPECT_EQ(j["canUninstall"], false);
  EXPECT_EQ(j["activation"], true);
  EXPECT_EQ(j["awaitingDesign"], true);
  EXPECT_EQ(j["byteOrders"], base::Json::parse(R"(["ABCD","BADC","CDAB","DCBA"])"));
  EXPECT_EQ(j["dataTypes"].size(), 12U);
  EXPECT_TRUE(j["adapters"].is_array());

  std::vector<std::string> temperature = Strings(j["units"]["temperature"]);
  for (const char* name : {"degc", "degf", "k"}) EXPECT_TRUE(Has(temperature, name)) << name;
  for (const auto& name : temperature) {
    EXPECT_FALSE(name == "c" || name == "f" || name.starts_with("\xC2\xB0")) << name;
  }

  // Once a design file is known the gateway no longer waits for one.
  f.Api().SetConfig("/data/design.json");
  EXPECT_EQ(f.Send("GET", "/api/info").Json()["awaitingDesign"], false);
}

TEST(SecretsRouteTest, SetClearAndListKeys) {
  ApiFixture f;
  ASSERT_TRUE(f.Secrets().Set("mqtt-1/password", "old"));

  // The answer is the list before the change; the next read has the new key.
  Answer set =
      f.Send("PUT", "/api/secrets", R"({"OwnerID":"http-1","field":"token","value":"s3cret"})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Strings(set.Json()), std::vector<std::string>{"mqtt-1/password"});
  Answer list = f.Send("GET", "/api/secrets");
  EXPECT_EQ(Strings(list.Json()), (std::vector<std::string>{"http-1/token", "mqtt-1/password"}));
  EXPECT_EQ(list.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(f.Secrets().Get("http-1/token"), "s3cret");

  // An empty value removes the key; removing one that is not there also succeeds.
  EXPECT_EQ(f.Send("PUT", "/api/secrets", R"({"ownerId":"mqtt-1","field":"password"})").status,
            200);
  EXPECT_EQ(f.Send("PUT", "/api/secrets", R"({"ownerId":"nope","field":"x","value":""})").status,
            200);
  EXPECT_EQ(Strings(f.Send("GET", "/api/secrets").Json()),
            std::vector<std::string>{"http-1/token"});

  std::vector<std::string> details;
  for (const auto& e : f.AuditLog()) {
    EXPECT_EQ(e.action, "secret-set");
    EXPECT_EQ(e.user, "local");
    details.push_back(e.detail);
  }
  EXPECT_EQ(details, (std::vector<std::string>{"nope/x (cleared)", "mqtt-1/password (cleared)",
                                               "http-1/token (set)"}));
}

TEST(SecretsRouteTest, RefusesIncompleteOrFaultyBodies) {
  ApiFixture f;
  struct Case {
    std::string body;
    std::string error;  // its beginning
  };
  const std::vector<Case> cases = {
      {R"({"field":"token","value":"v"})", "ownerId and field are required"},
      {R"({"ownerId":"http-1","value":"v"})", "ownerId and field are required"},
      {"", "request body is not valid JSON: "},
      {R"({"ownerId":7,"field":"x"})", "request body is not valid JSON: "},
  };
  for (const Case& c : cases) {
    Answer a = f.Send("PUT", "/api/secrets", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_TRUE(a.Error().starts_with(c.error)) << c.body << " -> " << a.Error();
  }
  EXPECT_TRUE(f.Secrets().Keys().empty());
  EXPECT_TRUE(f.AuditLog().empty());
}

TEST(AuditRouteTest, AnswersTheNewest500NewestFirst) {
  ApiFixture f;
  EXPECT_EQ(f.Send("GET", "/api/audit").body, "[]\n");
  for (int i = 1; i <= 700; ++i) {
    ASSERT_TRUE(f.Db().Audit("local", "deploy", "v" + std::to_string(i)));
  }
  base::Json list = f.Send("GET", "/api/audit").Json();
  ASSERT_EQ(list.size(), 500U);
  EXPECT_EQ(list.front()["detail"], "v700");
  EXPECT_EQ(list.back()["detail"], "v201");
  EXPECT_GT(list.front()["id"].get<std::int64_t>(), list.back()["id"].get<std::int64_t>());
  for (const char* key : {"id", "time", "user", "action", "detail"}) {
    EXPECT_TRUE(list.front().contains(key)) << key;
  }
}

TEST(ServiceRouteTest, ActionsAndTheirRefusals) {
  struct Case {
    std::string name;
    service::FakeState before;
    std::string action;
    int status;
    std::string text;  // the error's beginning, or the state's detail after success
  };
  const std::vector<Case> cases = {
      {"unknown word on an installed service",
       {.installed = true},
       "restart",
       409,
       "unknown action \"restart\""},
      {"no service to start", {}, "start", 409, "the service is not installed"},
      {"no service to uninstall", {}, "uninstall", 409, "the service is not installed"},
      {"no rights", {.admin = false}, "install", 409, "administrator rights are required: "},
      {"no service manager",
       {.supported = false},
       "install",
       409,
       "cannot reach the service manager: "},
      {"install", {}, "install", 200, "stopped"},
      {"start", {.installed = true}, "start", 200, "running"},
      {"stop", {.installed = true, .running = true}, "stop", 200, "stopped"},
      {"uninstall", {.installed = true, .running = true}, "uninstall", 200, "not installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service::FakeManager fake;
    fake.Set(c.before);
    ApiFixture f({.services = &fake});
    Answer a = f.Send("POST", "/api/service/" + c.action);
    ASSERT_EQ(a.status, c.status) << a.body;
    std::vector<store::AuditEntry> audit = f.AuditLog();
    if (c.status != 200) {
      EXPECT_TRUE(a.Error().starts_with(c.text)) << a.Error();
      EXPECT_TRUE(audit.empty());
      continue;
    }
    EXPECT_EQ(a.Json()["detail"], c.text);
    EXPECT_EQ(a.Json()["manager"], "systemd");
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_EQ(audit[0].action, "service-" + c.action);
    EXPECT_EQ(audit[0].detail, "");
  }
}

TEST(ServiceRouteTest, InstallRegistersTheDataDirectoryOnly) {
  service::FakeManager fake;
  Options o;
  o.config = "/srv/design.json";
  o.lan = true;
  o.activation = true;
  ApiFixture f({.api = o, .services = &fake});
  ASSERT_EQ(f.Send("POST", "/api/service/install").status, 200);
  EXPECT_EQ(fake.Get().args,
            (std::vector<std::string>{"run", "--service", "--data-dir", f.Dir().string()}));
  base::Json state = f.Send("GET", "/api/service").Json();
  EXPECT_EQ(state, base::Json::parse(R"({"supported":true,"manager":"systemd","installed":true,
                                         "running":false,"detail":"stopped"})"));
}

TEST(ServiceRouteTest, WithoutAServiceManagerNothingIsSupported) {
  ApiFixture f;
  base::Json state = f.Send("GET", "/api/service").Json();
  EXPECT_EQ(state["supported"], false);
  EXPECT_EQ(state["manager"], "systemd");
  EXPECT_EQ(state["installed"], false);
  Answer a = f.Send("POST", "/api/service/install");
  EXPECT_EQ(a.status, 409);
  EXPECT_TRUE(a.Error().starts_with("cannot reach the service manager: ")) << a.Error();
}

TEST(UninstallRouteTest, IsAlwaysRefusedWithoutAuditRecord) {
  ApiFixture f;
  Answer a = f.Send("POST", "/api/uninstall");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.Error(),
            "this gateway was not installed by the Linux package; use the uninstaller that came "
            "with it");
  EXPECT_TRUE(f.AuditLog().empty());
}

}  // namespace
}  // namespace tarveloquin::api
