#include "project/template.hpp"

#include "project/codec.hpp"

namespace tarveloquin::project {

using namespace codec;

Json ToJson(const Parameter& v) {
  Json j = Json::object();
  Always(j, "key", v.key);
  Always(j, "label", v.label);
  Always(j, "default", v.defaultValue);
  IfSet(j, "description", v.description);
  return j;
}

Status FromJson(const Json& j, std::string path, Parameter& out) {
  ObjectReader r(j, std::move(path));
  r.Get("key", out.key);
  r.Get("label", out.label);
  r.Get("default", out.defaultValue);
  r.Get("description", out.description);
  return r.Finish();
}

Json ToJson(const Template& v) {
  Json j = Json::object();
  Always(j, "format", v.format);
  Always(j, "version", v.version);
  Always(j, "id", v.id);
  Always(j, "name", v.name);
  Always(j, "description", v.description);
  Always(j, "createdAt", v.createdAt);
  Always(j, "parameters", v.parameters);
  Always(j, "project", v.project);
  return j;
}

Status FromJson(const Json& j, std::string path, Template& out) {
  ObjectReader r(j, std::move(path));
  r.Get("format", out.format);
  r.Get("version", out.version);
  r.Get("id", out.id);
  r.Get("name", out.name);
  r.Get("description", out.description);
  GetTime(r, "createdAt", out.createdAt);
  GetList(r, "parameters", out.parameters);
  GetRecord(r, "project", out.project);
  return r.Finish();
}

base::Result<Template> ParseTemplate(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Fail(j.error());
  Template t;
  if (auto st = FromJson(*j, "", t); !st) return base::Fail(st.error());
  return t;
}

std::string MarshalTemplate(const Template& t, int indent) {
  base::JsonWriteOptions options;
  options.indent = indent;
  return base::WriteJson(ToJson(t), options);
}

}  // namespace tarveloquin::project
