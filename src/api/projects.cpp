// Project routes: list, create, read, save, delete, clone, export and import the saved projects,
// validate one, and exchange a project's devices and tags as io-tag files.
#include <cstdint>
#include <set>
#include <string>

#include "api/query.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "iotag/iotag.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "secrets/store.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

namespace {

// The largest io-tag document read from a request body.
constexpr std::size_t kMaxIoTagBody = std::size_t{32} << 20;

base::Result<project::Project> ReadProjectBody(const Request& r) {
  project::Project p;
  if (auto st = ReadBodyRecord(r, p); !st) return base::Fail(st.error());
  return p;
}

RawResponse JsonDownload(std::string filename, const base::Json& value) {
  base::JsonWriteOptions options;
  options.indent = 2;
  return RawResponse{"application/json", std::move(filename), base::WriteJson(value, options)};
}

}  // namespace

base::Result<Reply> Server::ListProjects(Request& /*r*/) {
  auto list = store_->Projects();
  if (!list) return base::Fail(list.error());
  base::Json out = base::Json::array();
  for (const store::ProjectSummary& s : *list) out.push_back(store::ToJson(s));
  return out;
}

base::Result<Reply> Server::CreateProject(Request& r) {
  std::string name;
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("name", name); }); !st) {
    return base::Fail(st.error());
  }
  name = std::string(base::TrimSpace(name));
  if (name.empty()) return base::Fail(ApiError(400, "the project needs a name"));
  project::Project p = project::New(name, clock_.Now().Utc());
  if (auto st = store_->SaveProject(p); !st) return base::Fail(st.error());
  Audit(r, "project-create", p.name);
  return project::ToJson(p);
}

base::Result<Reply> Server::GetProject(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  return project::ToJson(*p);
}

base::Result<Reply> Server::PutProject(Request& r) {
  auto p = ReadProjectBody(r);
  if (!p) return base::Fail(p.error());
  if (p->id != r.Param("id") || p->format != project::kFormat) {
    return base::Fail(ApiError(400, "not a gateway project, or the id does not match"));
  }
  // Saving gives a destination sent without an identifier its identifier: give it first, so its
  // credentials are stored under the identifier the saved project has.
  project::Normalize(*p);
  // Refused before any credential of it is stored.
  if (auto st = store_->AdmitProject(*p); !st) return base::Fail(st.error());
  if (auto st = ExtractSecrets(*p); !st) return base::Fail(st.error());
  if (auto st = store_->SaveProject(*p); !st) return base::Fail(st.error());
  return project::ToJson(*p);
}

base::Result<Reply> Server::DeleteProject(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  // The deployments made from the project stay, and so must the credentials their destinations
  // and devices run with: an owner whose identifier a stored deployment uses keeps its
  // credentials. When the deployments cannot be read, every credential stays.
  std::optional<std::set<std::string>> deployed = DeployedCredentialOwners();
  if (secrets_ != nullptr && deployed) {
    auto drop = [&](const std::string& id, std::string_view what) {
      if (id.empty() || deployed->contains(id)) return;
      if (auto st = secrets_->DeleteOwner(id); !st) {
        diag::Logf(log_, "warning", "project delete: credentials of {} {}: {}", what, id,
                   st.error().Message());
      }
    };
    for (const project::Destination& d : p->destinations) drop(d.id, "destination");
    for (const project::Device& d : p->devices) drop(d.id, "device");
  }
  if (auto st = store_->DeleteProject(p->id); !st) return base::Fail(st.error());
  Audit(r, "project-delete", p->name);
  return base::Json{{"ok", true}};
}

std::optional<std::set<std::string>> Server::DeployedCredentialOwners() {
  auto list = store_->Deployments(-1);
  if (!list) return std::nullopt;
  std::set<std::string> ids;
  for (const store::Deployment& d : *list) {
    auto p = store_->DeploymentProject(d.version);
    if (!p) return std::nullopt;
    for (const project::Destination& dest : p->destinations) ids.insert(dest.id);
    for (const project::Device& dev : p->devices) ids.insert(dev.id);
  }
  return ids;
}

base::Result<Reply> Server::CloneProject(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  // The copy would take the clashes along under new identifiers; they are named as the user
  // sees them here.
  if (auto st = store::RefuseNewClashes(*p, nullptr); !st) return base::Fail(st.error());
  project::Project copy = project::Clone(*p, p->name + " (copy)", clock_.Now().Utc());
  if (auto st = store_->SaveProject(copy); !st) return base::Fail(st.error());
  Audit(r, "project-clone", fmt::format("{} -> {}", p->name, copy.name));
  return project::ToJson(copy);
}

base::Result<Reply> Server::ExportProject(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  return JsonDownload(SlugName(p->name) + ".gateway.json", project::ToJson(*p));
}

base::Result<Reply> Server::ImportProject(Request& r) {
  auto p = ReadProjectBody(r);
  if (!p) return base::Fail(p.error());
  if (p->format != project::kFormat) {
    return base::Fail(ApiError(400, fmt::format("this is not an {} project file", kProductName)));
  }
  if (p->version > project::kVersion) {
    return base::Fail(ApiError(
        400,
        fmt::format("the project was written by a newer gateway (format version {})", p->version)));
  }
  // Clashes are named with the file's own identifiers, before a copy would renew them.
  if (auto st = store::RefuseNewClashes(*p, nullptr); !st) return base::Fail(st.error());
  // A saved project is never overwritten by an import: a file of a project that is already here
  // becomes a copy with fresh identifiers throughout.
  if (!p->id.empty() && store_->Project(p->id)) {
    *p = project::Clone(*p, p->name, clock_.Now().Utc());
  }
  project::Normalize(*p);  // identifiers first, as in PUT
  if (auto st = store_->AdmitProject(*p); !st) return base::Fail(st.error());
  if (auto st = ExtractSecrets(*p); !st) return base::Fail(st.error());
  if (auto st = store_->SaveProject(*p); !st) return base::Fail(st.error());
  Audit(r, "project-import", p->name);
  return project::ToJson(*p);
}

base::Result<Reply> Server::ValidateProject(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  return validation::ToJson(Validate(*p));
}

base::Result<Reply> Server::ExportIoTagFile(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  return JsonDownload(SlugName(p->name) + ".io-tag.json",
                      iotag::ToJson(iotag::ExportIoTag(*p, clock_.Now())));
}

base::Result<Reply> Server::ImportIoTagFile(Request& r) {
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  std::string_view body = r.http.body;
  if (body.size() > kMaxIoTagBody) body = body.substr(0, kMaxIoTagBody);
  std::string deviceId = QueryValue(r.query, "deviceId").value_or("");
  auto result = iotag::ImportIoTag(*p, body, deviceId, clock_.Now());
  if (!result) return base::Fail(ApiError(400, result.error().Message()));
  if (auto st = store_->SaveProject(*p); !st) return base::Fail(st.error());
  Audit(r, "io-tag-import",
        fmt::format("{}: {} tags, {} devices", p->name, result->tags, result->devices));
  base::Json out = base::Json::object();
  out["result"] = iotag::ToJson(*result);
  out["project"] = project::ToJson(*p);
  return out;
}

}  // namespace tarveloquin::api
