#include "project/alarm.hpp"

#include "base/record.hpp"

namespace tarveloquin::project {

using base::Json;
using base::Status;
namespace record = base::record;

constexpr auto kAlarmFields = std::tuple{
    record::Always("id", &Alarm::id),
    record::Always("name", &Alarm::name),
    record::Always("enabled", &Alarm::enabled),
    record::Always("type", &Alarm::type),
    record::IfSet("tagId", &Alarm::tagId),
    record::Always("limit", &Alarm::limit),
    record::IfSet("text", &Alarm::text),
    record::Always("deadband", &Alarm::deadband),
    record::IfSet("expression", &Alarm::expression),
    record::Always("onDelayMs", &Alarm::onDelayMs),
    record::Always("offDelayMs", &Alarm::offDelayMs),
    record::Always("severity", &Alarm::severity),
    record::Always("message", &Alarm::message),
    record::Always("requireAck", &Alarm::requireAck),
    record::Always("destinationIds", &Alarm::destinationIds),
    record::Always("topic", &Alarm::topic),
};

Json ToJson(const Alarm& v) { return record::Write(v, kAlarmFields); }

Status FromJson(const Json& j, std::string path, Alarm& out) {
  return record::Read(j, std::move(path), out, kAlarmFields);
}

}  // namespace tarveloquin::project
