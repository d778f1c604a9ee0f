#include "adapter/records.hpp"

#include <optional>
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

// Every field of a message record but the payload, which is read from the record's text.
constexpr auto kMessageFields = std::tuple{
    record::Always("routeId", &Message::routeId),
    record::Always("topic", &Message::topic),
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

constexpr std::size_t kRecordNoEnd = std::string_view::npos;

std::size_t SkipRecordSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Just past the JSON string whose opening quote is at `i`.
std::size_t EndOfRecordString(std::string_view s, std::size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kRecordNoEnd;
}

// Just past the JSON value that begins at `i` of a document already known to be valid.
std::size_t EndOfRecordValue(std::string_view s, std::size_t i) {
  if (i >= s.size()) return kRecordNoEnd;
  if (s[i] == '"') return EndOfRecordString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = EndOfRecordString(s, i);
        if (i == kRecordNoEnd) return kRecordNoEnd;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kRecordNoEnd;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == kRecordNoEnd) ++i;
  return i;
}

// The text of member `key` of the object a valid document is, exactly as it is written between
// the colon and the comma or brace after it.
std::optional<std::string_view> RawRecordMember(std::string_view doc, std::string_view key) {
  std::size_t i = SkipRecordSpace(doc, 0);
  if (i >= doc.size() || doc[i] != '{') return std::nullopt;
  i = SkipRecordSpace(doc, i + 1);
  std::optional<std::string_view> found;
  while (i < doc.size() && doc[i] == '"') {
    std::size_t keyEnd = EndOfRecordString(doc, i);
    if (keyEnd == kRecordNoEnd) return std::nullopt;
    std::string_view rawKey = doc.substr(i, keyEnd - i);
    bool match = rawKey.size() == key.size() + 2 && rawKey.substr(1, key.size()) == key;
    if (!match && rawKey.find('\\') != kRecordNoEnd) {
      auto decoded = base::ParseJson(rawKey);
      match = decoded && decoded->is_string() && decoded->get<std::string>() == key;
    }
    i = SkipRecordSpace(doc, keyEnd);
    if (i >= doc.size() || doc[i] != ':') return std::nullopt;
    const std::size_t valueAt = i + 1;
    std::size_t end = EndOfRecordValue(doc, SkipRecordSpace(doc, valueAt));
    if (end == kRecordNoEnd) return std::nullopt;
    i = SkipRecordSpace(doc, end);
    // The white space around the value too: a payload's bytes are kept as they were.
    if (match) found = doc.substr(valueAt, i - valueAt);  // the last one counts, as when parsed
    if (i < doc.size() && doc[i] == ',') i = SkipRecordSpace(doc, i + 1);
  }
  return found;
}

}  // namespace

Json ToJson(const Issue& v) { return record::Write(v, kIssueFields); }

std::string MessageRecord(const Message& m) {
  std::string out = R"({"routeId":)";
  out += base::JsonQuote(m.routeId);
  out += R"(,"topic":)";
  out += base::JsonQuote(m.topic);
  out += R"(,"payload":)";
  if (m.contentType == kContentTypeJson && Json::accept(m.payload)) {
    out += m.payload;
  } else {
    out += base::JsonQuote(m.payload);
  }
  if (!m.contentType.empty()) {
    out += R"(,"contentType":)";
    out += base::JsonQuote(m.contentType);
  }
  out += R"(,"time":)";
  out += base::JsonQuote(base::FormatRfc3339Nano(m.time));
  if (!m.meta.empty()) {
    Json meta = Json::object();
    for (const auto& [k, v] : m.meta) meta[k] = v;
    out += R"(,"meta":)";
    base::AppendJson(out, meta);
  }
  out += '}';
  return out;
}

base::Status ReadMessageRecord(std::string_view data, std::string path, Message& out) {
  auto j = base::ParseJson(data);
  if (!j) return base::Fail(base::Wrapf(std::move(j.error()), "{} is not JSON", path));
  if (auto st = record::Read(*j, std::move(path), out, kMessageFields); !st) return st;
  auto p = j->find("payload");
  if (p == j->end()) {
    out.payload.clear();
  } else if (p->is_string() && out.contentType != kContentTypeJson) {
    out.payload = p->get<std::string>();  // a text payload
  } else if (auto raw = RawRecordMember(data, "payload")) {
    out.payload = std::string(*raw);
  } else {
    out.payload = base::WriteJson(*p);
  }
  return {};
}

Json ToJson(const TagInfo& v) { return record::Write(v, kTagInfoFields); }

Json ToJson(const Status& v) { return record::Write(v, kStatusFields); }

Json ToJson(const TestResult& v) { return record::Write(v, kTestResultFields); }

Json ToJson(const TrafficEvent& v) { return record::Write(v, kTrafficEventFields); }

}  // namespace tarveloquin::adapter
