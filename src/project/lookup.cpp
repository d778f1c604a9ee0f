#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>

#include "base/text.hpp"
#include "project/normalize.hpp"

namespace tarveloquin::project {

Device* FindDevice(Project& p, std::string_view id) {
  for (Device& d : p.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

const Device* FindDevice(const Project& p, std::string_view id) {
  for (const Device& d : p.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string IdentifierTable::Claim(std::string_view scope, std::string_view id,
                                   std::string_view name) {
  if (id.empty()) return {};
  std::string user = fmt::format("{} {}", scope, name);
  auto found = users_.find(id);
  if (found == users_.end()) {
    users_.emplace(std::string(id), std::move(user));
    return {};
  }
  std::string message = "identifier is also used by " + found->second;
  found->second = std::move(user);
  return message;
}

std::vector<IdClash> IdClashes(const Project& p) {
  IdentifierTable table;
  std::vector<IdClash> out;
  auto claim = [&](std::string_view scope, const std::string& id, const std::string& name) {
    if (std::string message = table.Claim(scope, id, name); !message.empty()) {
      out.push_back({std::string(scope), id, name, std::move(message)});
    }
  };
  for (const Device& d : p.devices) claim("device", d.id, d.name);
  for (const Converter& c : p.converters) claim("converter", c.id, c.name);
  for (const PollGroup& g : p.pollGroups) claim("poll group", g.id, g.name);
  for (const Tag& t : p.tags) claim("tag", t.tagId, t.name);
  for (const Destination& d : p.destinations) claim("destination", d.id, d.name);
  for (const Route& r : p.routes) claim("route", r.id, r.name);
  for (const Alarm& a : p.alarms) claim("alarm", a.id, a.name);
  return out;
}

std::string ClashSentence(const IdClash& c) {
  return fmt::format("{} {} (id {}): {}", c.scope, base::Quote(c.name), base::Quote(c.id),
                     c.message);
}

// At most the longest number of milliseconds that base::Duration (nanoseconds) holds, about 292
// years: a longer interval is held there, so no conversion of it wraps.
std::chrono::milliseconds Interval(const Project& p, const Tag& t) {
  auto held = [](std::int64_t ms) {
    constexpr auto kLongest =
        std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max());
    return std::min(std::chrono::milliseconds(ms), kLongest);
  };
  if (t.pollIntervalMs > 0) return held(t.pollIntervalMs);
  // A matching group without a positive interval is passed over: a later group with the same
  // identifier may still give one.
  for (const PollGroup& g : p.pollGroups) {
    if (g.id == t.pollGroupId && g.intervalMs > 0) return held(g.intervalMs);
  }
  return std::chrono::seconds(1);
}

namespace {

bool ContainsNonEmpty(const std::vector<std::string>& list, const std::string& value) {
  return !value.empty() && std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool Selected(const Route& r, const Tag& t) {
  const Selector& s = r.selector;
  if (s.all) return true;
  if (std::find(s.tagIds.begin(), s.tagIds.end(), t.tagId) != s.tagIds.end()) return true;
  if (ContainsNonEmpty(s.deviceIds, t.source.deviceId)) return true;
  if (ContainsNonEmpty(s.groups, t.group)) return true;
  return false;
}

const re2::RE2& PlaceholderPattern() {
  static const re2::RE2* pattern = new re2::RE2(R"(\{\{\s*([A-Za-z_][A-Za-z0-9_]*)\s*\}\})");
  return *pattern;
}

}  // namespace tarveloquin::project
