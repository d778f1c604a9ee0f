#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "base/files.hpp"
#include "crypto/crypto.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"

namespace tarveloquin::api {
namespace {

using fixture::Answer;
using fixture::ApiFixture;

// Opens a sealed backup with Python's own PBKDF2 and AES-GCM and prints the payload.
constexpr const char* kOpenScript = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
doc = json.load(open(sys.argv[1]))
salt = base64.b64decode(doc["salt"], validate=True)
data = base64.b64decode(doc["data"], validate=True)
key = PBKDF2HMAC(hashes.SHA256(), 32, salt, 210000).derive(sys.argv[2].encode())
sys.stdout.write(AESGCM(key).decrypt(data[:12], data[12:], None).decode())
)";

// Seals the payload file under the passphrase the way the gateway does and prints the document.
constexpr const char* kSealScript = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
payload = open(sys.argv[1], "rb").read()
salt, nonce = os.urandom(16), os.urandom(12)
key = PBKDF2HMAC(hashes.SHA256(), 32, salt, 210000).derive(sys.argv[2].encode())
sealed = nonce + AESGCM(key).encrypt(nonce, payload, None)
json.dump({"format": "tarveloquin-gateway-backup", "version": 1,
           "createdAt": "2026-02-03T04:05:06Z", "encrypted": True,
           "salt": base64.b64encode(salt).decode(), "data": base64.b64encode(sealed).decode()},
          sys.stdout)
)";

project::Project PlantProject(const std::string& id, const std::string& destinationId) {
  project::Project p = project::New("Plant " + id);
  p.id = id;
  project::Destination d;
  d.id = destinationId;
  d.name = "Broker";
  d.type = "mqtt";
  d.config = base::Json::object();
  p.destinations.push_back(d);
  return p;
}

std::string Body(const base::Json& backup, const std::string& passphrase) {
  base::Json j = base::Json::object();
  j["backup"] = backup;
  j["passphrase"] = passphrase;
  return base::WriteJson(j);
}

// A sealed backup document holding `payload` as it is, sealed the way the gateway seals.
base::Json SealedDocument(const std::string& payload, const std::string& passphrase) {
  std::string salt = crypto::RandomBytes(16);
  auto sealed =
      secrets::Encrypt(crypto::Pbkdf2Sha256(passphrase, salt, 210000, 32), payload).value_or("");
  EXPECT_FALSE(sealed.empty());
  base::Json doc = base::Json::object();
  doc["format"] = "tarveloquin-gateway-backup";
  doc["version"] = 1;
  doc["encrypted"] = true;
  doc["salt"] = crypto::Base64Encode(salt);
  doc["data"] = crypto::Base64Encode(sealed);
  return doc;
}

std::vector<std::string> ProjectIds(store::Store& db) {
  std::vector<std::string> ids;
  auto list = db.Projects();
  EXPECT_TRUE(list);
  if (list) {
    for (const auto& s : *list) ids.push_back(s.id);
  }
  return ids;
}

TEST(BackupRouteTest, PlainBackupOfAnEmptyGateway) {
  tarveloquin::testing::ScopedTz tz(
      "XST-2");  // local time two hours ahead of UTC, without a zone database
  ApiFixture f;
  Answer a = f.Send("POST", "/api/backup");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  // Named from the local time, stamped in UTC.
  EXPECT_EQ(a.Header("Content-Disposition"),
            "attachment; filename=\"tarveloquin-gateway-backup-20260101-020000.json\"");
  EXPECT_EQ(a.body, R"({
  "format": "tarveloquin-gateway-backup",
  "version": 1,
  "createdAt": "2026-01-01T00:00:00Z",
  "encrypted": false
})");
  std::vector<store::AuditEntry> audit = f.AuditLog();
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].action, "backup");
  EXPECT_EQ(audit[0].detail, "encrypted=false");
}

TEST(BackupRouteTest, PassphraseLengthIsCountedInBytes) {
  struct Case {
    std::string body;
    int status;
    bool encrypted;
  };
  const std::vector<Case> cases = {
      {R"({"passphrase":"1234567"})", 400, true},
      {R"({"passphrase":"\u00e9\u00e9\u00e9\u00e9"})", 200, true},  // four characters, 8 bytes
      {R"({"passphrase":""})", 200, false},
      {"not json", 200, false},  // an unreadable body is a backup without passphrase
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ApiFixture f;
    Answer a = f.Send("POST", "/api/backup", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(a.Error(), "the passphrase must have at least 8 characters");
    } else {
      EXPECT_EQ(a.Json()["encrypted"], c.encrypted);
    }
    // Audited whatever the outcome.
    std::vector<store::AuditEntry> audit = f.AuditLog();
    ASSERT_EQ(audit.size(), 1U);
    EXPECT_EQ(audit[0].detail, c.encrypted ? "encrypted=true" : "encrypted=false");
  }
}

TEST(BackupRouteTest, SealedBackupOpensWithAnIndependentImplementation) {
  ApiFixture f;
  project::Project p = PlantProject("p1", "mqtt-1");
  ASSERT_TRUE(f.Db().SaveProject(p));
  ASSERT_TRUE(f.Secrets().Set("mqtt-1/password", "broker-pw"));
  ASSERT_TRUE(f.Secrets().Set("localapi/token", "not-exported"));

  const std::string passphrase = "correct horse";
  Answer a = f.Send("POST", "/api/backup", R"({"passphrase":"correct horse"})");
  ASSERT_EQ(a.status, 200) << a.body;
  base::Json doc = a.Json();
  EXPECT_EQ(doc["encrypted"], true);
  EXPECT_FALSE(doc.contains("projects"));
  EXPECT_EQ(a.body.find("broker-pw"), std::string::npos);

  std::filesystem::path file = f.Dir() / "backup.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, a.body));
  tarveloquin::testing::ProcessResult out = tarveloquin::testing::RunProcess(
      {tarveloquin::testing::kPython, "-c", kOpenScript, file.string(), passphrase});
  ASSERT_EQ(out.status, 0) << out.err;
  auto payload = base::ParseJson(out.out);
  ASSERT_TRUE(payload) << out.out;
  EXPECT_EQ((*payload)["secrets"], base::Json::parse(R"({"mqtt-1/password":"broker-pw"})"));
  ASSERT_EQ((*payload)["projects"].size(), 1U);
  EXPECT_EQ((*payload)["projects"][0]["id"], "p1");

  // Without credentials the payload still carries an empty object.
  ApiFixture empty;
  Answer none = empty.Send("POST", "/api/backup", R"({"passphrase":"correct horse"})");
  ASSERT_TRUE(base::WriteFileAtomic(file, none.body));
  out = tarveloquin::testing::RunProcess(
      {tarveloquin::testing::kPython, "-c", kOpenScript, file.string(), passphrase});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(base::ParseJson(out.out).value_or(base::Json())["secrets"], base::Json::object());
}

TEST(RestoreRouteTest, RestoresABackupSealedByAnIndependentImplementation) {
  ApiFixture f;
  ASSERT_TRUE(f.Secrets().Set("localapi/token", "kept"));

  // Credentials of owners that are no destination of the backup's projects are not taken.
  base::Json payload = base::Json::object();
  payload["projects"] = base::Json::array({project::ToJson(PlantProject("p9", "mqtt-9"))});
  payload["secrets"] =
      base::Json::parse(R"({"mqtt-9/password":"from-backup","localapi/token":"replaced?"})");
  std::filesystem::path file = f.Dir() / "payload.json";
  ASSERT_TRUE(base::WriteFileAtomic(file, base::WriteJson(payload)));
  tarveloquin::testing::ProcessResult sealed = tarveloquin::testing::RunProcess(
      {tarveloquin::testing::kPython, "-c", kSealScript, file.string(), "passphrase-9"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  auto doc = base::ParseJson(sealed.out);
  ASSERT_TRUE(doc) << sealed.out;

  // Another passphrase opens nothing and writes nothing.
  Answer wrong = f.Send("POST", "/api/restore", Body(*doc, "passphrase-8"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.Error(), "wrong passphrase, or the backup is damaged");
  EXPECT_TRUE(ProjectIds(f.Db()).empty());
  EXPECT_EQ(f.Secrets().Keys(), std::vector<std::string>{"localapi/token"});

  Answer a = f.Send("POST", "/api/restore", Body(*doc, "passphrase-9"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json(), base::Json::parse(R"({"projects":1})"));
  EXPECT_EQ(ProjectIds(f.Db()), std::vector<std::string>{"p9"});
  EXPECT_EQ(f.Secrets().Get("mqtt-9/password"), "from-backup");
  EXPECT_EQ(f.Secrets().Get("localapi/token"), "kept");
  std::vector<std::string> logged = f.Logged();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.find("localapi/token") != std::string::npos;
  })) << ::testing::PrintToString(logged);

  std::vector<std::string> actions;
  for (const auto& e : f.AuditLog()) actions.push_back(e.action + " " + e.detail);
  EXPECT_EQ(actions, std::vector<std::string>{"restore 1 projects"});
}

// Only keys of the form owner "/" field whose owner is a destination of the restored projects
// are taken, the same set a backup exports. A destination without an identifier gets a new one
// when saved, so no key belongs to it.
TEST(RestoreRouteTest, TakesOnlyKeysABackupCouldHaveExported) {
  ApiFixture f;
  project::Project p = PlantProject("p1", "mqtt-1");
  project::Destination unnamed = p.destinations[0];
  unnamed.id = "";
  p.destinations.push_back(unnamed);
  base::Json payload = base::Json::object();
  payload["projects"] = base::Json::array({project::ToJson(p)});
  payload["secrets"] =
      base::Json::parse(R"({"mqtt-1/password":"pw","mqtt-1":"no field","/token":"no owner"})");

  Answer a = f.Send("POST", "/api/restore",
                    Body(SealedDocument(base::WriteJson(payload), "12345678"), "12345678"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(f.Secrets().Keys(), std::vector<std::string>{"mqtt-1/password"});
}

// Whatever fails in opening a sealed backup answers 400 and writes nothing.
TEST(RestoreRouteTest, SealedBackupsThatCannotBeOpenedWriteNothing) {
  const std::string kPassphrase = "12345678";
  auto payload = [](const char* secrets) {
    base::Json j = base::Json::object();
    j["projects"] = base::Json::array({project::ToJson(PlantProject("p1", "mqtt-1"))});
    j["secrets"] = base::Json::parse(secrets);
    return base::WriteJson(j);
  };
  const std::string kGood = payload(R"({"mqtt-1/password":"pw"})");
  base::Json tampered = SealedDocument(kGood, kPassphrase);
  std::string data = crypto::Base64Decode(tampered["data"].get<std::string>()).value_or("");
  ASSERT_GT(data.size(), 20U);
  data[20] = static_cast<char>(data[20] ^ 1);
  tampered["data"] = crypto::Base64Encode(data);
  base::Json truncated = SealedDocument(kGood, kPassphrase);
  truncated["data"] = crypto::Base64Encode(std::string(11, 'x'));

  struct Case {
    std::string name;
    base::Json doc;
    std::string error;  // its beginning
  };
  const std::vector<Case> cases = {
      {"a changed byte", tampered, "wrong passphrase, or the backup is damaged"},
      {"shorter than the nonce", truncated, "wrong passphrase, or the backup is damaged"},
      {"no salt",
       [&] {
         base::Json d = SealedDocument(kGood, kPassphrase);
         d.erase("salt");
         return d;
       }(),
       "wrong passphrase, or the backup is damaged"},
      {"payload not JSON", SealedDocument("projects: none", kPassphrase), ""},
      {"secrets not an object", SealedDocument(payload("[]"), kPassphrase), "secrets: "},
      {"a secret not a text", SealedDocument(payload(R"({"mqtt-1/x":1})"), kPassphrase),
       "secrets.mqtt-1/x: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    Answer a = f.Send("POST", "/api/restore", Body(c.doc, kPassphrase));
    ASSERT_EQ(a.status, 400) << a.body;
    EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    EXPECT_NE(a.Error(), "this is not an Veltrane backup");
    EXPECT_TRUE(ProjectIds(f.Db()).empty());
    EXPECT_TRUE(f.Secrets().Keys().empty());
    EXPECT_TRUE(f.AuditLog().empty());
  }
}

// The salt and the nonce are drawn anew for every backup.
TEST(BackupRouteTest, EverySealedBackupHasItsOwnSaltAndNonce) {
  ApiFixture f;
  project::Project p = PlantProject("p1", "mqtt-1");
  ASSERT_TRUE(f.Db().SaveProject(p));
  base::Json a = f.Send("POST", "/api/backup", R"({"passphrase":"12345678"})").Json();
  base::Json b = f.Send("POST", "/api/backup", R"({"passphrase":"12345678"})").Json();
  ASSERT_TRUE(a["salt"].is_string() && b["salt"].is_string());
  EXPECT_NE(a["salt"], b["salt"]);
  std::string da = crypto::Base64Decode(a["data"].get<std::string>()).value_or("");
  std::string db = crypto::Base64Decode(b["data"].get<std::string>()).value_or("");
  ASSERT_GT(da.size(), 12U);
  EXPECT_EQ(crypto::Base64Decode(a["salt"].get<std::string>()).value_or("").size(), 16U);
  EXPECT_NE(da.substr(0, 12), db.substr(0, 12));
}

TEST(RestoreRouteTest, RoundTripBetweenGatewaysNeverDeletes) {
  ApiFixture from;
  project::Project p1 = PlantProject("p1", "mqtt-1");
  project::Project p2 = PlantProject("p2", "mqtt-2");
  ASSERT_TRUE(from.Db().SaveProject(p1));
  ASSERT_TRUE(from.Db().SaveProject(p2));
  ASSERT_TRUE(from.Secrets().Set("mqtt-1/password", "one"));
  base::Json sealed = from.Send("POST", "/api/backup", R"({"passphrase":"12345678"})").Json();
  base::Json plain = from.Send("POST", "/api/backup").Json();
  ASSERT_EQ(plain["projects"].size(), 2U);

  ApiFixture to;
  project::Project own = PlantProject("own", "mqtt-own");
  ASSERT_TRUE(to.Db().SaveProject(own));
  ASSERT_TRUE(to.Secrets().Set("mqtt-own/password", "mine"));

  // A plain backup brings projects only; what the gateway had stays.
  Answer a = to.Send("POST", "/api/restore", Body(plain, ""));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Json()["projects"], 2);
  EXPECT_EQ(to.Secrets().Keys(), std::vector<std::string>{"mqtt-own/password"});
  EXPECT_EQ(ProjectIds(to.Db()).size(), 3U);

  // The sealed one, twice: the same projects, now with their credential.
  for (int i = 0; i < 2; ++i) {
    to.Clock().Advance(std::chrono::seconds(1));
    ASSERT_EQ(to.Send("POST", "/api/restore", Body(sealed, "12345678")).status, 200);
  }
  EXPECT_EQ(ProjectIds(to.Db()).size(), 3U);
  EXPECT_EQ(to.Secrets().Get("mqtt-1/password"), "one");
  EXPECT_EQ(to.Secrets().Get("mqtt-own/password"), "mine");
  auto restored = to.Db().Project("p2");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->name, "Plant p2");
  EXPECT_EQ(restored->destinations.size(), 1U);
}

// Secret fields left in a backup's projects go to the credential store, as PUT and import move
// them: the restored project never shows them to viewers nor carries them into an export. A
// credential the sealed payload names for the same field is the one kept.
TEST(RestoreRouteTest, SecretFieldsInTheProjectsGoToTheCredentialStore) {
  const std::string kPassphrase = "12345678";
  auto projectWith = [](const std::string& destinationId, base::Json config) {
    project::Project p = PlantProject("p1", destinationId);
    p.destinations[0].config = std::move(config);
    return p;
  };
  auto plainDoc = [](const project::Project& p) {
    base::Json doc = base::Json::object();
    doc["format"] = "tarveloquin-gateway-backup";
    doc["version"] = 1;
    doc["encrypted"] = false;
    doc["projects"] = base::Json::array({project::ToJson(p)});
    return doc;
  };
  auto sealedDoc = [&](const project::Project& p, const char* secrets) {
    base::Json payload = base::Json::object();
    payload["projects"] = base::Json::array({project::ToJson(p)});
    payload["secrets"] = base::Json::parse(secrets);
    return SealedDocument(base::WriteJson(payload), kPassphrase);
  };
  const base::Json withPassword =
      base::Json::parse(R"({"brokerUrl":"mqtt://127.0.0.1:1883","password":"in-project"})");

  struct Case {
    std::string name;
    base::Json doc;
    std::string passphrase;
    std::map<std::string, std::string> want;  // every stored credential; key "*/…": any owner
  };
  const std::vector<Case> cases = {
      {"plain backup",
       plainDoc(projectWith("mqtt-1", withPassword)),
       "",
       {{"mqtt-1/password", "in-project"}}},
      {"sealed, no credential of its own",
       sealedDoc(projectWith("mqtt-1", withPassword), "{}"),
       kPassphrase,
       {{"mqtt-1/password", "in-project"}}},
      {"sealed, with the credential",
       sealedDoc(projectWith("mqtt-1", withPassword), R"({"mqtt-1/password":"in-payload"})"),
       kPassphrase,
       {{"mqtt-1/password", "in-payload"}}},
      {"destination without identifier",
       plainDoc(projectWith("", withPassword)),
       "",
       {{"*/password", "in-project"}}},
      {"empty secret field",
       plainDoc(projectWith("mqtt-1", base::Json::parse(R"({"password":"","clientKey":null})"))),
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    Answer a = f.Send("POST", "/api/restore", Body(c.doc, c.passphrase));
    ASSERT_EQ(a.status, 200) << a.body;

    auto saved = f.Db().Project("p1");
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->destinations.size(), 1U);
    const project::Destination& d = saved->destinations[0];
    ASSERT_FALSE(d.id.empty());
    EXPECT_FALSE(d.config->contains("password")) << *d.config;
    EXPECT_FALSE(d.config->contains("clientKey")) << *d.config;
    std::map<std::string, std::string> stored;
    for (const std::string& key : f.Secrets().Keys()) {
      std::string shown = key.starts_with(d.id + "/") ? "*" + key.substr(d.id.size()) : key;
      if (c.want.contains(key)) shown = key;
      stored[shown] = f.Secrets().Get(key);
    }
    EXPECT_EQ(stored, c.want);
    for (const char* target : {"/api/projects/p1", "/api/projects/p1/export"}) {
      Answer shown = f.Send("GET", target);
      EXPECT_EQ(shown.status, 200) << target;
      EXPECT_EQ(shown.body.find("in-pro"), std::string::npos) << target << shown.body;
    }
  }
}

TEST(RestoreRouteTest, RefusesWhatIsNotABackup) {
  const std::string kNotABackup = "this is not an Veltrane backup";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;  // its beginning
  };
  const std::vector<Case> cases = {
      {"other format", R"({"backup":{"format":"something-else","version":1}})", 400, kNotABackup},
      {"no backup", R"({"passphrase":"x"})", 400, kNotABackup},
      {"backup as text", R"({"backup":"{\"format\":\"tarveloquin-gateway-backup\"}"})", 400,
       kNotABackup},
      {"encrypted as text",
       R"({"backup":{"format":"tarveloquin-gateway-backup","encrypted":"yes"}})", 400, kNotABackup},
      {"projects not a list", R"({"backup":{"format":"tarveloquin-gateway-backup","projects":{}}})",
       400, kNotABackup},
      {"damaged data",
       R"({"backup":{"format":"tarveloquin-gateway-backup","encrypted":true,"salt":"AAAA",)"
       R"("data":"not base64"},"passphrase":"12345678"})",
       400, "wrong passphrase, or the backup is damaged"},
      {"body not JSON", "{", 400, "request body is not valid JSON: "},
      {"a later version", R"({"backup":{"format":"tarveloquin-gateway-backup","version":2}})", 200,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiFixture f;
    Answer a = f.Send("POST", "/api/restore", c.body);
    ASSERT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(a.Json()["projects"], 0);
      continue;
    }
    EXPECT_TRUE(a.Error().starts_with(c.error)) << a.Error();
    EXPECT_TRUE(f.AuditLog().empty());
  }
}

}  // namespace
}  // namespace tarveloquin::api
