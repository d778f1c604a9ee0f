#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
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

namespace {

// The first identifier that two of `items` share, by `idOf`; empty when none does.
template <typename T, typename IdOf>
std::string Repeated(const List<T>& items, IdOf idOf) {
  std::set<std::string_view> seen;
  for (const T& item : items) {
    std::string_view id = idOf(item);
    if (!id.empty() && !seen.insert(id).second) return std::string(id);
  }
  return {};
}

}  // namespace

std::string DuplicateId(const Project& p) {
  auto byId = [](const auto& item) -> std::string_view { return item.id; };
  std::pair<std::string_view, std::string> found[] = {
      {"devices", Repeated(p.devices, byId)},
      {"poll groups", Repeated(p.pollGroups, byId)},
      {"tags", Repeated(p.tags, [](const Tag& t) -> std::string_view { return t.tagId; })},
      {"destinations", Repeated(p.destinations, byId)},
      {"converters", Repeated(p.converters, byId)},
      {"routes", Repeated(p.routes, byId)},
      {"alarms", Repeated(p.alarms, byId)},
  };
  for (const auto& [kind, id] : found) {
    if (!id.empty()) return fmt::format("two {} have the id {}", kind, base::Quote(id));
  }
  return {};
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
