#include "project/template.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kParameterFields = std::tuple{
    record::Always("key", &Parameter::key),
    record::Always("label", &Parameter::label),
    record::Always("default", &Parameter::defaultValue),
    record::IfSet("description", &Parameter::description),
};

Json ToJson(const Parameter& v) { return record::Write(v, kParameterFields); }

Status FromJson(const Json& j, std::string path, Parameter& out) {
  return record::Read(j, std::move(path), out, kParameterFields);
}

// An absent project is written as null.
constexpr auto kTemplateFields = std::tuple{
    record::Always("format", &Template::format),
    record::Always("version", &Template::version),
    record::Always("id", &Template::id),
    record::Always("name", &Template::name),
    record::Always("description", &Template::description),
    record::Always("createdAt", &Template::createdAt),
    record::Always("parameters", &Template::parameters),
    record::Always("project", &Template::project),
};

Json ToJson(const Template& v) { return record::Write(v, kTemplateFields); }

Status FromJson(const Json& j, std::string path, Template& out) {
  return record::Read(j, std::move(path), out, kTemplateFields);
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
