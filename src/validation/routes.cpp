// The route section: each route's destination, modes, topic and selector, then its steps, join
// and trigger.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "project/calendar.hpp"
#include "project/normalize.hpp"
#include "routing/steps.hpp"
#include "transform/expr.hpp"
#include "validation/pass.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::validation {

namespace {

constexpr std::array<std::string_view, 4> kPlaceholders = {"{project}", "{device}", "{tag}",
                                                           "{group}"};
constexpr std::array<std::string_view, 3> kPublishModes = {"on-change", "periodic",
                                                           "on-change-heartbeat"};
constexpr std::array<std::string_view, 2> kPayloadModes = {"individual", "grouped"};
constexpr std::array<std::string_view, 6> kConditionProperties = {"",      "tag",    "topic",
                                                                  "value", "device", "quality"};
constexpr std::array<std::string_view, 13> kOperators = {
    "eq",    "neq",      "gt",   "gte",   "lt",   "lte",    "between",
    "regex", "contains", "true", "false", "null", "changed"};
constexpr std::array<std::string_view, 5> kNumberOperators = {"gt", "gte", "lt", "lte", "between"};
constexpr std::array<std::string_view, 6> kCastTargets = {"bool",   "bytes",   "int64",
                                                          "uint64", "float64", "string"};
constexpr std::array<std::string_view, 3> kJoinStrategies = {"merge", "zip", "latest"};

constexpr std::int64_t kMinPeriodMs = 100;
constexpr std::int64_t kMinTriggerIntervalMs = 100;

template <std::size_t kCount>
bool InSet(const std::array<std::string_view, kCount>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Findings on one route, appended to a list of issues.
struct RouteIssues {
  std::vector<adapter::Issue>& issues;
  const project::Route& route;

  void Add(std::string_view level, std::string_view field, std::string message) const {
    issues.push_back({.level = std::string(level),
                      .scope = std::string(kScopeRoute),
                      .id = route.id,
                      .name = route.name,
                      .field = std::string(field),
                      .message = std::move(message)});
  }
  void Error(std::string_view field, std::string message) const {
    Add(adapter::kLevelError, field, std::move(message));
  }
  void Warning(std::string_view field, std::string message) const {
    Add(adapter::kLevelWarning, field, std::move(message));
  }
};

void CheckCondition(const RouteIssues& out, const std::string& field, const project::Step& s) {
  if (!InSet(kConditionProperties, s.property)) {
    out.Error(field, fmt::format("a condition tests value, quality, tag, device or topic, not {}",
                                 base::Quote(s.property)));
  }
  auto rules = static_cast<std::int64_t>(s.conditions.size());
  if (s.port < 0 || s.port > rules) {
    out.Error(field, fmt::format("the condition's output {} does not exist (it has {} rules and "
                                 "an Otherwise output)",
                                 s.port, rules));
  }
  for (std::size_t i = 0; i < s.conditions.size(); ++i) {
    const project::Condition& c = s.conditions[i];
    std::size_t n = i + 1;
    if (!InSet(kOperators, c.op)) {
      out.Error(field,
                fmt::format("condition {} uses an unknown operator {}", n, base::Quote(c.op)));
      continue;
    }
    if (InSet(kNumberOperators, c.op) && !routing::ParseNumber(base::TrimSpace(c.value))) {
      out.Error(field, fmt::format("condition {} ({}) needs a number to compare with, not {}", n,
                                   c.op, base::Quote(c.value)));
    }
    if (c.op == "between" && !routing::ParseNumber(base::TrimSpace(c.value2))) {
      out.Error(field, fmt::format("condition {} (between) needs an upper bound, not {}", n,
                                   base::Quote(c.value2)));
    }
    if (c.op == "regex") {
      auto re = routing::CompileRegex(c.value);
      if (!re) {
        out.Error(field, fmt::format("condition {}: {} is not a valid regular expression: {}", n,
                                     base::Quote(c.value), re.error().Message()));
      }
    }
  }
}

void CheckStep(const RouteIssues& out, const std::set<std::string, std::less<>>& tagNames,
               std::size_t index, const project::Step& s) {
  std::string field = fmt::format("steps[{}]", index);
  if (s.type == "condition") {
    CheckCondition(out, field, s);
  } else if (s.type == "expression") {
    auto expr = transform::Compile(s.expression);
    if (!expr) {
      out.Error(field, "expression: " + expr.error().Message());
      return;
    }
    for (const std::string& v : expr->Vars()) {
      if (v != "value" && !tagNames.contains(v)) {
        out.Error(field, fmt::format("expression refers to {}, which is neither `value` nor a tag "
                                     "name",
                                     base::Quote(v)));
      }
    }
  } else if (s.type == "cast") {
    if (!InSet(kCastTargets, s.to)) {
      out.Error(field, fmt::format("cast to {} is not one of bool, int64, uint64, float64, string",
                                   base::Quote(s.to)));
    }
  } else if (s.type == "batch") {
    if (s.maxCount <= 0 && s.maxMs <= 0) {
      out.Error(field, "batch needs a maximum count or a maximum window");
    }
  } else if (s.type == "debounce") {
    if (s.quietMs <= 0) out.Error(field, "debounce needs a quiet period above 0 ms");
  } else if (s.type == "throttle") {
    if (s.queue <= 0) out.Error(field, "throttle needs a queue depth above 0");
  } else if (s.type == "template") {
    if (base::TrimSpace(s.templateText).empty()) out.Error(field, "the JSON template is empty");
  } else if (s.type == "catch") {
    if (s.scope != "flow" && s.scope != "selected") {
      out.Error(field,
                fmt::format("catch scope must be flow or selected, not {}", base::Quote(s.scope)));
    }
  } else {
    out.Error(field, fmt::format("this runtime cannot execute a {} step", base::Quote(s.type)));
  }
}

// The tags the route's selector takes (as project::Selected decides it, found through the index
// rather than by testing every tag), marked as routed when the route is enabled. Returns how many
// of them are enabled.
std::size_t SelectEnabledTags(Pass& pass, const project::Route& r) {
  const ProjectIndex& index = pass.index;
  const project::Selector& s = r.selector;
  if (s.all) {
    if (r.enabled) pass.allTagsRouted = true;
    return index.enabledTags;
  }
  std::vector<std::size_t> picked;
  auto take = [&](const std::unordered_map<std::string_view, ProjectIndex::Positions>& by,
                  const std::vector<std::string>& keys, bool emptyMatches) {
    for (const std::string& key : keys) {
      if (key.empty() && !emptyMatches) continue;
      std::span<const std::size_t> found = ProjectIndex::Find(by, key);
      picked.insert(picked.end(), found.begin(), found.end());
    }
  };
  // An empty tag identifier selects a tag without one; an empty device or group selects nothing.
  take(index.tagsById, s.tagIds, true);
  take(index.tagsByDevice, s.deviceIds, false);
  take(index.tagsByGroup, s.groups, false);
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  std::size_t selected = 0;
  for (std::size_t position : picked) {
    if (!pass.project.tags[position].enabled) continue;
    ++selected;
    if (r.enabled) pass.routedTagPositions[position] = true;
  }
  return selected;
}

}  // namespace

std::vector<std::string> UnknownPlaceholders(std::string_view topic) {
  std::vector<std::string> unknown;
  std::size_t from = 0;
  while (true) {
    std::size_t open = topic.find('{', from);
    if (open == std::string_view::npos) break;
    std::size_t close = topic.find('}', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view placeholder = topic.substr(open, close - open + 1);
    if (!InSet(kPlaceholders, placeholder)) unknown.emplace_back(placeholder);
    from = close + 1;
  }
  return unknown;
}

void ValidateSteps(std::vector<adapter::Issue>& issues,
                   const std::set<std::string, std::less<>>& tagNames, const project::Route& r) {
  RouteIssues out{issues, r};
  for (std::size_t i = 0; i < r.steps.size(); ++i) CheckStep(out, tagNames, i, r.steps[i]);
  if (r.join && !InSet(kJoinStrategies, r.join->strategy)) {
    out.Error("join.strategy", fmt::format("join strategy must be merge, zip or latest, not {}",
                                           base::Quote(r.join->strategy)));
  }
  if (r.trigger) {
    if (r.trigger->ByCalendar()) {
      base::Status ok = project::Check(r.trigger->Calendar());
      if (!ok) out.Error("trigger.at", "the trigger's schedule: " + ok.error().Message());
    } else if (r.trigger->intervalMs < kMinTriggerIntervalMs) {
      out.Error("trigger.intervalMs", "a trigger interval must be at least 100 ms");
    }
  }
}

void CheckRoutes(Pass& pass) {
  const project::Project& p = pass.project;
  for (const project::Route& r : p.routes) {
    RouteIssues out{pass.issues, r};
    pass.CheckIdentifier(kScopeRoute, r.id, r.name);
    auto dest = pass.destinations.find(r.destinationId);
    // A route without its destination delivers nothing: its other rules would only add noise, and
    // none of its tags counts as routed.
    if (dest == pass.destinations.end()) {
      out.Error("destinationId", "route points to a destination that does not exist");
      continue;
    }
    const project::Destination& d = *dest->second;
    if (r.enabled && !d.enabled) {
      out.Warning("destinationId", fmt::format("destination {} is disabled, so this route sends "
                                               "nothing",
                                               base::Quote(d.name)));
    }
    if (!InSet(kPublishModes, r.publishMode)) {
      out.Error("publishMode", "publish mode must be on-change, periodic or on-change-heartbeat");
    }
    if (!InSet(kPayloadModes, r.payloadMode)) {
      out.Error("payloadMode", "payload mode must be individual or grouped");
    }
    const std::string& deadband = r.deadband.type;
    bool measured = deadband == "absolute" || deadband == "percent";
    if (measured && r.deadband.value < 0) {
      out.Error("deadband.value", "deadband must not be negative");
    } else if (!measured && deadband != "none" && !deadband.empty()) {
      out.Error("deadband.type", "deadband must be none, absolute or percent");
    }
    if (r.publishMode == "periodic" && r.periodMs < kMinPeriodMs) {
      out.Error("periodMs", "period must be at least 100 ms");
    }
    if (r.topic.find_first_of("#+") != std::string::npos) {
      out.Error("topic", "a publish topic must not contain the wildcards # or +");
    }
    std::optional<adapter::Descriptor> kind = adapter::Lookup(d.type);
    if (kind && kind->model == "server" && r.enabled && (measured || !r.topic.empty())) {
      out.Warning("deadband", fmt::format("{} serves the present value of every selected tag; "
                                          "deadband, publish mode and topic of this route are not "
                                          "used",
                                          kind->title));
    }
    for (const std::string& placeholder : UnknownPlaceholders(r.topic)) {
      out.Warning("topic", fmt::format("the topic contains {}, which this runtime does not fill "
                                       "in; it is published as written. Known: {{project}} "
                                       "{{device}} {{tag}} {{group}}",
                                       placeholder));
    }
    bool catches = std::any_of(r.steps.begin(), r.steps.end(),
                               [](const project::Step& s) { return s.type == "catch"; });
    if (d.type == "mqtt" && r.payloadMode == "individual" && !r.join && !r.trigger && !catches &&
        !r.topic.empty() && r.topic.find("{tag}") == std::string::npos) {
      out.Warning(
          "topic",
          "the topic has no {tag} placeholder, so every tag is published to the same topic");
    }
    const ProjectIndex& index = pass.index;
    for (const std::string& id : r.selector.tagIds) {
      if (!index.tagsById.contains(id)) {
        out.Error("selector.tagIds", "route selects a tag that does not exist");
      }
    }
    for (const std::string& id : r.selector.deviceIds) {
      if (index.Device(id) == nullptr) {
        out.Error("selector.deviceIds", "route selects a device that does not exist");
      }
    }
    std::size_t selected = SelectEnabledTags(pass, r);
    if (selected == 0 && !r.trigger && !SelectsDiscovering(index.discovering, r)) {
      out.Warning("selector", "route selects no tags");
    }
    ValidateSteps(pass.issues, pass.tagNames, r);
  }
}

}  // namespace tarveloquin::validation
