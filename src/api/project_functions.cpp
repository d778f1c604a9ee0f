// Project helpers shared by the routes that handle projects: the lookup of the saved project a
// path names, validation with the credential check, moving credentials out of a project, and the
// stem of download file names.
#include <utf8proc.h>

#include <algorithm>
#include <set>

#include "adapter/registry.hpp"
#include "api/bundle_install.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

namespace {

// The object with its members in ascending byte order of their names, at every depth, as a
// compact re-encoding with sorted keys writes it.
base::Json SortKeys(const base::Json& value) {
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const base::Json& item : value) out.push_back(SortKeys(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::string> keys;
  keys.reserve(value.size());
  for (const auto& [key, item] : value.items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  base::Json out = base::Json::object();
  for (const std::string& key : keys) out[key] = SortKeys(value.at(key));
  return out;
}

// The one credential an enabled destination of this kind and configuration cannot run without;
// empty when it needs none.
std::string RequiredCredential(const project::Destination& d) {
  if (!d.config->is_object()) return {};
  if (d.type == "http") {
    auto auth = d.config->find("auth");
    if (auth == d.config->end() || !auth->is_string()) return {};
    const std::string& mode = auth->get_ref<const std::string&>();
    if (mode == "bearer") return "token";
    if (mode == "api-key") return "apiKey";
    if (mode == "basic") return "password";
    return {};
  }
  if (d.type == "mqtt") {
    auto cert = d.config->find("clientCert");
    if (cert == d.config->end() || cert->is_null()) return {};
    if (cert->is_string() && cert->get_ref<const std::string&>().empty()) return {};
    return "clientKey";
  }
  return {};
}

}  // namespace

base::Result<project::Project> Server::Project(const Request& r) {
  auto p = store_->Project(r.Param("id"));
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  return p;
}

validation::Report Server::Validate(const project::Project& p) { return CheckDesign(p, secrets_); }

validation::Report CheckDesign(const project::Project& p, const secrets::Store* store,
                               const std::vector<bundle::Secret>& carried) {
  validation::Report report = validation::Validate(p);
  std::set<std::string> keys;
  if (store != nullptr) {
    for (std::string& k : store->Keys()) keys.insert(std::move(k));
  }
  for (const bundle::Secret& s : carried) {
    if (!s.value.empty()) keys.insert(s.destination + "/" + s.field);
  }
  for (const project::Destination& d : p.destinations) {
    if (!d.enabled) continue;
    std::string field = RequiredCredential(d);
    if (field.empty() || keys.contains(d.id + "/" + field)) continue;
    report.issues.push_back(
        {.level = "error",
         .scope = "destination",
         .id = d.id,
         .name = d.name,
         .field = field,
         .message = fmt::format("the {} is not set in the secret store", field)});
    report.errors++;
    report.ok = false;
  }
  // A device's sign-ins in fields its kind declares secret (a version 3 SNMP user's pass phrases).
  for (const project::Device& d : p.devices) {
    if (!d.enabled) continue;
    std::shared_ptr<const project::ProtocolDescription> description =
        project::FindProtocol(d.protocol);
    if (!description || !description->deviceSignIns) continue;
    const std::vector<std::string> secretKeys = SecretKeysOf(d.protocol);
    for (const project::SignIn& s : description->deviceSignIns(d)) {
      if (std::find(secretKeys.begin(), secretKeys.end(), s.field) == secretKeys.end() ||
          keys.contains(d.id + "/" + s.field)) {
        continue;
      }
      report.issues.push_back(
          {.level = "error",
           .scope = "device",
           .id = d.id,
           .name = d.name,
           .field = s.field,
           .message = fmt::format("the {} is not set in the secret store", s.field)});
      report.errors++;
      report.ok = false;
    }
  }
  return report;
}

base::Status Server::ExtractSecrets(project::Project& p) {
  for (project::Destination& d : p.destinations) {
    std::vector<std::string> secretKeys = SecretKeysOf(d.type);
    if (secretKeys.empty() || d.config->is_null() || !d.config->is_object()) continue;
    base::Json config = d.config;
    bool removed = false;
    for (const std::string& key : secretKeys) {
      auto it = config.find(key);
      if (it == config.end()) continue;
      if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        if (secrets_ == nullptr) {
          return base::Fail(ApiError(500, "no credential store is open"));
        }
        if (auto st = secrets_->Set(d.id + "/" + key, it->get_ref<const std::string&>()); !st) {
          return st;
        }
      }
      config.erase(key);
      removed = true;
    }
    if (removed) d.config = SortKeys(config);
  }
  // A device's pass phrases arrive beside its settings; only those its kind declares secret are
  // kept, in the store, and none stays in the project.
  for (project::Device& d : p.devices) {
    if (d.secrets.empty()) continue;
    const std::vector<std::string> secretKeys = SecretKeysOf(d.protocol);
    for (const auto& [key, value] : d.secrets) {
      if (value.empty() ||
          std::find(secretKeys.begin(), secretKeys.end(), key) == secretKeys.end()) {
        continue;
      }
      if (secrets_ == nullptr) return base::Fail(ApiError(500, "no credential store is open"));
      if (auto st = secrets_->Set(d.id + "/" + key, value); !st) return st;
    }
    d.secrets.clear();
  }
  return {};
}

std::vector<std::string> SecretKeysOf(std::string_view kind) {
  std::optional<adapter::Descriptor> d = adapter::Lookup(kind);
  if (!d) return {};
  return adapter::SecretKeys(*d);
}

base::Json StripSecrets(std::string_view kind, const base::Json& config) {
  if (!adapter::Lookup(kind) || !config.is_object()) return config;
  base::Json out = config;
  for (const std::string& key : SecretKeysOf(kind)) out.erase(key);
  return SortKeys(out);
}

std::string SlugName(std::string_view name) {
  std::string out;
  while (!name.empty()) {
    base::Rune r = base::DecodeRune(name);
    name.remove_prefix(r.length);
    // The character's lower-case form (not its case folding: a dotless i stays outside a-z).
    char32_t c =
        r.valid ? static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.code)))
                : char32_t{0xFFFD};
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      out += static_cast<char>(c);
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("gateway") : out;
}

}  // namespace tarveloquin::api
