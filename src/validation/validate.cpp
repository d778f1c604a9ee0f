#include "validation/validate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "project/normalize.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {

namespace {

// The protocol's description says whether its devices learn their tags while they run.
bool LearnsItsTags(const project::Device& device) {
  auto description = project::FindProtocol(device.protocol);
  return description != nullptr && description->learnsTags && description->learnsTags(device);
}

}  // namespace

ProjectIndex::ProjectIndex(const project::Project& p) {
  firstDevice.reserve(p.devices.size());
  for (const project::Device& d : p.devices) firstDevice.try_emplace(d.id, &d);
  tagsById.reserve(p.tags.size());
  for (std::size_t i = 0; i < p.tags.size(); ++i) {
    const project::Tag& t = p.tags[i];
    tagsById[t.tagId].push_back(i);
    tagsByDevice[t.source.deviceId].push_back(i);
    tagsByGroup[t.group].push_back(i);
    if (t.enabled) ++enabledTags;
  }
  discovering = DiscoveringDeviceIds(p);
}

const project::Device* ProjectIndex::Device(std::string_view id) const {
  auto found = firstDevice.find(id);
  return found == firstDevice.end() ? nullptr : found->second;
}

std::span<const std::size_t> ProjectIndex::Find(
    const std::unordered_map<std::string_view, Positions>& by, std::string_view key) {
  auto found = by.find(key);
  if (found == by.end()) return {};
  return found->second;
}

std::unordered_set<std::string_view> DiscoveringDeviceIds(const project::Project& project) {
  std::unordered_set<std::string_view> fed;
  for (const project::Tag& t : project.tags) {
    if (t.enabled) fed.insert(t.source.deviceId);
  }
  std::unordered_set<std::string_view> ids;
  for (const project::Device& d : project.devices) {
    if (d.enabled && LearnsItsTags(d) && !fed.contains(d.id)) ids.insert(d.id);
  }
  return ids;
}

void Pass::Error(std::string_view scope, std::string_view id, std::string_view name,
                 std::string_view field, std::string message) {
  issues.push_back({.level = std::string(adapter::kLevelError),
                    .scope = std::string(scope),
                    .id = std::string(id),
                    .name = std::string(name),
                    .field = std::string(field),
                    .message = std::move(message)});
}

void Pass::Warning(std::string_view scope, std::string_view id, std::string_view name,
                   std::string_view field, std::string message) {
  issues.push_back({.level = std::string(adapter::kLevelWarning),
                    .scope = std::string(scope),
                    .id = std::string(id),
                    .name = std::string(name),
                    .field = std::string(field),
                    .message = std::move(message)});
}

void Pass::CheckIdentifier(std::string_view scope, std::string_view id, std::string_view name) {
  if (id.empty()) {
    Error(scope, "", name, "id", fmt::format("{} {} has no identifier", scope, base::Quote(name)));
    return;
  }
  if (std::string clash = identifiers.Claim(scope, id, name); !clash.empty()) {
    Error(scope, id, name, "id", std::move(clash));
  }
}

void CheckProject(Pass& pass) {
  const project::Project& p = pass.project;
  if (base::TrimSpace(p.name).empty()) {
    pass.Error(kScopeProject, p.id, "", "name", "the project needs a name");
  }
}

void Summarise(Pass& pass) {
  const project::Project& p = pass.project;
  std::int64_t unrouted = 0;
  if (!pass.allTagsRouted) {
    // A tag counts as routed when a routed tag has its identifier, even if no route selects it.
    std::unordered_set<std::string_view> routed;
    for (std::size_t i = 0; i < p.tags.size(); ++i) {
      if (pass.routedTagPositions[i]) routed.insert(p.tags[i].tagId);
    }
    unrouted = std::count_if(p.tags.begin(), p.tags.end(), [&](const project::Tag& t) {
      return t.enabled && !routed.contains(t.tagId);
    });
  }
  if (unrouted > 0) {
    pass.Warning(
        kScopeProject, p.id, p.name, "routes",
        fmt::format("{} enabled tag(s) are polled but not routed to any destination", unrouted));
  }
  if (p.devices.empty()) {
    pass.Warning(kScopeProject, p.id, p.name, "devices", "the project has no devices");
  }
}

Report Validate(const project::Project& project) {
  Pass pass(project);
  CheckProject(pass);
  CheckDevices(pass);
  CheckConverters(pass);
  CheckPollGroups(pass);
  for (const project::Tag& t : project.tags) pass.tagNames.insert(t.name);
  CheckTags(pass);
  CheckCycles(pass);
  CheckLocalApi(pass);
  CheckDestinations(pass);
  CheckSettings(pass);
  CheckRoutes(pass);
  CheckAlarms(pass);
  Summarise(pass);

  Report report;
  for (const adapter::Issue& issue : pass.issues) {
    if (issue.level == adapter::kLevelError) {
      ++report.errors;
    } else {
      ++report.warnings;
    }
  }
  report.ok = report.errors == 0;
  report.issues = std::move(pass.issues);
  return report;
}

base::Json ToJson(const Report& report) {
  base::Json issues = base::Json::array();
  for (const adapter::Issue& issue : report.issues) issues.push_back(adapter::ToJson(issue));
  base::Json out = base::Json::object();
  out["ok"] = report.ok;
  out["errors"] = report.errors;
  out["warnings"] = report.warnings;
  out["issues"] = std::move(issues);
  return out;
}

bool Discovering(const project::Project& project, const project::Device& device) {
  if (!LearnsItsTags(device)) return false;
  return std::none_of(project.tags.begin(), project.tags.end(), [&](const project::Tag& t) {
    return t.enabled && t.source.deviceId == device.id;
  });
}

bool SelectsDiscovering(const std::unordered_set<std::string_view>& discovering,
                        const project::Route& route) {
  if (discovering.empty()) return false;
  if (route.selector.all) return true;
  const auto& ids = route.selector.deviceIds;
  return std::any_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return discovering.contains(id); });
}

bool SelectsDiscovering(const project::Project& project, const project::Route& route) {
  return SelectsDiscovering(DiscoveringDeviceIds(project), route);
}

}  // namespace tarveloquin::validation
