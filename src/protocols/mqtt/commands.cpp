#include "protocols/mqtt/commands.hpp"

#include "base/text.hpp"
#include "protocols/mqtt/config.hpp"
#include "routing/payload.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

std::string_view TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string CommandTopic(std::string_view baseTopic, std::string_view prefix,
                         std::string_view device, std::string_view tag) {
  std::string t(TrimSlashes(prefix));
  t += "/";
  t += routing::Sanitize(device.empty() ? std::string_view("Gateway") : device);
  t += "/";
  t += routing::Sanitize(tag);
  return FullTopic(baseTopic, t);
}

std::string CommandFilter(std::string_view baseTopic, std::string_view prefix) {
  return FullTopic(baseTopic, std::string(TrimSlashes(prefix)) + "/#");
}

std::pair<std::string, std::string> CommandTarget(std::string_view topic, std::string_view filter) {
  std::string_view prefix = filter;
  if (prefix.ends_with('#')) prefix.remove_suffix(1);
  if (topic.starts_with(prefix)) topic.remove_prefix(prefix.size());
  auto slash = topic.find('/');
  if (slash == std::string_view::npos) return {std::string(topic), ""};
  return {std::string(topic.substr(0, slash)), std::string(topic.substr(slash + 1))};
}

base::Result<base::Json> ParseCommand(std::string_view payload) {
  std::string_view text = base::TrimSpace(payload);
  if (text.empty()) return base::Fail("empty payload");
  auto parsed = base::ParseJson(text);
  if (!parsed) return base::Json(std::string(text));
  // Numbers are taken as 64-bit floating point, as every number of a command is.
  auto number = [](base::Json v) { return v.is_number() ? base::Json(v.get<double>()) : v; };
  if (parsed->is_object()) {
    const base::Json* v = base::FindKey(*parsed, "value");
    if (v == nullptr) return base::Fail("an object payload needs a \"value\" field");
    return number(*v);
  }
  if (parsed->is_array()) return base::Fail("a list is not a value");
  return number(std::move(*parsed));
}

}  // namespace tarveloquin::protocols::mqtt
