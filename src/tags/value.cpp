#include "tags/value.hpp"

#include <cmath>

#include "base/text.hpp"

namespace tarveloquin::tags {

std::optional<double> Value::Number() const {
  switch (value.type()) {
    case base::Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case base::Json::value_t::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case base::Json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    default:
      return std::nullopt;
  }
}

base::Json ToJson(const Value& v) {
  base::Json j = base::Json::object();
  j["tagId"] = v.tagId;
  j["value"] = v.value;
  if (!v.raw.empty()) j["raw"] = v.raw;
  j["quality"] = v.quality.Text();
  if (!v.error.empty()) j["error"] = v.error;
  j["sourceTimestamp"] = base::FormatRfc3339Nano(v.sourceTimestamp);
  j["gatewayTimestamp"] = base::FormatRfc3339Nano(v.gatewayTimestamp);
  j["responseMs"] = v.responseMs;
  return j;
}

namespace {

void ReadTime(base::ObjectReader& r, std::string_view key, base::Time& out) {
  std::string text;
  r.Get(key, text);
  if (!r.Ok() || text.empty()) return;
  auto t = base::ParseRfc3339(text);
  if (!t) {
    r.SetError(base::Wrapf(t.error(), "{}", r.PathOf(key)));
    return;
  }
  out = *t;
}

}  // namespace

base::Result<Value> ValueFromJson(const base::Json& j) {
  if (!j.is_object()) {
    return base::Failf("a tag value must be a JSON object, not {}", base::JsonTypeName(j));
  }
  Value v;
  base::ObjectReader r(j, "value");
  r.Get("tagId", v.tagId);
  if (const base::Json* value = r.Find("value")) v.value = *value;
  if (r.Has("raw")) {
    const base::Json& raw = *r.Find("raw");
    bool ok = raw.is_array();
    if (ok) {
      v.raw.reserve(raw.size());
      for (const base::Json& w : raw) {
        auto word = base::JsonUint64(w);
        if (!word || *word > 0xFFFF) {
          ok = false;
          break;
        }
        v.raw.push_back(static_cast<std::uint16_t>(*word));
      }
    }
    if (!ok) {
      r.SetError(base::Errorf("field {} must be an array of 16-bit words (0 to 65535)",
                              base::Quote(r.PathOf("raw"))));
    }
  }
  std::string quality;
  r.Get("quality", quality);
  v.quality = quality;
  r.Get("error", v.error);
  ReadTime(r, "sourceTimestamp", v.sourceTimestamp);
  ReadTime(r, "gatewayTimestamp", v.gatewayTimestamp);
  r.Get("responseMs", v.responseMs);
  if (auto st = r.Finish(); !st) return base::Fail(st.error());
  return v;
}

std::string FormatValue(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case base::Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case base::Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return base::FormatV(value.get<double>());
    case base::Json::value_t::null:
      return "null";
    default:
      return base::WriteJson(value, {.escapeHtml = false});
  }
}

}  // namespace tarveloquin::tags
