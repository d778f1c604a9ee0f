// The alarm section: each alarm's name, type, what it watches, its severity, delays and topic,
// and the destinations it notifies.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "transform/expr.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {
namespace {

using project::Alarm;

constexpr std::array<std::string_view, 5> kTagAlarmTypes = {"high", "low", "equals", "not-equals",
                                                            "quality"};
constexpr std::array<std::string_view, 3> kSeverities = {"info", "warning", "critical"};

bool OneOf(std::span<const std::string_view> words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

void CheckWatched(Pass& pass, const Alarm& a) {
  auto error = [&](std::string_view field, std::string message) {
    pass.Error(kScopeAlarm, a.id, a.name, field, std::move(message));
  };
  if (a.type == "expression") {
    auto compiled = transform::Compile(a.expression);
    if (!compiled) {
      error("expression", "expression: " + compiled.error().Message());
      return;
    }
    if (compiled->Vars().empty()) {
      pass.Warning(kScopeAlarm, a.id, a.name, "expression",
                   "the expression uses no tag, so the alarm never changes");
    }
    for (const std::string& read : compiled->Vars()) {
      if (!pass.tagNames.contains(read)) {
        error("expression", fmt::format("expression refers to unknown tag {}", base::Quote(read)));
      }
    }
    return;
  }
  if (!OneOf(kTagAlarmTypes, a.type)) {
    error("type", "alarm type must be high, low, equals, not-equals, quality or expression");
    return;
  }
  std::span<const std::size_t> watched = ProjectIndex::Find(pass.index.tagsById, a.tagId);
  for (std::size_t position : watched) {
    const project::Tag& t = pass.project.tags[position];
    if (a.enabled && !t.enabled) {
      pass.Warning(
          kScopeAlarm, a.id, a.name, "tagId",
          fmt::format("tag {} is disabled, so this alarm never changes", base::Quote(t.name)));
    }
  }
  if (watched.empty()) error("tagId", "alarm watches a tag that does not exist");
}

void CheckNotified(Pass& pass, const Alarm& a) {
  for (const std::string& id : a.destinationIds) {
    auto found = pass.destinations.find(id);
    if (found == pass.destinations.end()) {
      pass.Error(kScopeAlarm, a.id, a.name, "destinationIds",
                 "alarm notifies a destination that does not exist");
      continue;
    }
    const project::Destination& d = *found->second;
    auto descriptor = adapter::Lookup(d.type);
    if (descriptor && descriptor->model == adapter::kModelServer) {
      pass.Warning(kScopeAlarm, a.id, a.name, "destinationIds",
                   fmt::format("{} serves tag values only; alarm events are not sent to {}",
                               descriptor->title, base::Quote(d.name)));
    }
  }
}

}  // namespace

void CheckAlarms(Pass& pass) {
  for (const Alarm& a : pass.project.alarms) {
    pass.CheckIdentifier(kScopeAlarm, a.id, a.name);
    if (base::TrimSpace(a.name).empty()) {
      pass.Error(kScopeAlarm, a.id, a.name, "name", "alarm needs a name");
    }
    CheckWatched(pass, a);
    if (!OneOf(kSeverities, a.severity)) {
      pass.Error(kScopeAlarm, a.id, a.name, "severity",
                 "severity must be info, warning or critical");
    }
    if (a.deadband < 0 || a.onDelayMs < 0 || a.offDelayMs < 0) {
      pass.Error(kScopeAlarm, a.id, a.name, "deadband", "deadband and delays must not be negative");
    }
    if (a.topic.find_first_of("#+") != std::string::npos) {
      pass.Error(kScopeAlarm, a.id, a.name, "topic",
                 "a publish topic must not contain the wildcards # or +");
    }
    CheckNotified(pass, a);
  }
}

}  // namespace tarveloquin::validation
