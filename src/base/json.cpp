#include "base/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/json_append.hpp"
#include "base/text.hpp"

namespace tarveloquin::base {
namespace {

void AppendQuoted(std::string& out, std::string_view text, bool escapeHtml) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!text.empty()) {
    auto b = static_cast<unsigned char>(text[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          if (b < 0x20 || (escapeHtml && (b == '<' || b == '>' || b == '&'))) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      text.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(text);
    if (!r.valid) {
      out += "\xEF\xBF\xBD";
    } else if (escapeHtml && (r.code == 0x2028 || r.code == 0x2029)) {
      out += r.code == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(0, r.length));
    }
    text.remove_prefix(r.length);
  }
  out.push_back('"');
}

void Newline(std::string& out, const JsonWriteOptions& o, int depth) {
  if (o.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<std::size_t>(o.indent * depth), ' ');
}

void Write(std::string& out, const Json& v, const JsonWriteOptions& o, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        AppendJsonNumber(out, d);
      }
      return;
    }
    case Json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), o.escapeHtml);
      return;
    case Json::value_t::binary:
      out += "null";
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Json& item : v) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, o, depth + 1);
        Write(out, item, o, depth + 1);
      }
      Newline(out, o, depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      std::vector<std::pair<const std::string*, const Json*>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
      if (o.sortKeys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out.push_back(',');
        first = false;
        Newline(out, o, depth + 1);
        AppendQuoted(out, *key, o.escapeHtml);
        out.push_back(':');
        if (o.indent >= 0) out.push_back(' ');
        Write(out, *item, o, depth + 1);
      }
      Newline(out, o, depth);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

std::string WriteJson(const Json& value, const JsonWriteOptions& options) {
  std::string out;
  Write(out, value, options, 0);
  return out;
}

void AppendJson(std::string& out, const Json& value, const JsonWriteOptions& options) {
  Write(out, value, options, 0);
}

std::string JsonQuote(std::string_view text, bool escapeHtml) {
  std::string out;
  AppendQuoted(out, text, escapeHtml);
  return out;
}

void AppendJsonQuoted(std::string& out, std::string_view text, bool escapeHtml) {
  AppendQuoted(out, text, escapeHtml);
}

bool IsFinite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      for (const Json& item : value) {
        if (!IsFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

namespace {
// Deepest nesting of arrays and objects in the text, ignoring brackets inside strings.
int NestingDepth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return deepest;
}
}  // namespace

namespace {
// nlohmann quotes the whole token it read ("...; last read: '<token>'", then maybe "; expected
// ..."), which for an unterminated string is all the rest of the input: keep its start only.
std::string ShortenLastRead(std::string what) {
  constexpr std::string_view kOpen = "; last read: '";
  constexpr std::string_view kExpected = "'; expected ";
  constexpr std::size_t kMaxToken = 40;
  constexpr std::size_t kMaxMessage = 400;
  std::size_t begin = what.find(kOpen);
  if (begin != std::string::npos) {
    begin += kOpen.size();
    std::size_t end = what.rfind(kExpected);
    if (end == std::string::npos || end < begin) end = what.size() - (what.ends_with('\'') ? 1 : 0);
    if (end > begin && end - begin > kMaxToken) {
      std::string cut(CutUtf8(std::string_view(what).substr(begin, end - begin), kMaxToken));
      what.replace(begin, end - begin, cut + "...");
    }
  }
  if (what.size() > kMaxMessage) what = std::string(CutUtf8(what, kMaxMessage)) + "...";
  return what;
}
}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (NestingDepth(text) > kMaxJsonDepth) {
    return Failf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    // nlohmann's text starts with "[json.exception.parse_error.101] "; keep what follows.
    std::string what = e.what();
    if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
    return Fail("invalid JSON: " + ShortenLastRead(std::move(what)));
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string_view JsonTypeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

const Json* FindKey(const Json& object, std::string_view key, KeyMatch match) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  if (match == KeyMatch::kIgnoreCase) {
    for (auto i = object.begin(); i != object.end(); ++i) {
      if (EqualFold(i.key(), key)) return &i.value();
    }
  }
  return nullptr;
}

std::optional<std::int64_t> JsonInt64(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 ||
        d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> JsonUint64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto i = value.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d >= 18446744073709551616.0) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

ObjectReader::ObjectReader(const Json& object, std::string path, KeyMatch match)
    : object_(&object), path_(std::move(path)), match_(match) {
  if (!object.is_object() && !object.is_null()) {
    error_ = Errorf("{} must be an object, not {}", path_.empty() ? "document" : Quote(path_),
                    JsonTypeName(object));
  }
}

bool ObjectReader::Has(std::string_view key) const {
  const Json* v = Find(key);
  return v != nullptr && !v->is_null();
}

std::string ObjectReader::PathOf(std::string_view key) const {
  if (path_.empty()) return std::string(key);
  return path_ + "." + std::string(key);
}

void ObjectReader::SetError(Error err) {
  if (!error_) error_ = std::move(err);
}

void ObjectReader::Mismatch(std::string_view key, std::string_view want, const Json& got) {
  SetError(Errorf("field {} must be {}, not {}", Quote(PathOf(key)), want, JsonTypeName(got)));
}

Status ObjectReader::Finish() const {
  if (error_) return Fail(*error_);
  return {};
}

void ObjectReader::Get(std::string_view key, std::string& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return Mismatch(key, "a string", *v);
  out = v->get<std::string>();
}

void ObjectReader::Get(std::string_view key, bool& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_boolean()) return Mismatch(key, "true or false", *v);
  out = v->get<bool>();
}

void ObjectReader::Get(std::string_view key, double& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_number()) return Mismatch(key, "a number", *v);
  out = v->get<double>();
}

template <typename Int>
void ObjectReader::GetInt(std::string_view key, const Json& value, Int& out) {
  const Json* v = &value;
  if (!v->is_number()) return Mismatch(key, "a number", *v);
  if constexpr (std::is_signed_v<Int>) {
    auto i = JsonInt64(*v);
    if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) {
      return SetError(Errorf("field {} must be a whole number from {} to {}", Quote(PathOf(key)),
                             std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max()));
    }
    out = static_cast<Int>(*i);
  } else {
    auto u = JsonUint64(*v);
    if (!u || *u > std::numeric_limits<Int>::max()) {
      return SetError(Errorf("field {} must be a whole number from 0 to {}", Quote(PathOf(key)),
                             static_cast<std::uint64_t>(std::numeric_limits<Int>::max())));
    }
    out = static_cast<Int>(*u);
  }
}

template void ObjectReader::GetInt(std::string_view, const Json&, std::int64_t&);
template void ObjectReader::GetInt(std::string_view, const Json&, std::int32_t&);
template void ObjectReader::GetInt(std::string_view, const Json&, std::uint16_t&);
template void ObjectReader::GetInt(std::string_view, const Json&, std::uint8_t&);
template void ObjectReader::GetInt(std::string_view, const Json&, std::uint32_t&);
template void ObjectReader::GetInt(std::string_view, const Json&, std::uint64_t&);

namespace {

template <typename Int>
void GetMember(ObjectReader& r, std::string_view key, Int& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  r.GetInt(key, *v, out);
}

}  // namespace

void ObjectReader::Get(std::string_view key, std::int64_t& out) { GetMember(*this, key, out); }
void ObjectReader::Get(std::string_view key, std::int32_t& out) { GetMember(*this, key, out); }
void ObjectReader::Get(std::string_view key, std::uint16_t& out) { GetMember(*this, key, out); }
void ObjectReader::Get(std::string_view key, std::uint8_t& out) { GetMember(*this, key, out); }
void ObjectReader::Get(std::string_view key, std::uint32_t& out) { GetMember(*this, key, out); }
void ObjectReader::Get(std::string_view key, std::uint64_t& out) { GetMember(*this, key, out); }

void ObjectReader::Get(std::string_view key, std::vector<std::string>& out) {
  const Json* v = Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_array()) return Mismatch(key, "a list of strings", *v);
  std::vector<std::string> items;
  items.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); i++) {
    const Json& item = (*v)[i];
    if (!item.is_string()) {
      return Mismatch(std::string(key) + "[" + std::to_string(i) + "]", "a string", item);
    }
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void ObjectReader::Get(std::string_view key, Json& out) {
  const Json* v = Find(key);
  if (v == nullptr) return;
  out = *v;
}

}  // namespace tarveloquin::base
