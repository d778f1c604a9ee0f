#include "base/json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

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

int JsonNestingDepth(std::string_view text) {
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

namespace {

// Builds the value the parser reads, each object member in constant time: the ordered object's
// own insert looks at every earlier member, so a document of many members from outside would hold
// its reader for a time that grows with the square of their number. A repeated key keeps its first
// place and takes its last value, as the ordered object's own insert does.
class JsonValueBuilder {
 public:
  explicit JsonValueBuilder(Json& root) : root_(root) {}

  // The parser calls these by name.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return Add(Json(nullptr)); }
  bool boolean(bool v) { return Add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t& /*text*/) { return Add(Json(v)); }
  bool string(Json::string_t& v) { return Add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t /*size*/) { return Open(Json::object()); }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*size*/) { return Open(Json::array()); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }
  // NOLINTEND(readability-identifier-naming)

  const std::string& Error() const { return error_; }

 private:
  struct OpenValue {
    Json* value;
    std::unordered_map<std::string, std::size_t> index;  // an object's keys and their places
  };

  // Places `v` where the parser is: the root, the next element of a list or the member named by
  // the last key. Returns where it went.
  Json* Place(Json&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    OpenValue& at = open_.back();
    if (at.value->is_array()) {
      auto& list = at.value->get_ref<Json::array_t&>();
      list.push_back(std::move(v));
      return &list.back();
    }
    // The members as the vector they are: the ordered object's own insert would look for the key.
    auto& members = static_cast<Json::object_t::Container&>(at.value->get_ref<Json::object_t&>());
    auto [it, added] = at.index.try_emplace(key_, members.size());
    if (!added) {
      members[it->second].second = std::move(v);
      return &members[it->second].second;
    }
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  bool Add(Json&& v) {
    Place(std::move(v));
    return true;
  }
  // An object or a list stays where it was placed while it is open: its parent takes no other
  // element until it closes.
  bool Open(Json&& v) {
    open_.push_back({Place(std::move(v)), {}});
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<OpenValue> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

bool ReadJsonValue(std::string_view text, bool strict, Json& out, std::string& error) {
  try {
    JsonValueBuilder builder(out);
    if (Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, strict)) {
      return true;
    }
    error = builder.Error();
  } catch (const Json::exception& e) {
    error = e.what();
  }
  return false;
}

Result<Json> ParseJson(std::string_view text) {
  if (JsonNestingDepth(text) > kMaxJsonDepth) {
    return Failf("invalid JSON: nested deeper than {} levels", kMaxJsonDepth);
  }
  Json value;
  std::string what;
  try {
    if (ReadJsonValue(text, /*strict=*/true, value, what)) return value;
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  // A syntax error's text starts with "[json.exception.parse_error.101] "; keep what follows.
  // Other errors (a number out of range) keep nlohmann's whole text.
  if (!what.starts_with("[json.exception.parse_error")) return Fail("invalid JSON: " + what);
  if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  return Fail("invalid JSON: " + ShortenLastRead(std::move(what)));
}

namespace {

// Reads one JSON value token by token, checking the grammar, and writes it again compactly with
// every token as it was written. Nesting is kept on an explicit stack, so no input can exhaust the
// call stack.
class JsonCompactor {
 public:
  // With `form`, strings are written again as WriteJson writes them and objects sorted when it
  // asks; without, every token stays as written.
  JsonCompactor(std::string_view text, const JsonWriteOptions* form)
      : text_(text),
        rewrite_(form != nullptr),
        sortKeys_(form != nullptr && form->sortKeys),
        escapeHtml_(form != nullptr && form->escapeHtml) {}

  std::optional<std::string> Run() {
    for (;;) {
      SkipBlanks();
      // A value is expected here.
      std::string value;
      if (Peek('{') || Peek('[')) {
        const char bracket = text_[pos_++];
        if (open_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) return std::nullopt;
        SkipBlanks();
        if (Peek(bracket == '{' ? '}' : ']')) {
          pos_++;
          value = bracket == '{' ? "{}" : "[]";
        } else {
          open_.push_back({bracket});
          if (bracket == '{' && !MemberName()) return std::nullopt;
          continue;
        }
      } else if (!Scalar(value)) {
        return std::nullopt;
      }
      // After a value: a separator, a closing bracket or the end.
      for (;;) {
        if (open_.empty()) {
          SkipBlanks();
          if (pos_ != text_.size()) return std::nullopt;
          return value;
        }
        Level& level = open_.back();
        if (level.bracket == '{') {
          level.members.push_back({std::move(level.name), std::move(level.key), std::move(value)});
        } else {
          level.text += level.text.empty() ? "" : ",";
          level.text += value;
        }
        SkipBlanks();
        if (Peek(',')) {
          pos_++;
          if (level.bracket == '{' && !MemberName()) return std::nullopt;
          break;
        }
        if (!Peek(level.bracket == '{' ? '}' : ']')) return std::nullopt;
        pos_++;
        value = Close(level);
        open_.pop_back();
      }
    }
  }

 private:
  struct Member {
    std::string name;  // the name's token, quotes and escapes as written
    std::string key;   // the name as text, for ordering
    std::string value;
  };
  struct Level {
    char bracket;
    std::string text;             // an array's members so far
    std::vector<Member> members;  // an object's members so far
    std::string name, key;        // the name of the member being read
  };

  std::string Close(Level& level) const {
    if (level.bracket == '[') return "[" + level.text + "]";
    if (sortKeys_) {
      std::stable_sort(level.members.begin(), level.members.end(),
                       [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    std::string out = "{";
    for (const Member& m : level.members) {
      if (out.size() > 1) out += ',';
      out += m.name;
      out += ':';
      out += m.value;
    }
    out += '}';
    return out;
  }

  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      pos_++;
    }
  }

  // A member's name and its colon, kept on the innermost level.
  bool MemberName() {
    SkipBlanks();
    Level& level = open_.back();
    if (!String(level.name, &level.key)) return false;
    SkipBlanks();
    if (!Peek(':')) return false;
    pos_++;
    return true;
  }

  bool Scalar(std::string& out) {
    if (Peek('"')) return String(out);
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(pos_).starts_with(word)) {
        out = word;
        pos_ += word.size();
        return true;
      }
    }
    return Number(out);
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static bool IsHex(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  std::size_t Digits() {
    std::size_t start = pos_;
    while (pos_ < text_.size() && IsDigit(text_[pos_])) pos_++;
    return pos_ - start;
  }

  bool Number(std::string& out) {
    const std::size_t start = pos_;
    if (Peek('-')) pos_++;
    if (Peek('0')) {
      pos_++;
    } else if (Digits() == 0) {
      return false;
    }
    if (Peek('.')) {
      pos_++;
      if (Digits() == 0) return false;
    }
    if (Peek('e') || Peek('E')) {
      pos_++;
      if (Peek('+') || Peek('-')) pos_++;
      if (Digits() == 0) return false;
    }
    out = text_.substr(start, pos_ - start);
    return true;
  }

  // A string token into `out`; with `text`, its text too (needed to sort or rewrite it).
  bool String(std::string& out, std::string* text = nullptr) {
    if (!Peek('"')) return false;
    const std::size_t start = pos_++;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c != '\\') {
        pos_++;
        continue;
      }
      if (++pos_ >= text_.size()) return false;
      const char escaped = text_[pos_++];
      if (escaped == 'u') {
        for (int k = 0; k < 4; k++, pos_++) {
          if (pos_ >= text_.size() || !IsHex(text_[pos_])) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(escaped) == std::string_view::npos) {
        return false;
      }
    }
    pos_++;  // the closing quote
    std::string_view token = text_.substr(start, pos_ - start);
    if (!ValidUtf8(token)) return false;
    if (!rewrite_) {
      out = token;
      return true;
    }
    std::string decoded;
    if (token.find('\\') == std::string_view::npos) {
      decoded = token.substr(1, token.size() - 2);
    } else {
      auto parsed = ParseJson(token);
      if (!parsed || !parsed->is_string()) return false;
      decoded = parsed->get<std::string>();
    }
    out = JsonQuote(decoded, escapeHtml_);
    if (text != nullptr) *text = std::move(decoded);
    return true;
  }

  std::string_view text_;
  bool rewrite_;
  bool sortKeys_;
  bool escapeHtml_;
  std::size_t pos_ = 0;
  std::vector<Level> open_;
};

}  // namespace

std::optional<std::string> CompactJsonText(std::string_view text) {
  return JsonCompactor(text, nullptr).Run();
}

std::optional<std::string> RewriteJsonText(std::string_view text, const JsonWriteOptions& form) {
  return JsonCompactor(text, &form).Run();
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

// ---- JsonBox ----

JsonBox::JsonBox() noexcept = default;
JsonBox::JsonBox(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonBox::JsonBox(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) *this = *other;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;
JsonBox& JsonBox::operator=(const Json& value) {
  if (value_) {
    *value_ = value;
  } else {
    value_ = std::make_unique<Json>(value);
  }
  return *this;
}
JsonBox& JsonBox::operator=(Json&& value) {
  if (value_) {
    *value_ = std::move(value);
  } else {
    value_ = std::make_unique<Json>(std::move(value));
  }
  return *this;
}
JsonBox::~JsonBox() = default;

const Json& JsonBox::operator*() const {
  static const Json kNull;
  return value_ ? *value_ : kNull;
}

Json& JsonBox::operator*() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool operator==(const JsonBox& a, const JsonBox& b) { return *a == *b; }
bool operator==(const JsonBox& a, const Json& b) { return *a == b; }

}  // namespace tarveloquin::base
