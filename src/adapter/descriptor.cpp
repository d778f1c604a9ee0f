#include "adapter/descriptor.hpp"

#include <utility>

namespace tarveloquin::adapter {

using base::Json;

Field NumberField(std::string key, std::string label, std::optional<Json> value, std::string group,
                  bool required) {
  return {.key = std::move(key),
          .label = std::move(label),
          .type = "number",
          .required = required,
          .defaultValue = std::move(value),
          .group = std::move(group)};
}

std::vector<std::string> SecretKeys(const Descriptor& d) {
  std::vector<std::string> keys;
  for (const Field& f : d.configSchema) {
    if (f.type == "secret") keys.push_back(f.key);
  }
  return keys;
}

Json ToJson(const Capabilities& c) {
  Json j = Json::object();
  j["connect"] = c.connect;
  j["discover"] = c.discover;
  j["read"] = c.read;
  j["write"] = c.write;
  j["subscribe"] = c.subscribe;
  j["publish"] = c.publish;
  return j;
}

Json ToJson(const Field& f) {
  Json j = Json::object();
  j["key"] = f.key;
  j["label"] = f.label;
  j["type"] = f.type;
  if (f.required) j["required"] = true;
  if (f.defaultValue) j["default"] = *f.defaultValue;
  if (!f.options.empty()) j["options"] = f.options;
  if (!f.help.empty()) j["help"] = f.help;
  if (!f.group.empty()) j["group"] = f.group;
  if (!f.showIf.empty()) j["showIf"] = f.showIf;
  return j;
}

Json ToJson(const Descriptor& d) {
  Json j = Json::object();
  j["name"] = d.name;
  j["title"] = d.title;
  j["version"] = d.version;
  j["kind"] = d.kind;
  j["description"] = d.description;
  j["capabilities"] = ToJson(d.capabilities);
  Json fields = Json::array();
  for (const Field& f : d.configSchema) fields.push_back(ToJson(f));
  j["configSchema"] = std::move(fields);
  j["model"] = d.model;
  return j;
}

}  // namespace tarveloquin::adapter
