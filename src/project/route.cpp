#include "project/route.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kSelectorFields = std::tuple{
    record::Always("all", &Selector::all),
    record::Always("deviceIds", &Selector::deviceIds),
    record::Always("groups", &Selector::groups),
    record::Always("tagIds", &Selector::tagIds),
};

Json ToJson(const Selector& v) { return record::Write(v, kSelectorFields); }

Status FromJson(const Json& j, std::string path, Selector& out) {
  return record::Read(j, std::move(path), out, kSelectorFields);
}

constexpr auto kDeadbandFields = std::tuple{
    record::Always("type", &Deadband::type),
    record::Always("value", &Deadband::value),
};

Json ToJson(const Deadband& v) { return record::Write(v, kDeadbandFields); }

Status FromJson(const Json& j, std::string path, Deadband& out) {
  return record::Read(j, std::move(path), out, kDeadbandFields);
}

constexpr auto kConditionFields = std::tuple{
    record::Always("op", &Condition::op),
    record::IfSet("value", &Condition::value),
    record::IfSet("value2", &Condition::value2),
    record::IfSet("label", &Condition::label),
};

Json ToJson(const Condition& v) { return record::Write(v, kConditionFields); }

Status FromJson(const Json& j, std::string path, Condition& out) {
  return record::Read(j, std::move(path), out, kConditionFields);
}

constexpr auto kStepFields = std::tuple{
    record::Always("type", &Step::type),
    record::IfSet("property", &Step::property),
    record::IfSet("conditions", &Step::conditions),
    record::IfSet("matchAll", &Step::matchAll),
    record::IfSet("port", &Step::port),
    record::IfSet("expression", &Step::expression),
    record::IfSet("to", &Step::to),
    record::IfSet("quietMs", &Step::quietMs),
    record::IfSet("queue", &Step::queue),
    record::IfSet("maxCount", &Step::maxCount),
    record::IfSet("maxMs", &Step::maxMs),
    record::IfSet("template", &Step::templateText),
    record::IfSet("scope", &Step::scope),
};

Json ToJson(const Step& v) { return record::Write(v, kStepFields); }

Status FromJson(const Json& j, std::string path, Step& out) {
  return record::Read(j, std::move(path), out, kStepFields);
}

constexpr auto kJoinFields = std::tuple{
    record::Always("strategy", &Join::strategy),
};

Json ToJson(const Join& v) { return record::Write(v, kJoinFields); }

Status FromJson(const Json& j, std::string path, Join& out) {
  return record::Read(j, std::move(path), out, kJoinFields);
}

constexpr auto kTriggerFields = std::tuple{
    record::Always("intervalMs", &Trigger::intervalMs),
    record::IfSet("payload", &Trigger::payload),
    record::IfSet("at", &Trigger::at),
    record::IfSet("days", &Trigger::days),
    record::IfSet("monthDays", &Trigger::monthDays),
    record::IfSet("dates", &Trigger::dates),
};

Json ToJson(const Trigger& v) { return record::Write(v, kTriggerFields); }

Status FromJson(const Json& j, std::string path, Trigger& out) {
  return record::Read(j, std::move(path), out, kTriggerFields);
}

constexpr auto kRouteFields = std::tuple{
    record::Always("id", &Route::id),
    record::Always("name", &Route::name),
    record::Always("enabled", &Route::enabled),
    record::Always("destinationId", &Route::destinationId),
    record::Always("selector", &Route::selector),
    record::Always("publishMode", &Route::publishMode),
    record::Always("periodMs", &Route::periodMs),
    record::Always("heartbeatMs", &Route::heartbeatMs),
    record::Always("deadband", &Route::deadband),
    record::Always("payloadMode", &Route::payloadMode),
    record::Always("topic", &Route::topic),
    record::Always("reportBadQuality", &Route::reportBadQuality),
    record::IfSet("steps", &Route::steps),
    record::IfSet("join", &Route::join),
    record::IfSet("trigger", &Route::trigger),
};

Json ToJson(const Route& v) { return record::Write(v, kRouteFields); }

Status FromJson(const Json& j, std::string path, Route& out) {
  return record::Read(j, std::move(path), out, kRouteFields);
}

}  // namespace tarveloquin::project
