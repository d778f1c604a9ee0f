// Machine template routes: save a saved project as a template, list, read, edit, export, import
// and delete templates, and make a new saved project for one machine from a template.
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/text.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "project/template.hpp"
#include "project/template_check.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

namespace {

// The save and edit bodies: {"projectId", "name", "description", "parameters"}, members matched
// regardless of case.
struct TemplateBody {
  std::string projectId;
  std::string name;
  std::string description;
  project::List<project::Parameter> parameters;
};

base::Result<TemplateBody> ReadTemplateBody(const Request& r) {
  TemplateBody b;
  base::Json parameters;
  auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) {
    rd.Get("projectId", b.projectId);
    rd.Get("name", b.name);
    rd.Get("description", b.description);
    rd.Get("parameters", parameters);
  });
  if (!st) return base::Fail(st.error());
  if (parameters.is_null()) return b;
  if (!parameters.is_array()) {
    return base::Fail(ApiError(400, fmt::format("request body is not valid JSON: field "
                                                "\"parameters\" must be a list, not {}",
                                                base::JsonTypeName(parameters))));
  }
  b.parameters = project::List<project::Parameter>::Empty();
  for (std::size_t i = 0; i < parameters.size(); i++) {
    project::Parameter p;
    if (auto read = project::FromJson(parameters[i], fmt::format("parameters[{}]", i), p); !read) {
      return base::Fail(BodyError(read.error()));
    }
    b.parameters.push_back(std::move(p));
  }
  return b;
}

// The stored template; every failure, a template that no longer passes its check included, is
// a 404 with its text.
base::Result<project::Template> StoredTemplate(store::Store& db, const std::string& id) {
  auto t = db.Template(id);
  if (!t) return base::Fail(ApiError(404, t.error().Message()));
  if (!t->check) return base::Fail(ApiError(404, t->check.error().Message()));
  return std::move(t->tmpl);
}

}  // namespace

base::Result<Reply> Server::ListTemplates(Request& /*r*/) {
  auto list = store_->Templates();
  if (!list) return base::Fail(list.error());
  base::Json items = base::Json::array();
  for (const store::TemplateSummary& s : *list) items.push_back(store::ToJson(s));
  base::Json out = base::Json::object();
  out["templates"] = std::move(items);
  return out;
}

base::Result<Reply> Server::SaveTemplate(Request& r) {
  auto body = ReadTemplateBody(r);
  if (!body) return base::Fail(body.error());
  auto p = store_->Project(body->projectId);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  std::string name = base::TrimSpace(body->name).empty() ? p->name : body->name;
  project::Template t =
      project::NewTemplate(*p, std::move(name), body->description, clock_.Now().Utc());
  if (!body->parameters.empty()) t.parameters = body->parameters;
  if (auto st = project::Check(t); !st) return base::Fail(ApiError(400, st.error().Message()));
  if (auto st = store_->SaveTemplate(t); !st) return base::Fail(st.error());
  Audit(r, "template-save", fmt::format("{} from project {}", t.name, p->name));
  return project::ToJson(t);
}

base::Result<Reply> Server::GetTemplate(Request& r) {
  auto t = StoredTemplate(*store_, r.Param("id"));
  if (!t) return base::Fail(t.error());
  return project::ToJson(*t);
}

base::Result<Reply> Server::EditTemplate(Request& r) {
  auto t = StoredTemplate(*store_, r.Param("id"));
  if (!t) return base::Fail(t.error());
  auto body = ReadTemplateBody(r);
  if (!body) return base::Fail(body.error());
  if (!base::TrimSpace(body->name).empty()) t->name = body->name;
  t->description = body->description;
  t->parameters = body->parameters;
  if (auto st = project::Check(*t); !st) return base::Fail(ApiError(400, st.error().Message()));
  if (auto st = store_->SaveTemplate(*t); !st) return base::Fail(st.error());
  return project::ToJson(*t);
}

base::Result<Reply> Server::DeleteTemplate(Request& r) {
  std::string id = r.Param("id");
  if (auto st = store_->DeleteTemplate(id); !st) return base::Fail(st.error());
  Audit(r, "template-delete", id);
  return base::Json{{"ok", true}};
}

base::Result<Reply> Server::ExportTemplate(Request& r) {
  auto t = StoredTemplate(*store_, r.Param("id"));
  if (!t) return base::Fail(t.error());
  return RawResponse{"application/json", SlugName(t->name) + ".gateway-template.json",
                     project::MarshalTemplate(*t, 2)};
}

base::Result<Reply> Server::ImportTemplate(Request& r) {
  base::Result<project::Template> t = project::Template{};
  if (auto st = ReadBodyRecord(r, *t); !st) return base::Fail(st.error());
  if (auto st = project::Check(*t); !st) return base::Fail(ApiError(400, st.error().Message()));
  // A template carries no credential: the values of secret fields are dropped, not stored.
  if (t->project) {
    for (project::Destination& d : t->project->destinations) {
      d.config = StripSecrets(d.type, d.config);
    }
    // A parameter that only a secret field used went with it, and so does the default the file
    // gave it: rebuild the list from the placeholders that are left, as every read of it does.
    t->parameters = project::DetectParameters(*t, t->parameters);
  }
  if (auto st = store_->SaveTemplate(*t); !st) return base::Fail(st.error());
  Audit(r, "template-import", t->name);
  return project::ToJson(*t);
}

base::Result<Reply> Server::InstantiateTemplate(Request& r) {
  auto t = StoredTemplate(*store_, r.Param("id"));
  if (!t) return base::Fail(t.error());
  auto body = ReadJsonValue(r);
  if (!body) return base::Fail(body.error());
  if (!body->is_object()) {
    return base::Fail(ApiError(400, fmt::format("request body is not valid JSON: cannot read {} "
                                                "into an object",
                                                base::JsonTypeName(*body))));
  }
  // The body's own members are matched regardless of case, as in every request body.
  base::Json members = base::Json::object();
  for (std::string_view key : {"name", "values", "devices", "destinations", "keepIds"}) {
    if (const base::Json* v = base::FindKey(*body, key, base::KeyMatch::kIgnoreCase)) {
      members[std::string(key)] = *v;
    }
  }
  project::Instance in;
  if (auto st = project::FromJson(members, "", in); !st) return base::Fail(BodyError(st.error()));
  // Named with the template's identifiers, which the instance would renew.
  if (t->project) {
    if (auto st = store::RefuseNewClashes(*t->project, nullptr); !st) {
      return base::Fail(st.error());
    }
  }
  auto p = project::Instantiate(*t, in, clock_.Now().Utc());
  if (!p) return base::Fail(ApiError(400, p.error().Message()));
  project::Normalize(*p);
  if (auto st = store_->AdmitProject(*p); !st) return base::Fail(st.error());
  // Credentials given as destination overrides go to the credential store under the new
  // destinations' identifiers, never into the saved project.
  if (auto st = ExtractSecrets(*p); !st) return base::Fail(st.error());
  if (auto st = store_->SaveProject(*p); !st) return base::Fail(st.error());
  Audit(r, "template-instantiate", fmt::format("{} from template {}", p->name, t->name));
  base::Json out = base::Json::object();
  out["project"] = project::ToJson(*p);
  out["report"] = validation::ToJson(Validate(*p));
  return out;
}

}  // namespace tarveloquin::api
