#include "adapter/records.hpp"

#include <tuple>

#include "base/record.hpp"

namespace tarveloquin::adapter {

using base::Json;
namespace record = base::record;

namespace {

constexpr auto kIssueFields = std::tuple{
    record::Always("level", &Issue::level), record::Always("scope", &Issue::scope),
    record::IfSet("id", &Issue::id),        record::IfSet("name", &Issue::name),
    record::IfSet("field", &Issue::field),  record::Always("message", &Issue::message),
};

constexpr auto kMessageFields = std::tuple{
    record::Always("routeId", &Message::routeId),
    record::Always("topic", &Message::topic),
    record::Always("payload", &Message::payload),
    record::IfSet("contentType", &Message::contentType),
    record::Always("time", &Message::time),
    record::IfSet("meta", &Message::meta),
};

constexpr auto kTagInfoFields = std::tuple{
    record::Always("id", &TagInfo::id),
    record::Always("name", &TagInfo::name),
    record::Always("device", &TagInfo::device),
    record::IfSet("group", &TagInfo::group),
    record::IfSet("description", &TagInfo::description),
    record::IfSet("unit", &TagInfo::unit),
    record::Always("dataType", &TagInfo::dataType),
    record::IfSet("writable", &TagInfo::writable),
};

constexpr auto kStatusFields = std::tuple{
    record::Always("state", &Status::state),
    record::IfSet("lastError", &Status::lastError),
    record::Always("since", &Status::since),
};

constexpr auto kTestResultFields = std::tuple{
    record::Always("ok", &TestResult::ok),
    record::Always("message", &TestResult::message),
    record::Always("durationMs", &TestResult::durationMs),
};

constexpr auto kTrafficEventFields = std::tuple{
    record::Always("time", &TrafficEvent::time),
    record::Always("protocol", &TrafficEvent::protocol),
    record::Always("destination", &TrafficEvent::destination),
    record::Always("action", &TrafficEvent::action),
    record::Always("target", &TrafficEvent::target),
    record::Always("qos", &TrafficEvent::qos),
    record::Always("bytes", &TrafficEvent::bytes),
    record::IfSet("httpStatus", &TrafficEvent::httpStatus),
    record::Always("durationMs", &TrafficEvent::durationMs),
    record::Always("status", &TrafficEvent::status),
    record::IfSet("note", &TrafficEvent::note),
};

}  // namespace

Json ToJson(const Issue& v) { return record::Write(v, kIssueFields); }

Json ToJson(const Message& v) { return record::Write(v, kMessageFields); }

base::Status FromJson(const Json& j, std::string path, Message& out) {
  return record::Read(j, std::move(path), out, kMessageFields);
}

Json ToJson(const TagInfo& v) { return record::Write(v, kTagInfoFields); }

Json ToJson(const Status& v) { return record::Write(v, kStatusFields); }

Json ToJson(const TestResult& v) { return record::Write(v, kTestResultFields); }

Json ToJson(const TrafficEvent& v) { return record::Write(v, kTrafficEventFields); }

}  // namespace tarveloquin::adapter
