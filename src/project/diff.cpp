#include "project/diff.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;

namespace {

// What one record contributes to the comparison.
struct Entity {
  std::string id;
  std::string name;
  Json value;
};

// Written and read back, so the comparison sees exactly what a reader of the document would.
Json Generic(const Json& value) {
  auto parsed = base::ParseJson(base::WriteJson(value));
  return parsed ? std::move(*parsed) : Json(nullptr);
}

void Flatten(const Json& value, const std::string& path, bool top,
             std::map<std::string, Json>& out) {
  if (value.is_object() && !(value.empty() && !top)) {
    for (const auto& item : value.items()) {
      std::string child = top ? item.key() : path + "." + item.key();
      Flatten(item.value(), child, false, out);
    }
    return;
  }
  out[path] = value;
}

// Deep equality with every number compared as a double, so 1 equals 1.0.
bool Same(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++) {
      if (!Same(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& item : a.items()) {
      auto it = b.find(item.key());
      if (it == b.end() || !Same(item.value(), *it)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<FieldChange> CompareValues(const Json& from, const Json& to) {
  std::map<std::string, Json> a;
  std::map<std::string, Json> b;
  Flatten(Generic(from), "", true, a);
  Flatten(Generic(to), "", true, b);
  std::set<std::string> paths;
  for (const auto& [path, _] : a) paths.insert(path);
  for (const auto& [path, _] : b) paths.insert(path);

  static const Json kNull = nullptr;
  std::vector<FieldChange> fields;  // std::set iterates in byte order of the paths
  for (const std::string& path : paths) {
    auto ia = a.find(path);
    auto ib = b.find(path);
    const Json& va = ia == a.end() ? kNull : ia->second;
    const Json& vb = ib == b.end() ? kNull : ib->second;
    if (!Same(va, vb)) fields.push_back({path, va, vb});
  }
  return fields;
}

void AppendChanged(std::vector<Change>& out, std::string_view kind, const std::string& id,
                   const std::string& name, const Json& from, const Json& to) {
  std::vector<FieldChange> fields = CompareValues(from, to);
  if (fields.empty()) return;
  out.push_back({std::string(kind), id, name, "changed", std::move(fields)});
}

void CompareLists(std::vector<Change>& out, std::string_view kind, const std::vector<Entity>& a,
                  const std::vector<Entity>& b) {
  std::unordered_map<std::string, const Entity*> index;
  for (const Entity& e : a) index[e.id] = &e;  // a later duplicate wins
  std::unordered_set<std::string> seen;
  for (const Entity& e : b) {
    seen.insert(e.id);
    if (auto it = index.find(e.id); it != index.end()) {
      AppendChanged(out, kind, e.id, e.name, it->second->value, e.value);
    } else {
      out.push_back({std::string(kind), e.id, e.name, "added", {}});
    }
  }
  for (const Entity& e : a) {
    if (!seen.contains(e.id)) out.push_back({std::string(kind), e.id, e.name, "removed", {}});
  }
}

template <typename T, typename IdOf, typename ValueOf>
std::vector<Entity> Entities(const std::vector<T>& records, IdOf id, ValueOf value) {
  std::vector<Entity> out;
  out.reserve(records.size());
  for (const T& r : records) out.push_back({id(r), r.name, value(r)});
  return out;
}

template <typename T>
void CompareRecords(std::vector<Change>& out, std::string_view kind, const std::vector<T>& a,
                    const std::vector<T>& b) {
  auto id = [](const T& r) { return r.id; };
  auto value = [](const T& r) { return ToJson(r); };
  CompareLists(out, kind, Entities(a, id, value), Entities(b, id, value));
}

Json DestinationValue(const Destination& d) {
  Json j = Json::object();
  j["name"] = d.name;
  j["type"] = d.type;
  j["enabled"] = d.enabled;
  j["config"] = d.config;
  j["storeForward"] = ToJson(d.storeForward);
  return j;
}

Json HeadValue(const Project& p) {
  Json j = Json::object();
  j["Name"] = p.name;
  j["Description"] = p.description;
  return j;
}

}  // namespace

std::vector<Change> Diff(const Project& from, const Project& to) {
  std::vector<Change> out;
  AppendChanged(out, "project", to.id, to.name, HeadValue(from), HeadValue(to));
  AppendChanged(out, "settings", "", "Settings", ToJson(from.settings), ToJson(to.settings));
  CompareRecords(out, "device", from.devices, to.devices);
  CompareRecords(out, "pollGroup", from.pollGroups, to.pollGroups);

  auto tagId = [](const Tag& t) { return t.tagId; };
  auto tagValue = [](const Tag& t) { return ToJson(t); };
  CompareLists(out, "tag", Entities(from.tags, tagId, tagValue),
               Entities(to.tags, tagId, tagValue));

  auto destId = [](const Destination& d) { return d.id; };
  CompareLists(out, "destination", Entities(from.destinations, destId, DestinationValue),
               Entities(to.destinations, destId, DestinationValue));

  CompareRecords(out, "route", from.routes, to.routes);
  CompareRecords(out, "alarm", from.alarms, to.alarms);
  return out;
}

std::string Summary(const std::vector<Change>& changes) {
  if (changes.empty()) return "no differences";
  std::vector<std::pair<std::string, int>> counts;  // in order of first appearance
  for (const Change& c : changes) {
    std::string text = c.kind + " " + c.change;
    auto it = std::find_if(counts.begin(), counts.end(),
                           [&](const auto& entry) { return entry.first == text; });
    if (it == counts.end()) {
      counts.emplace_back(std::move(text), 1);
    } else {
      it->second++;
    }
  }
  std::string out;
  for (const auto& [text, count] : counts) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} {}", count, text);
  }
  return out;
}

constexpr auto kFieldChangeFields = std::tuple{
    base::record::Always("field", &FieldChange::field),
    base::record::Always("from", &FieldChange::from),
    base::record::Always("to", &FieldChange::to),
};

Json ToJson(const FieldChange& v) { return base::record::Write(v, kFieldChangeFields); }

constexpr auto kChangeFields = std::tuple{
    base::record::Always("kind", &Change::kind),    base::record::Always("id", &Change::id),
    base::record::Always("name", &Change::name),    base::record::Always("change", &Change::change),
    base::record::IfSet("fields", &Change::fields),
};

Json ToJson(const Change& v) { return base::record::Write(v, kChangeFields); }

}  // namespace tarveloquin::project
