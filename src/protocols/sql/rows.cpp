#include "protocols/sql/rows.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::sql {
namespace {

// The members a payload object may carry; absent and null are the same.
struct Payload {
  std::string type, event, alarm, severity, message, device, tag, unit, timestamp;
  base::Json value;
  base::Json quality;
  base::Json values;  // null when absent
};

base::Result<Payload> Decode(const base::Json& j) {
  if (!j.is_object()) {
    return base::Failf("expected a JSON object, got {}", base::JsonTypeName(j));
  }
  Payload p;
  base::ObjectReader r(j, "");
  r.Get("type", p.type);
  r.Get("event", p.event);
  r.Get("alarm", p.alarm);
  r.Get("severity", p.severity);
  r.Get("message", p.message);
  r.Get("device", p.device);
  r.Get("tag", p.tag);
  r.Get("unit", p.unit);
  r.Get("timestamp", p.timestamp);
  r.Get("value", p.value);
  r.Get("quality", p.quality);
  if (const base::Json* v = r.Find("values"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) r.Mismatch("values", "an object", *v);
    p.values = *v;
  }
  if (auto st = r.Finish(); !st) return base::Fail(std::move(st.error()));
  return p;
}

const base::Json& EmptyObject() {
  static const base::Json kEmpty = base::Json::object();
  return kEmpty;
}

bool JoinedForm(const Payload& p) {
  if (!p.device.empty() || p.values.empty()) return false;
  for (const auto& [name, member] : p.values.items()) {
    if (!member.is_object()) return false;
  }
  return true;
}

base::Status ReadOne(const base::Json& j, base::Time now, ReadRows& out) {
  auto decoded = Decode(j);
  if (!decoded) return base::Fail(std::move(decoded.error()));
  const Payload& p = *decoded;
  base::Time time = now;
  if (!p.timestamp.empty()) {
    if (auto t = base::ParseRfc3339(p.timestamp)) time = *t;
  }
  time = time.Utc();

  if (p.type == "alarm") {
    Row row{.time = time, .device = p.device, .tag = "alarm:" + p.alarm, .quality = "ALARM"};
    if (p.value.is_number() || p.value.is_boolean()) row.number = Split(p.value).first;
    row.text = fmt::format("{} [{}] {}", p.event, p.severity, p.message);
    out.rows.push_back(std::move(row));
    return {};
  }
  if (!p.values.is_null()) {
    if (JoinedForm(p)) {
      const base::Json& quality = p.quality.is_object() ? p.quality : EmptyObject();
      for (const auto& [device, members] : p.values.items()) {
        const base::Json* q = base::FindKey(quality, device);
        auto rows =
            GroupRows(time, device, members, q != nullptr && q->is_object() ? *q : EmptyObject());
        for (Row& r : rows) out.rows.push_back(std::move(r));
      }
      return {};
    }
    auto rows =
        GroupRows(time, p.device, p.values, p.quality.is_object() ? p.quality : EmptyObject());
    for (Row& r : rows) out.rows.push_back(std::move(r));
    return {};
  }
  Row row{.time = time,
          .device = p.device,
          .tag = p.tag,
          .quality = p.quality.is_string() ? p.quality.get<std::string>() : "GOOD",
          .unit = p.unit};
  std::tie(row.number, row.text) = Split(p.value);
  out.rows.push_back(std::move(row));
  return {};
}

void ReadList(const base::Json& list, base::Time now, ReadRows& out) {
  for (const base::Json& element : list) {
    if (element.is_array()) {
      ReadList(element, now, out);
      continue;
    }
    if (auto st = ReadOne(element, now, out); !st) {
      if (out.skipped == 0) out.firstSkip = st.error().Message();
      ++out.skipped;
    }
  }
}

}  // namespace

std::pair<std::optional<double>, std::optional<std::string>> Split(const base::Json& value) {
  if (value.is_null()) return {};
  if (value.is_boolean()) return {value.get<bool>() ? 1.0 : 0.0, std::nullopt};
  if (value.is_number()) return {value.get<double>(), std::nullopt};
  if (value.is_string()) return {std::nullopt, value.get<std::string>()};
  return {std::nullopt, base::WriteJson(value, {.escapeHtml = false})};
}

std::vector<Row> GroupRows(base::Time time, const std::string& device, const base::Json& values,
                           const base::Json& quality) {
  std::vector<Row> out;
  if (!values.is_object()) return out;
  out.reserve(values.size());
  for (const auto& [tag, value] : values.items()) {
    Row row{.time = time, .device = device, .tag = tag, .quality = "GOOD"};
    if (const base::Json* q = base::FindKey(quality, tag); q != nullptr && q->is_string()) {
      row.quality = q->get<std::string>();
    }
    std::tie(row.number, row.text) = Split(value);
    out.push_back(std::move(row));
  }
  return out;
}

base::Result<ReadRows> RowsFromJson(const base::Json& payload, base::Time now) {
  ReadRows out;
  if (payload.is_array()) {
    ReadList(payload, now, out);
    return out;
  }
  if (auto st = ReadOne(payload, now, out); !st) return base::Fail(std::move(st.error()));
  return out;
}

base::Result<ReadRows> Rows(std::string_view payload, base::Time now) {
  auto parsed = base::ParseJson(base::TrimSpace(payload));
  if (!parsed) return base::Fail(std::move(parsed.error()));
  return RowsFromJson(*parsed, now);
}

}  // namespace tarveloquin::protocols::sql
