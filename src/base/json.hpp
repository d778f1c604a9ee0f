// JSON: documents are parsed with nlohmann (ordered, so key order survives) and written with our
// own writer, which controls number spelling, escaping and key order.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json_fwd.hpp"

namespace tarveloquin::base {

struct JsonWriteOptions {
  int indent = -1;         // < 0: compact; otherwise spaces per level
  bool sortKeys = false;   // members in ascending byte order of their names
  bool escapeHtml = true;  // < > & U+2028 U+2029 as \u003c \u003e \u0026 \u2028 \u2029
};

// Numbers in the shortest form that reads back (see FormatJsonNumber); NaN and infinities are
// written as null (callers that must refuse them check with IsFinite first). Text that is not
// valid UTF-8 has each bad byte replaced with U+FFFD.
std::string WriteJson(const Json& value, const JsonWriteOptions& options = {});
void AppendJson(std::string& out, const Json& value, const JsonWriteOptions& options = {});
// A JSON string literal of `text`, quotes included.
std::string JsonQuote(std::string_view text, bool escapeHtml = true);
// False when the value holds NaN or an infinity anywhere.
bool IsFinite(const Json& value);

// Parses one JSON document; trailing non-blank text is an error. Documents nested deeper than
// kMaxJsonDepth are refused before parsing: every later copy, comparison and write of a value
// recurses, and a few hundred kilobytes of brackets from outside must not exhaust the stack.
inline constexpr int kMaxJsonDepth = 1000;
Result<Json> ParseJson(std::string_view text);
// Deepest nesting of arrays and objects in `text`, brackets inside strings aside: the check a
// reader makes against kMaxJsonDepth before it parses.
int JsonNestingDepth(std::string_view text);
// Reads one JSON value into `out` in time linear in its size (a repeated name keeps its first place
// and takes its last value). `strict`: trailing non-blank text is an error; otherwise reading stops
// after the value. False with nlohmann's message in `error` on bad input. No depth check.
bool ReadJsonValue(std::string_view text, bool strict, Json& out, std::string& error);

// The text of one JSON value written again without blanks between its tokens, every token kept
// byte for byte: numbers keep their spelling (a 30-digit integer, 1e-400), objects keep repeated
// names, strings keep their escapes. None when the text is not one valid JSON value (UTF-8,
// nested at most kMaxJsonDepth deep). For JSON from elsewhere that is passed on compacted, where
// a parse and write again would change its values.
std::optional<std::string> CompactJsonText(std::string_view text);
// The same value in the form WriteJson gives with `form` (compact whatever its indent; strings
// escaped, members sorted by name when it asks, repeated names in the order written), except
// that numbers keep their spelling.
std::optional<std::string> RewriteJsonText(std::string_view text, const JsonWriteOptions& form);

// Name of a JSON value's type as messages use it: "string", "number", "boolean", "object",
// "array", "null".
std::string_view JsonTypeName(const Json& value);

enum class KeyMatch { kExact, kIgnoreCase };

// The member `key` of an object, or nullptr (also when `object` is not an object). With
// kIgnoreCase an exact match wins over a case-folded one.
const Json* FindKey(const Json& object, std::string_view key, KeyMatch match = KeyMatch::kExact);

// Reads the members of one object into typed fields, remembering the first error, which names
// the field by its path ("devices[2].port"). An absent member or null leaves the field as it is.
//
//   ObjectReader r(j, "tag");
//   r.Get("name", tag.name);
//   r.Get("scale", tag.scale);
//   if (auto st = r.Finish(); !st) return Fail(st.error());
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path, KeyMatch match = KeyMatch::kExact);
  // The reader keeps a pointer to the object: never bind it to a temporary.
  ObjectReader(Json&& object, std::string path, KeyMatch match = KeyMatch::kExact) = delete;

  const Json* Find(std::string_view key) const { return FindKey(*object_, key, match_); }
  bool Has(std::string_view key) const;  // present and not null
  std::string PathOf(std::string_view key) const;

  void Get(std::string_view key, std::string& out);
  void Get(std::string_view key, bool& out);
  void Get(std::string_view key, double& out);
  void Get(std::string_view key, std::int64_t& out);
  void Get(std::string_view key, std::int32_t& out);
  void Get(std::string_view key, std::uint16_t& out);
  void Get(std::string_view key, std::uint8_t& out);
  void Get(std::string_view key, std::uint32_t& out);
  void Get(std::string_view key, std::uint64_t& out);
  void Get(std::string_view key, std::vector<std::string>& out);
  void Get(std::string_view key, Json& out);  // kept as read
  // A whole number held in `value`, named `key` in errors (a member, "list[3]", "map.name");
  // for std::int64_t, std::int32_t, std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t.
  template <typename Int>
  void GetInt(std::string_view key, const Json& value, Int& out);
  template <typename T>
  void Get(std::string_view key, std::optional<T>& out) {
    if (!Has(key)) return;
    T v{};
    bool wasOk = Ok();
    Get(key, v);
    if (wasOk && Ok()) out = std::move(v);
  }

  // Records an error for a member (first one wins).
  void SetError(Error err);
  void Mismatch(std::string_view key, std::string_view want, const Json& got);
  bool Ok() const { return !error_.has_value(); }
  Status Finish() const;

 private:
  const Json* object_;
  std::string path_;
  KeyMatch match_;
  std::optional<Error> error_;
};

// Integer view of a JSON number: integers as they are, doubles only when whole and in range.
std::optional<std::int64_t> JsonInt64(const Json& value);
std::optional<std::uint64_t> JsonUint64(const Json& value);

}  // namespace tarveloquin::base
