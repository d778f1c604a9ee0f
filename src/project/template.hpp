// Machine templates: a project whose texts hold {{param}} placeholders, with the parameters it
// uses. The document's format word is "tarveloquin-gateway-template".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "project/list.hpp"
#include "project/project.hpp"

namespace tarveloquin::project {

inline constexpr std::string_view kTemplateFormat = "tarveloquin-gateway-template";
inline constexpr std::int64_t kTemplateVersion = 1;

struct Parameter {
  std::string key;           // the placeholder's name
  std::string label;         // what a form shows
  std::string defaultValue;  // key "default"; always written, empty means none
  std::string description;   // written if set

  bool operator==(const Parameter&) const = default;
};

struct Template {
  std::string format;
  std::int64_t version = 0;
  std::string id;
  std::string name;
  std::string description;
  base::Time createdAt;
  List<Parameter> parameters;      // sorted by key
  std::optional<Project> project;  // written as null when absent

  bool operator==(const Template&) const = default;
};

// Reads a template document; errors name the field ("project.tags[0].scale").
base::Result<Template> ParseTemplate(std::string_view text);
std::string MarshalTemplate(const Template& t, int indent = -1);

base::Json ToJson(const Parameter& v);
base::Json ToJson(const Template& v);
base::Status FromJson(const base::Json& j, std::string path, Parameter& out);
base::Status FromJson(const base::Json& j, std::string path, Template& out);

}  // namespace tarveloquin::project
