#include "project/template_check.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::project {

using base::Json;
using base::ObjectReader;

namespace record = base::record;

// Only the keys present override, so each is written when present, also as 0 or false.
constexpr auto kDeviceOverrideFields = std::tuple{
    record::IfSet("host", &DeviceOverride::host),
    record::IfSet("port", &DeviceOverride::port),
    record::IfSet("unitId", &DeviceOverride::unitId),
    record::IfSet("serialPort", &DeviceOverride::serialPort),
    record::IfSet("enabled", &DeviceOverride::enabled),
};

Json ToJson(const DeviceOverride& v) { return record::Write(v, kDeviceOverrideFields); }

base::Status FromJson(const Json& j, std::string path, DeviceOverride& out) {
  return record::Read(j, std::move(path), out, kDeviceOverrideFields);
}

constexpr auto kInstanceFields = std::tuple{
    record::Always("name", &Instance::name),
    record::Always("values", &Instance::values),
    record::Always("devices", &Instance::devices),
    record::Always("destinations", &Instance::destinations),
    record::Always("keepIds", &Instance::keepIds),
};

Json ToJson(const Instance& v) { return record::Write(v, kInstanceFields); }

base::Status FromJson(const Json& j, std::string path, Instance& out) {
  return record::Read(j, std::move(path), out, kInstanceFields);
}

namespace {

// Copy through the JSON form, so the copy shares nothing with the original.
Project CopyThroughJson(const Project& p) {
  Project copy;
  (void)FromJson(ToJson(p), "", copy);
  return copy;
}

// Calls `fn(name, start, length)` for every placeholder in `text`, left to right.
template <typename Fn>
void ForEachPlaceholder(std::string_view text, Fn fn) {
  const re2::RE2& re = PlaceholderPattern();
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
    std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    fn(std::string_view(groups[1].data(), groups[1].size()), start, groups[0].size());
    pos = start + std::max<std::size_t>(groups[0].size(), 1);
  }
}

}  // namespace

List<Parameter> DetectParameters(const Template& t, const List<Parameter>& existing) {
  List<Parameter> out = List<Parameter>::Empty();
  if (!t.project) return out;
  std::string text = Marshal(*t.project);
  std::set<std::string> seen;
  ForEachPlaceholder(text, [&](std::string_view name, std::size_t, std::size_t) {
    std::string key(name);
    if (key == "machine" || !seen.insert(key).second) return;
    auto it = std::find_if(existing.begin(), existing.end(),
                           [&](const Parameter& p) { return p.key == key; });
    if (it != existing.end()) {
      out.push_back(*it);
    } else {
      out.push_back(Parameter{key, key, "", ""});
    }
  });
  std::stable_sort(out.begin(), out.end(),
                   [](const Parameter& a, const Parameter& b) { return a.key < b.key; });
  return out;
}

Template NewTemplate(const Project& p, std::string name, std::string description, base::Time now) {
  Template t;
  t.format = std::string(kTemplateFormat);
  t.version = kTemplateVersion;
  t.id = base::NewUuid();
  t.name = std::move(name);
  t.description = std::move(description);
  t.createdAt = now.Utc();
  t.project = CopyThroughJson(p);
  Normalize(*t.project);
  t.parameters = DetectParameters(t, {});
  return t;
}

Template NewTemplate(const Project& p, std::string name, std::string description) {
  return NewTemplate(p, std::move(name), std::move(description), base::SystemClock().Now());
}

base::Status Check(Template& t) {
  if (t.format != kTemplateFormat) {
    return base::Failf("this is not an Veltrane template (format {})", base::Quote(t.format));
  }
  if (!t.project) return base::Fail("the template contains no project");
  if (base::TrimSpace(t.name).empty()) return base::Fail("the template needs a name");
  if (t.id.empty()) t.id = base::NewUuid();
  Normalize(*t.project);
  t.parameters = DetectParameters(t, t.parameters);
  return {};
}

Json Substitute(const Json& value, const std::map<std::string, std::string>& values,
                std::set<std::string>& missing) {
  switch (value.type()) {
    case Json::value_t::object: {
      Json out = Json::object();
      for (auto it = value.begin(); it != value.end(); ++it) {
        out[it.key()] = Substitute(it.value(), values, missing);
      }
      return out;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const Json& item : value) out.push_back(Substitute(item, values, missing));
      return out;
    }
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      std::string out;
      std::size_t copied = 0;
      ForEachPlaceholder(text, [&](std::string_view name, std::size_t start, std::size_t len) {
        auto it = values.find(std::string(name));
        if (it == values.end()) {
          missing.insert(std::string(name));
          return;  // stays as written
        }
        out.append(text, copied, start - copied);
        out += it->second;
        copied = start + len;
      });
      if (copied == 0) return value;
      out.append(text, copied, std::string::npos);
      return Json(std::move(out));
    }
    default:
      return value;
  }
}

base::Result<Project> Instantiate(const Template& t, const Instance& in, base::Time now) {
  if (base::TrimSpace(in.name).empty()) return base::Fail("the new project needs a name");
  if (!t.project) return base::Fail("the template contains no project");
  const Project& source = *t.project;

  std::map<std::string, std::string> values;
  for (const Parameter& p : t.parameters) {
    if (!p.defaultValue.empty()) values[p.key] = p.defaultValue;
  }
  for (const auto& [k, v] : in.values) values[k] = v;
  values["machine"] = in.name;

  for (const auto& [name, _] : in.devices) {
    bool found = std::any_of(source.devices.begin(), source.devices.end(),
                             [&](const Device& d) { return d.name == name; });
    if (!found) return base::Failf("the template has no device {}", base::Quote(name));
  }
  for (const auto& [name, _] : in.destinations) {
    bool found = std::any_of(source.destinations.begin(), source.destinations.end(),
                             [&](const Destination& d) { return d.name == name; });
    if (!found) return base::Failf("the template has no destination {}", base::Quote(name));
  }

  Project p;
  if (in.keepIds) {
    p = CopyThroughJson(source);
    p.id = base::NewUuid();
    p.name = in.name;
    p.createdAt = now.Utc();
    p.updatedAt = now.Utc();
  } else {
    p = Clone(source, in.name, now.Utc());
  }

  for (std::size_t i = 0; i < p.devices.size() && i < source.devices.size(); i++) {
    auto it = in.devices.find(source.devices[i].name);
    if (it == in.devices.end()) continue;
    const DeviceOverride& o = it->second;
    Device& d = p.devices[i];
    if (o.host) d.host = *o.host;
    if (o.port) d.port = *o.port;
    if (o.unitId) d.unitId = *o.unitId;
    if (o.serialPort) d.serialPort = *o.serialPort;
    if (o.enabled) d.enabled = *o.enabled;
  }
  for (std::size_t i = 0; i < p.destinations.size() && i < source.destinations.size(); i++) {
    auto it = in.destinations.find(source.destinations[i].name);
    if (it == in.destinations.end()) continue;
    Destination& d = p.destinations[i];
    // A configuration that is missing, null or not an object is overridden as an empty one.
    Json config = d.config->is_object() ? *d.config : Json::object();
    for (const auto& [k, v] : it->second) config[k] = v;
    d.config = std::move(config);
  }

  std::set<std::string> missing;
  Json substituted = Substitute(ToJson(p), values, missing);
  if (!missing.empty()) {
    std::string names;
    for (const auto& n : missing) {
      if (!names.empty()) names += ", ";
      names += n;
    }
    return base::Failf("no value for template parameter(s): {}", names);
  }
  Project out;
  if (auto st = FromJson(substituted, "", out); !st) return base::Fail(st.error());
  out.name = in.name;
  Normalize(out);
  return out;
}

base::Result<Project> Instantiate(const Template& t, const Instance& in) {
  return Instantiate(t, in, base::SystemClock().Now());
}

}  // namespace tarveloquin::project
