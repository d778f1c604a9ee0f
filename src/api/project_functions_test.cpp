#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/server.hpp"
#include "project/project.hpp"
#include "project/signins.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {
namespace {

using fixture::ApiFixture;
using fixture::Dest;

TEST(SlugNameTest, Table) {
  struct Case {
    std::string name;
    std::string slug;
  };
  const Case cases[] = {
      {"Line 3 / Press", "line-3-press"},
      {"\xC3\x96lpumpe 2", "lpumpe-2"},  // a leading letter outside a-z adds no "-"
      {"K\xC3\xA4se", "k-se"},
      {"!!!", "gateway"},
      {"", "gateway"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC", "gateway"},
      {"  Boiler--House  ", "boiler-house"},
      {"ABC_def.9", "abc-def-9"},
      {"tank\tfarm\n", "tank-farm"},
      // Lower case, not case folding: a dotless i and a long s have no lower-case form in a-z,
      // while a dotted capital I and the Kelvin sign lower-case to "i" and "k".
      {"I\xC5\x9F\xC4\xB1k", "i-k"},
      {"Pa\xC5\xBF\xC5\xBF", "pa"},
      {"\xC4\xB0zmir", "izmir"},
      {"5 \xE2\x84\xAA", "5-k"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SlugName(c.name), c.slug) << c.name;
  }
}

TEST(SecretKeysTest, FromTheDescriptorRegistry) {
  EXPECT_EQ(SecretKeysOf("http"), (std::vector<std::string>{"apiKey", "token", "password"}));
  EXPECT_EQ(SecretKeysOf("mqtt"), (std::vector<std::string>{"password", "clientKey"}));
  EXPECT_TRUE(SecretKeysOf("no-such-kind").empty());
}

TEST(StripSecretsTest, DropsSecretFieldsAndSortsKeys) {
  struct Case {
    std::string kind;
    std::string config;
    std::string want;
  };
  const Case cases[] = {
      {"mqtt", R"({"url":"mqtt://b","password":"p","clientKey":"k","clientId":"c"})",
       R"({"clientId":"c","url":"mqtt://b"})"},
      // Re-encoded with sorted keys even when nothing was removed.
      {"http", R"({"url":"http://x","auth":"none"})", R"({"auth":"none","url":"http://x"})"},
      // Not an object, or no descriptor: unchanged.
      {"http", R"("text")", R"("text")"},
      {"no-such-kind", R"({"z":1,"password":"p"})", R"({"z":1,"password":"p"})"},
  };
  for (const Case& c : cases) {
    base::Json got = StripSecrets(c.kind, base::ParseJson(c.config).value());
    EXPECT_EQ(base::WriteJson(got), c.want) << c.kind << " " << c.config;
  }
}

TEST(ExtractSecretsTest, MovesSecretFieldsIntoTheCredentialStore) {
  ApiFixture api;
  project::Project p = project::New("Line 1");
  p.destinations = {
      Dest("d-http", "web", "http", true,
           R"({"url":"http://x","auth":"basic","username":"u","password":"pw"})"),
      Dest("d-mqtt", "broker", "mqtt", true,
           R"({"url":"mqtt://b","clientCert":"CERT","clientKey":"KEY","password":""})"),
      // An empty text and a non-text value are removed without being stored.
      Dest("d-empty", "empty", "http", true, R"({"auth":"bearer","token":"","apiKey":5})"),
      // Nothing to remove: the configuration stays as it was, key order included.
      Dest("d-none", "plain", "http", true, R"({"url":"http://y","auth":"none"})"),
      // Not an object, and a kind without descriptor: left alone.
      Dest("d-list", "list", "mqtt", true, R"(["password"])"),
      Dest("d-unknown", "unknown", "ftp", true, R"({"password":"keep"})"),
  };
  ASSERT_TRUE(api.Api().ExtractSecrets(p));

  std::vector<std::string> configs;
  for (const auto& d : p.destinations) configs.push_back(base::WriteJson(d.config));
  EXPECT_EQ(configs, (std::vector<std::string>{
                         R"({"auth":"basic","url":"http://x","username":"u"})",
                         R"({"clientCert":"CERT","url":"mqtt://b"})",
                         R"({"auth":"bearer"})",
                         R"({"url":"http://y","auth":"none"})",
                         R"(["password"])",
                         R"({"password":"keep"})",
                     }));
  EXPECT_EQ(api.Secrets().Keys(),
            (std::vector<std::string>{"d-http/password", "d-mqtt/clientKey"}));
  EXPECT_EQ(api.Secrets().Get("d-http/password"), "pw");
  EXPECT_EQ(api.Secrets().Get("d-mqtt/clientKey"), "KEY");
}

// A version 3 SNMP device sent with its pass phrases: they go to the credential store under the
// device's id and never come back out of the project; a key its kind does not declare secret is
// dropped, not stored.
TEST(ExtractSecretsTest, MovesDevicePassPhrasesIntoTheCredentialStore) {
  ApiFixture api;
  auto p = project::Parse(R"({"format":"tarveloquin-gateway-project","id":"p1","name":"L",
    "devices":[
      {"id":"ups","name":"UPS","enabled":true,"protocol":"snmp","host":"10.0.0.5","version":"3",
       "username":"ops","securityLevel":"authPriv","authPassword":"auth phrase 1",
       "privPassword":"priv phrase 1"},
      {"id":"plc","name":"PLC","enabled":true,"protocol":"modbus-tcp","host":"10.0.0.6",
       "authPassword":"not a modbus field"}]})");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(api.Api().ExtractSecrets(*p));
  EXPECT_EQ(api.Secrets().Keys(),
            (std::vector<std::string>{"ups/authPassword", "ups/privPassword"}));
  EXPECT_EQ(api.Secrets().Get("ups/authPassword"), "auth phrase 1");
  EXPECT_EQ(api.Secrets().Get("ups/privPassword"), "priv phrase 1");
  const std::string saved = base::WriteJson(project::ToJson(*p));
  EXPECT_EQ(saved.find("phrase"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("not a modbus field"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"securityLevel\":\"authPriv\""), std::string::npos) << saved;

  // The listing asks for both pass phrases of the user.
  std::vector<std::string> wanted;
  for (const project::SignIn& s : project::SignIns(*p)) wanted.push_back(s.ownerId + "/" + s.field);
  EXPECT_EQ(wanted, (std::vector<std::string>{"ups/authPassword", "ups/privPassword"}));
}

// A device "password" goes the same way for every kind whose form declares it secret (a meter's,
// a broker's): into the store under the device, never into the project. A kind that does not
// declare it drops it, and an empty one (a form sent back unchanged) keeps what the store holds.
TEST(ExtractSecretsTest, MovesDevicePasswordsIntoTheCredentialStore) {
  ApiFixture api;
  ASSERT_TRUE(api.Secrets().Set("kept/password", "stored before"));
  auto p = project::Parse(R"({"format":"tarveloquin-gateway-project","id":"p1","name":"L",
    "devices":[
      {"id":"meter","name":"Meter","enabled":true,"protocol":"dlms-cosem","host":"10.0.0.7",
       "dlmsClient":32,"dlmsServer":17,"password":"meter pw 1"},
      {"id":"sub","name":"Sub","enabled":true,"protocol":"mqtt-in","host":"b","topic":"cmd/#",
       "username":"u1","password":"broker pw 2"},
      {"id":"spb","name":"Host","enabled":true,"protocol":"sparkplug","host":"b",
       "username":"u2","password":"broker pw 3"},
      {"id":"kept","name":"Kept","enabled":true,"protocol":"mqtt-in","host":"b","topic":"cmd/#",
       "username":"u3","password":""},
      {"id":"plc","name":"PLC","enabled":true,"protocol":"modbus-tcp","host":"10.0.0.6",
       "password":"not a modbus pw"}]})");
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE(api.Api().ExtractSecrets(*p));
  EXPECT_EQ(api.Secrets().Keys(), (std::vector<std::string>{"kept/password", "meter/password",
                                                            "spb/password", "sub/password"}));
  EXPECT_EQ(api.Secrets().Get("meter/password"), "meter pw 1");
  EXPECT_EQ(api.Secrets().Get("sub/password"), "broker pw 2");
  EXPECT_EQ(api.Secrets().Get("spb/password"), "broker pw 3");
  EXPECT_EQ(api.Secrets().Get("kept/password"), "stored before");
  const std::string saved = base::WriteJson(project::ToJson(*p));
  EXPECT_EQ(saved.find(" pw "), std::string::npos) << saved;
  EXPECT_EQ(saved.find("\"password\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"dlmsClient\":32"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"dlmsServer\":17"), std::string::npos) << saved;
  std::vector<std::string> wanted;
  for (const project::SignIn& s : project::SignIns(*p)) wanted.push_back(s.ownerId + "/" + s.field);
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(wanted, (std::vector<std::string>{"kept/password", "meter/password", "spb/password",
                                              "sub/password"}));
}

// The credential issues the server adds to design validation, as "id/field".
std::vector<std::string> CredentialIssues(const validation::Report& report) {
  std::vector<std::string> out;
  for (const auto& i : report.issues) {
    if (i.message.ends_with("is not set in the secret store")) {
      out.push_back(i.id + "/" + i.field);
      EXPECT_EQ(i.level, "error");
      EXPECT_TRUE(i.scope == "destination" || i.scope == "device") << i.scope;
      EXPECT_EQ(i.message, "the " + i.field + " is not set in the secret store");
    }
  }
  return out;
}

TEST(ProjectValidateTest, ReportsMissingCredentialsOfEnabledDestinations) {
  ApiFixture api;
  ASSERT_TRUE(api.Secrets().Set("stored/password", "pw"));
  project::Project p = project::New("Line 1");
  p.destinations = {
      Dest("stored", "a", "http", true, R"({"url":"http://x","auth":"basic"})"),
      Dest("basic", "b", "http", true, R"({"url":"http://x","auth":"basic"})"),
      Dest("bearer", "c", "http", true, R"({"url":"http://x","auth":"bearer"})"),
      Dest("apikey", "d", "http", true, R"({"url":"http://x","auth":"api-key"})"),
      Dest("off", "e", "http", false, R"({"url":"http://x","auth":"basic"})"),
      // Exact comparisons: another case, or a non-text auth, needs nothing.
      Dest("upper", "f", "http", true, R"({"url":"http://x","auth":"Basic"})"),
      Dest("cert", "g", "mqtt", true, R"({"url":"mqtt://b","clientCert":"PEM"})"),
      Dest("nocert", "h", "mqtt", true, R"({"url":"mqtt://b","clientCert":""})"),
      Dest("nullcert", "i", "mqtt", true, R"({"url":"mqtt://b","clientCert":null})"),
      Dest("notobj", "j", "http", true, R"("auth")"),
  };
  validation::Report design = validation::Validate(p);
  validation::Report report = api.Api().Validate(p);
  EXPECT_EQ(CredentialIssues(report),
            (std::vector<std::string>{"basic/password", "bearer/token", "apikey/apiKey",
                                      "cert/clientKey"}));
  EXPECT_EQ(report.errors, design.errors + 4);
  EXPECT_EQ(report.warnings, design.warnings);
  EXPECT_FALSE(report.ok);
  // The design findings come first, unchanged.
  ASSERT_GE(report.issues.size(), design.issues.size());
  EXPECT_TRUE(std::equal(design.issues.begin(), design.issues.end(), report.issues.begin()));
}

// Version 3 SNMP devices need the pass phrases their security level names; a user name of a kind
// whose descriptor has no secret field (OPC UA) is left to that kind.
TEST(ProjectValidateTest, ReportsMissingPassPhrasesOfEnabledDevices) {
  ApiFixture api;
  ASSERT_TRUE(api.Secrets().Set("ups/authPassword", "auth phrase 1"));
  auto p = project::Parse(R"({"format":"tarveloquin-gateway-project","id":"p1","name":"L",
    "devices":[
      {"id":"ups","name":"UPS","enabled":true,"protocol":"snmp","host":"10.0.0.5","version":"3",
       "username":"ops","securityLevel":"authPriv"},
      {"id":"sw","name":"Switch","enabled":true,"protocol":"snmp","host":"10.0.0.6","version":"3",
       "username":"ops","securityLevel":"authNoPriv"},
      {"id":"off","name":"Off","enabled":false,"protocol":"snmp","host":"10.0.0.7","version":"3",
       "username":"ops","securityLevel":"authPriv"},
      {"id":"v2","name":"V2","enabled":true,"protocol":"snmp","host":"10.0.0.8"},
      {"id":"ua","name":"UA","enabled":true,"protocol":"opcua-client","host":"10.0.0.9",
       "username":"op"}]})");
  ASSERT_TRUE(p) << p.error().Message();
  validation::Report design = validation::Validate(*p);
  validation::Report report = api.Api().Validate(*p);
  EXPECT_EQ(CredentialIssues(report),
            (std::vector<std::string>{"ups/privPassword", "sw/authPassword"}));
  EXPECT_EQ(report.errors, design.errors + 2);
}

}  // namespace
}  // namespace tarveloquin::api
