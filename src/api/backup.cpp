// Backup and restore of every saved project. With a passphrase the backup also carries the
// credentials of the projects' destinations, sealed under a key derived from the passphrase;
// without one it carries the projects only, in the clear.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "diag/log_fn.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {

namespace {

constexpr std::string_view kBackupFormat = "tarveloquin-gateway-backup";
constexpr std::int64_t kBackupVersion = 1;
constexpr std::size_t kSaltSize = 16;
constexpr int kKeyIterations = 210000;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMinPassphrase = 8;

constexpr std::string_view kNotABackup = "this is not an Veltrane backup";
constexpr std::string_view kCannotOpen = "wrong passphrase, or the backup is damaged";

std::string DeriveKey(std::string_view passphrase, std::string_view salt) {
  return crypto::Pbkdf2Sha256(passphrase, salt, kKeyIterations, kKeySize);
}

// The owner part of a credential key: the text before the first "/"; empty for a key without one.
std::string OwnerOf(std::string_view key) {
  auto slash = key.find('/');
  return slash == std::string_view::npos ? std::string() : std::string(key.substr(0, slash));
}

// A backup document's members as read; absent members keep their defaults.
struct Document {
  std::string format;
  bool encrypted = false;
  std::string salt;
  std::string data;
  base::Json projects;  // null when absent
};

std::optional<Document> ReadDocument(const base::Json& j) {
  if (!j.is_object()) return std::nullopt;
  Document d;
  base::ObjectReader rd(j, "backup");
  std::int64_t version = 0;
  rd.Get("format", d.format);
  rd.Get("version", version);
  rd.Get("encrypted", d.encrypted);
  rd.Get("salt", d.salt);
  rd.Get("data", d.data);
  rd.Get("projects", d.projects);
  if (!rd.Finish()) return std::nullopt;
  if (!d.projects.is_null() && !d.projects.is_array()) return std::nullopt;
  return d;
}

base::Result<std::vector<project::Project>> ReadProjects(const base::Json& list) {
  std::vector<project::Project> out;
  if (list.is_null()) return out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    project::Project p;
    if (auto st = project::FromJson(list[i], fmt::format("projects[{}]", i), p); !st) {
      return base::Fail(st.error());
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

base::Result<std::string> Server::Backup(std::string_view passphrase) {
  auto list = store_->Projects();
  if (!list) return base::Fail(list.error());
  base::Json projects = base::Json::array();
  std::set<std::string> destinations;
  for (const store::ProjectSummary& summary : *list) {
    auto p = store_->Project(summary.id);
    if (!p) continue;
    for (const auto& d : p->destinations) destinations.insert(d.id);
    projects.push_back(project::ToJson(*p));
  }

  base::Json doc = base::Json::object();
  doc["format"] = kBackupFormat;
  doc["version"] = kBackupVersion;
  doc["createdAt"] = base::FormatRfc3339(clock_.Now().Utc());
  if (passphrase.empty()) {
    doc["encrypted"] = false;
    if (!projects.empty()) doc["projects"] = std::move(projects);
  } else {
    if (passphrase.size() < kMinPassphrase) {
      return base::Fail(ApiError(400, "the passphrase must have at least 8 characters"));
    }
    base::Json secrets = base::Json::object();
    if (secrets_ != nullptr) {
      for (const auto& [key, value] : secrets_->Export(destinations)) secrets[key] = value;
    }
    base::Json payload = base::Json::object();
    payload["projects"] = std::move(projects);
    payload["secrets"] = std::move(secrets);
    std::string salt = crypto::RandomBytes(kSaltSize);
    auto sealed = secrets::Encrypt(DeriveKey(passphrase, salt), base::WriteJson(payload));
    if (!sealed) return base::Fail(sealed.error());
    doc["encrypted"] = true;
    doc["salt"] = crypto::Base64Encode(salt);
    doc["data"] = crypto::Base64Encode(*sealed);
  }
  return base::WriteJson(doc, {.indent = 2});
}

base::Result<Reply> Server::BackupRoute(Request& r) {
  // A missing or unreadable body is no error: the backup is then made without a passphrase.
  std::string passphrase;
  if (!ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("passphrase", passphrase); })) {
    passphrase.clear();
  }
  auto doc = Backup(passphrase);
  // Recorded whatever the outcome, a refused passphrase included.
  Audit(r, "backup", passphrase.empty() ? "encrypted=false" : "encrypted=true");
  if (!doc) return base::Fail(doc.error());
  base::Time::Civil t = clock_.Now().Local().Fields();
  std::string name = fmt::format("{}-{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}.json", kBackupFormat,
                                 t.year, t.month, t.day, t.hour, t.minute, t.second);
  return Reply(RawResponse{"application/json", std::move(name), std::move(*doc)});
}

base::Result<std::int64_t> Server::Restore(const base::Json& document,
                                           std::string_view passphrase) {
  std::optional<Document> doc = ReadDocument(document);
  if (!doc || doc->format != kBackupFormat)
    return base::Fail(ApiError(400, std::string(kNotABackup)));

  std::vector<project::Project> projects;
  std::map<std::string, std::string> credentials;
  if (doc->encrypted) {
    // A salt or data that is not Base64 leaves nothing to open, which then fails.
    std::string salt = crypto::Base64Decode(doc->salt).value_or("");
    std::string data = crypto::Base64Decode(doc->data).value_or("");
    auto opened = secrets::Decrypt(DeriveKey(passphrase, salt), data);
    if (!opened) return base::Fail(ApiError(400, std::string(kCannotOpen)));
    auto payload = base::ParseJson(*opened);
    if (!payload) return base::Fail(ApiError(400, payload.error().Message()));
    if (!payload->is_object()) {
      return base::Fail(ApiError(400, fmt::format("cannot read {} into the backup's content",
                                                  base::JsonTypeName(*payload))));
    }
    base::Json list;
    base::Json secrets;
    base::ObjectReader rd(*payload, "");
    rd.Get("projects", list);
    rd.Get("secrets", secrets);
    if (auto st = rd.Finish(); !st) return base::Fail(ApiError(400, st.error().Message()));
    if (!list.is_null() && !list.is_array()) {
      return base::Fail(ApiError(
          400, "projects: cannot read " + std::string(base::JsonTypeName(list)) + " into a list"));
    }
    auto read = ReadProjects(list);
    if (!read) return base::Fail(ApiError(400, read.error().Message()));
    projects = std::move(*read);
    if (!secrets.is_null()) {
      if (!secrets.is_object()) {
        return base::Fail(ApiError(400, "secrets: cannot read " +
                                            std::string(base::JsonTypeName(secrets)) +
                                            " into an object"));
      }
      for (const auto& [key, value] : secrets.items()) {
        if (!value.is_string()) {
          return base::Fail(ApiError(400, fmt::format("secrets.{}: cannot read {} into a text", key,
                                                      base::JsonTypeName(value))));
        }
        credentials[key] = value.get<std::string>();
      }
    }
  } else {
    auto read = ReadProjects(doc->projects);
    if (!read) return base::Fail(ApiError(400, std::string(kNotABackup)));
    projects = std::move(*read);
  }

  // Credentials are taken back only for destinations of the restored projects, the same set a
  // backup exports; others (the local API's token, another subsystem's keys) are left alone. A
  // destination without an identifier gets a new one when saved: no key in the backup is its.
  std::set<std::string> destinations;
  for (const auto& p : projects) {
    for (const auto& d : p.destinations) {
      if (!d.id.empty()) destinations.insert(d.id);
    }
  }
  // A backup is a file anybody may have written or edited: secret fields left in a project's
  // destinations go to the credential store, as on every other way in, so that they are never
  // shown to viewers or exported. Normalising first gives a destination its identifier.
  for (auto& p : projects) project::Normalize(p);
  for (auto it = credentials.begin(); it != credentials.end();) {
    if (destinations.contains(OwnerOf(it->first))) {
      ++it;
      continue;
    }
    diag::Logf(log_, "warning",
               "restore: credential {} skipped: its owner is no destination of the backup",
               base::Quote(it->first));
    it = credentials.erase(it);
  }

  // A project of the backup that the store refuses (records sharing an identifier) refuses the
  // whole restore before anything is written.
  for (const auto& p : projects) {
    if (auto st = store_->AdmitProject(p); !st) {
      return base::Fail(
          ApiError(400, fmt::format("project {}: {}", base::Quote(p.name), st.error().Message())));
    }
  }
  auto count = static_cast<std::int64_t>(projects.size());
  for (auto& p : projects) {
    if (auto st = ExtractSecrets(p); !st) return base::Fail(ApiError(400, st.error().Message()));
    if (auto st = store_->SaveProject(p); !st) {
      return base::Fail(ApiError(400, st.error().Message()));
    }
  }
  if (!credentials.empty() && secrets_ == nullptr) {
    return base::Fail(ApiError(400, "the credential store is not open"));
  }
  for (const auto& [key, value] : credentials) {
    if (auto st = secrets_->Set(key, value); !st) {
      return base::Fail(ApiError(400, st.error().Message()));
    }
  }
  return count;
}

base::Result<Reply> Server::RestoreRoute(Request& r) {
  base::Json document;
  std::string passphrase;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("backup", document);
                               rd.Get("passphrase", passphrase);
                             });
      !st) {
    return base::Fail(st.error());
  }
  auto count = Restore(document, passphrase);
  if (!count) return base::Fail(count.error());
  Audit(r, "restore", fmt::format("{} projects", *count));
  base::Json j = base::Json::object();
  j["projects"] = *count;
  return j;
}

}  // namespace tarveloquin::api
