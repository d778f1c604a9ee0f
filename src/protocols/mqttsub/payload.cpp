#include "protocols/mqttsub/payload.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

#include "base/json.hpp"
#include "base/text.hpp"
#include "routing/steps.hpp"

namespace tarveloquin::protocols::mqttsub {
namespace {

// The document is the caller's to give up: a text is moved out of it, not copied.
base::Result<tags::AnyValue> Judge(base::Json& v) {
  if (v.is_number()) return tags::AnyValue(v.get<double>());
  if (v.is_boolean()) return tags::AnyValue(v.get<bool>());
  if (v.is_string()) return tags::AnyValue(std::move(v.get_ref<std::string&>()));
  if (v.is_null()) return base::Fail("the value is null");
  if (v.is_array()) return base::Fail("a list is not a value");
  return base::Fail("the value is an object, not a number, true/false or text");
}

// A JSON document in the payload only when it could be one: a plain word or number text need not
// go through the JSON reader's error path.
bool MayBeJson(std::string_view text) {
  char c = text.front();
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' ||
         c == 'f' || c == 'n';
}

// Brackets nested deeper than the JSON reader takes, outside strings, closed or not. Such a payload
// is no value even though it does not parse: taken as text it would become a tag of megabytes of
// brackets.
bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > base::kMaxJsonDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// A number's shortest decimal text without an exponent: 7 gives "7", 2.5 "2.5", 1e21
// "1000000000000000000000".
std::string PlainDecimal(double d) {
  if (!std::isfinite(d)) return base::FormatV(d);
  std::string shortest = fmt::format("{}", d);  // shortest round trip, maybe with an exponent
  auto e = shortest.find_first_of("eE");
  if (e == std::string::npos) {
    if (shortest.ends_with(".0")) shortest.resize(shortest.size() - 2);
    return shortest;
  }
  // Move the decimal point by the exponent.
  std::string mantissa = shortest.substr(0, e);
  int exp = std::stoi(shortest.substr(e + 1));
  bool negative = mantissa.starts_with('-');
  if (negative) mantissa.erase(0, 1);
  std::string digits;
  int pointAt = 0;  // digits before the point
  if (auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    pointAt = static_cast<int>(dot);
  } else {
    digits = mantissa;
    pointAt = static_cast<int>(mantissa.size());
  }
  pointAt += exp;
  std::string out;
  if (pointAt <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
  } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(pointAt)) + "." +
          digits.substr(static_cast<std::size_t>(pointAt));
  }
  return negative ? "-" + out : out;
}

}  // namespace

base::Result<tags::AnyValue> ValueOf(std::string_view payload, std::string_view field) {
  if (payload.size() > kMaxPayload) {
    return base::Failf(
        "the payload of {} bytes is larger than {} MiB, the most a message may carry",
        payload.size(), kMaxPayload >> 20);
  }
  std::string_view text = base::TrimSpace(payload);
  if (text.empty()) return base::Fail("empty payload");
  base::Result<base::Json> doc =
      MayBeJson(text) ? base::ParseJson(text) : base::Result<base::Json>(base::Fail("no JSON"));
  if (!doc && (text.front() == '[' || text.front() == '{') && NestedTooDeep(text)) {
    return base::Failf("the payload is nested deeper than {} levels", base::kMaxJsonDepth);
  }
  if (!doc) {
    if (!field.empty()) {
      return base::Failf("the payload is not JSON, so it has no field {}", base::Quote(field));
    }
    if (auto n = routing::ParseNumber(text)) return tags::AnyValue(*n);
    return tags::AnyValue(std::string(text));
  }
  if (doc->is_object()) {
    if (field.empty()) {
      const base::Json* v = base::FindKey(*doc, "value");
      if (v == nullptr) {
        return base::Fail(
            "an object payload needs a \"value\" field, or the tag's address names the field to "
            "read");
      }
      return Judge(const_cast<base::Json&>(*v));  // a member of our own document
    }
    const base::Json* at = &*doc;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = field.find('.', start);
      std::string_view part =
          field.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (!at->is_object()) {
        return base::Failf("field {}: {} is not an object", base::Quote(field), base::Quote(part));
      }
      at = base::FindKey(*at, part);
      if (at == nullptr) return base::Failf("the payload has no field {}", base::Quote(field));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return Judge(const_cast<base::Json&>(*at));  // a member of our own document
  }
  if (!field.empty()) {
    return base::Failf("the payload is not a JSON object, so it has no field {}",
                       base::Quote(field));
  }
  return Judge(*doc);
}

std::string RequestID(std::string_view payload) {
  if (payload.size() > kMaxPayload) return "";
  std::string_view text = base::TrimSpace(payload);
  if (text.empty() || text.front() != '{') return "";
  auto doc = base::ParseJson(text);
  if (!doc || !doc->is_object()) return "";
  const base::Json* id = base::FindKey(*doc, "id");
  if (id == nullptr) return "";
  if (id->is_number_integer()) return id->dump();
  if (id->is_number()) return PlainDecimal(id->get<double>());
  if (id->is_string()) return std::string(base::TrimSpace(id->get<std::string>()));
  return "";
}

}  // namespace tarveloquin::protocols::mqttsub
