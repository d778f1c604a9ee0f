#include "protocols/sequence/script_env.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "base/text.hpp"
#include "protocols/sequence/values.hpp"

namespace tarveloquin::protocols::sequence {

std::string ScriptKey(std::string_view name) { return base::AsciiLower(base::TrimSpace(name)); }

base::Result<std::shared_ptr<const ScriptEnv>> NewScriptEnv(
    std::shared_ptr<const DeviceOf> deviceOf, const project::Script& script) {
  auto prog = CompileScript(script.code);
  if (!prog) return std::unexpected(std::move(prog.error()));
  auto env = std::make_shared<ScriptEnv>();
  env->prog = std::move(*prog);
  for (const auto& [alias, tagId] : script.tags)
    env->tags.insert_or_assign(ScriptKey(alias), tagId);
  for (const project::ScriptWrite& w : script.writes) env->writes.insert_or_assign(w.tagId, w);
  for (const project::ScriptOutput& o : script.outputs) {
    env->outputs.insert_or_assign(ScriptKey(o.name), o);
  }
  env->deviceOf = deviceOf ? std::move(deviceOf) : std::make_shared<const DeviceOf>();
  return env;
}

std::vector<std::string> ScriptTargets(const DeviceOf& deviceOf, const project::Script& script) {
  std::set<std::string> devices;
  for (const project::ScriptWrite& w : script.writes) {
    if (auto it = deviceOf.find(w.tagId); it != deviceOf.end()) devices.insert(it->second);
  }
  return {devices.begin(), devices.end()};
}

base::Status CheckRange(std::string_view, std::optional<double> min, std::optional<double> max,
                        std::string_view name, const tags::AnyValue& value) {
  if (!min && !max) return {};
  std::optional<double> x = Number(value);
  if (!x) {
    return base::Failf(
        "{} was not written to {}: the tag takes a number in a range, and this is not a number",
        FormatAny(value), name);
  }
  if (min && *x < *min) {
    return base::Failf("{} was not written to {}: the script may write {} or more there",
                       FormatAny(value), name, base::FormatV(*min));
  }
  if (max && *x > *max) {
    return base::Failf("{} was not written to {}: the script may write {} or less there",
                       FormatAny(value), name, base::FormatV(*max));
  }
  return {};
}

base::Result<tags::AnyValue> OutputValue(std::string_view name, std::string_view type,
                                         const tags::AnyValue& value) {
  const std::string kind = base::AsciiLower(type);
  if (kind.empty() || kind == "number") {
    std::optional<double> x = Number(value);
    if (!x) return base::Failf("output {} is a number, and {} is not one", name, FormatAny(value));
    return tags::AnyValue(*x);
  }
  if (kind == "bool") {
    if (value.GetKind() == tags::AnyValue::Kind::kBool) return value;
    if (value.GetKind() == tags::AnyValue::Kind::kText) {
      const std::string word = base::AsciiLower(base::TrimSpace(*value.Text()));
      if (word.empty() || word == "0" || word == "off" || word == "false") {
        return tags::AnyValue(false);
      }
      if (word == "1" || word == "on" || word == "true") return tags::AnyValue(true);
    }
    if (std::optional<double> x = Number(value)) return tags::AnyValue(*x != 0);
    return base::Failf("output {} is true/false, and {} is neither", name, FormatAny(value));
  }
  return tags::AnyValue(FormatAny(value));
}

}  // namespace tarveloquin::protocols::sequence
