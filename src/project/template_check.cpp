#include "project/template_check.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "project/codec.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::project {

using base::Json;
using base::ObjectReader;

Json ToJson(const DeviceOverride& v) {
  Json j = Json::object();
  if (v.host) j["host"] = *v.host;
  if (v.port) j["port"] = *v.port;
  if (v.unitId) j["unitId"] = *v.unitId;
  if (v.serialPort) j["serialPort"] = *v.serialPort;
  if (v.enabled) j["enabled"] = *v.enabled;
  return j;
}

base::Status FromJson(const Json& j, std::string path, DeviceOverride& out) {
  ObjectReader r(j, std::move(path));
  r.Get("host", out.host);
  r.Get("port", out.port);
  r.Get("unitId", out.unitId);
  r.Get("serialPort", out.serialPort);
  r.Get("enabled", out.enabled);
  return r.Finish();
}

Json ToJson(const Instance& v) {
  Json j = Json::object();
  j["name"] = v.name;
  Json values = Json::object();
  for (const auto& [k, val] : v.values) values[k] = val;
  j["values"] = std::move(values);
  Json devices = Json::object();
  for (const auto& [k, o] : v.devices) devices[k] = ToJson(o);
  j["devices"] = std::move(devices);
  Json dests = Json::object();
  for (const auto& [k, fields] : v.destinations) {
    Json f = Json::object();
    for (const auto& [fk, fv] : fields) f[fk] = fv;
    dests[k] = std::move(f);
  }
  j["destinations"] = std::move(dests);
  j["keepIds"] = v.keepIds;
  return j;
}

base::Status FromJson(const Json& j, std::string path, Instance& out) {
  ObjectReader r(j, std::move(path));
  r.Get("name", out.name);
  codec::GetMap(r, "values", out.values);
  if (const Json* devices = r.Find("devices"); devices != nullptr && !devices->is_null()) {
    if (!devices->is_object()) {
      r.Mismatch("devices", "an object", *devices);
    } else {
      for (auto it = devices->begin(); it != devices->end() && r.Ok(); ++it) {
        DeviceOverride o;
        if (auto st = FromJson(it.value(), r.PathOf("devices") + "." + it.key(), o); !st) {
          r.SetError(st.error());
        }
        out.devices[it.key()] = o;
      }
    }
  }
  if (const Json* dests = r.Find("destinations"); dests != nullptr && !dests->is_null()) {
    if (!dests->is_object()) {
      r.Mismatch("destinations", "an object", *dests);
    } else {
      for (auto it = dests->begin(); it != dests->end() && r.Ok(); ++it) {
        const Json& fields = it.value();
        auto& target = out.destinations[it.key()];
        if (fields.is_null()) continue;
        if (!fields.is_object()) {
          r.Mismatch("destinations." + it.key(), "an object", fields);
          break;
        }
        for (auto f = fields.begin(); f != fields.end(); ++f) target[f.key()] = f.value();
      }
    }
  }
  r.Get("keepIds", out.keepIds);
  return r.Finish();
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
  while (pos <= text.size() &&
         re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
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
    Json config = d.config.is_object() ? d.config : Json::object();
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
