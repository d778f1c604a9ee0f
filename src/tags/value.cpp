#include "tags/value.hpp"

#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::tags {

namespace {

// The words every quality of that word points to; never destroyed, so a quality held by a
// static object is safe at exit too.
struct KnownWords {
  std::string empty;
  std::string words[7] = {std::string(kGood),       std::string(kUncertain),    std::string(kBad),
                          std::string(kTimeout),    std::string(kDisconnected), std::string(kStale),
                          std::string(kConfigError)};
};
const KnownWords& Known() {
  static const auto* known = new KnownWords();
  return *known;
}

}  // namespace

const std::string& Quality::EmptyWord() { return Known().empty; }

Quality::Shared Quality::Word(std::string_view word) {
  if (word.empty()) return nullptr;
  for (const std::string& known : Known().words) {
    // No owner: copies of it share no count.
    if (known == word) return Shared(Shared(), &known);
  }
  return std::make_shared<const std::string>(word);
}

bool Quality::Usable() const {
  // Every "GOOD" and "UNCERTAIN" points to the process-wide word.
  const KnownWords& known = Known();
  return word_.get() == &known.words[0] || word_.get() == &known.words[1];
}

std::optional<double> Value::Number() const {
  switch (value.GetKind()) {
    case AnyValue::Kind::kBool:
      return *value.Bool() ? 1.0 : 0.0;
    case AnyValue::Kind::kInt:
      return static_cast<double>(*value.Int());
    case AnyValue::Kind::kUint:
      return static_cast<double>(*value.Uint());
    case AnyValue::Kind::kDouble:
      if (!std::isfinite(*value.Double())) return std::nullopt;
      return *value.Double();
    default:
      return std::nullopt;
  }
}

base::Json ToJson(const Value& v) {
  base::Json j = base::Json::object();
  j["tagId"] = v.tagId;
  j["value"] = ToJson(v.value);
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
  if (const base::Json* value = r.Find("value")) v.value = AnyValue::FromJson(*value);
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

}  // namespace tarveloquin::tags
