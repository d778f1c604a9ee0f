// JSON records declared once. A record lists its fields in written order, each with its JSON key,
// its member and its rule, and that one list drives both directions:
//
//   constexpr auto kTagFields = std::tuple{
//       record::Always("tagId", &Tag::tagId),
//       record::IfSet("expression", &Tag::expression),
//   };
//   Json ToJson(const Tag& t) { return record::Write(t, kTagFields); }
//   Status FromJson(const Json& j, std::string path, Tag& out) {
//     return record::Read(j, std::move(path), out, kTagFields);
//   }
//
// Writing: "always" writes the field whatever it holds (an absent optional or an absent list as
// null); "if set" leaves it out when it is empty, zero, false, absent, or the zero time.
// Reading: an absent key or null leaves the field as it is (a JSON-valued field keeps a present
// null); a wrong type, a fraction or an out-of-range number is an error that names the field by
// its path ("devices[2].limits.timeoutMs"). Nested records, lists of them and maps of them are
// written and read through their own ToJson / FromJson, found by argument-dependent lookup.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/shared_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace tarveloquin::base::record {

enum class Rule { kAlways, kIfSet };

template <Rule kRule, typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr Field<Rule::kAlways, R, M> Always(std::string_view key, M R::*member) {
  return {key, member};
}

template <typename R, typename M>
constexpr Field<Rule::kIfSet, R, M> IfSet(std::string_view key, M R::*member) {
  return {key, member};
}

// A field with a form of its own: `write` adds it to the object (or leaves it out), `read` takes
// it from the reader.
template <typename R>
struct Custom {
  std::string_view key;
  void (*write)(Json& out, std::string_view key, const R& record);
  void (*read)(ObjectReader& reader, std::string_view key, R& record);
};

// ---- value kinds ----

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsTextMap : std::false_type {};
template <typename T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// A list that tells absent (written null) from empty (written []), such as project::List.
template <typename T>
concept AbsentableList = requires(const T& list) {
  { list.IsNull() } -> std::convertible_to<bool>;
  typename T::value_type;
}
&&std::derived_from<T, std::vector<typename T::value_type>>;

template <typename T>
concept PlainList = std::same_as<T, std::vector<typename T::value_type>>;

// A text field: a string, or a text shared by equal copies.
template <typename T>
concept TextField = std::same_as<T, std::string> || std::same_as<T, SharedText>;

template <typename T>
concept Scalar = TextField<T> || std::is_arithmetic_v<T>;

// ---- writing ----

template <typename T>
Json Encode(const T& value) {
  if constexpr (std::same_as<T, SharedText>) {
    return Json(value.str());
  } else if constexpr (Scalar<T> || std::same_as<T, Json>) {
    return Json(value);
  } else if constexpr (std::same_as<T, JsonBox>) {
    return *value;
  } else if constexpr (std::same_as<T, Time>) {
    return Json(FormatRfc3339Nano(value));
  } else if constexpr (IsOptional<T>::value) {
    return value ? Encode(*value) : Json(nullptr);
  } else if constexpr (AbsentableList<T>) {
    if (value.IsNull()) return Json(nullptr);
    return Encode(static_cast<const std::vector<typename T::value_type>&>(value));
  } else if constexpr (PlainList<T>) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(Encode(item));
    return out;
  } else if constexpr (IsTextMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, v] : value) out[k] = Encode(v);
    return out;
  } else {
    return ToJson(value);  // a nested record, found by argument-dependent lookup
  }
}

// Whether an "if set" field is written.
template <typename T>
bool IsSet(const T& value) {
  if constexpr (TextField<T> || PlainList<T> || AbsentableList<T> || IsTextMap<T>::value) {
    return !value.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return value != T{};
  } else if constexpr (IsOptional<T>::value) {
    return value.has_value();
  } else if constexpr (std::same_as<T, Time>) {
    return !value.IsZero();
  } else if constexpr (std::same_as<T, Json>) {
    return !value.is_null();
  } else if constexpr (std::same_as<T, JsonBox>) {
    return !value->is_null();
  } else {
    static_assert(sizeof(T) == 0, "an \"if set\" record field must be optional");
    return false;
  }
}

template <Rule kRule, typename R, typename M>
void WriteField(Json& out, const R& record, const Field<kRule, R, M>& field) {
  const M& value = record.*field.member;
  if constexpr (kRule == Rule::kIfSet) {
    if (!IsSet(value)) return;
  }
  out[std::string(field.key)] = Encode(value);
}

template <typename R>
void WriteField(Json& out, const R& record, const Custom<R>& field) {
  field.write(out, field.key, record);
}

template <typename R, typename... F>
Json Write(const R& record, const std::tuple<F...>& fields) {
  Json out = Json::object();
  std::apply([&](const auto&... field) { (WriteField(out, record, field), ...); }, fields);
  return out;
}

// ---- reading ----

// One value at `key` of the reader's object (a member, "list[3]" or "map.name"); null leaves
// `out` as it is.
template <typename T>
void Decode(ObjectReader& r, const std::string& key, const Json& value, T& out);

// What a list entry or map value of a plain type must be; null is not one of them.
template <typename T>
constexpr std::string_view ScalarWant() {
  if constexpr (TextField<T>) {
    return "a string";
  } else if constexpr (std::same_as<T, bool>) {
    return "true or false";
  } else {
    return "a number";
  }
}

// An entry of a list or map: null is refused for plain values, and leaves records and JSON
// values as they are.
template <typename T>
void DecodeEntry(ObjectReader& r, const std::string& key, const Json& value, T& out) {
  if constexpr (Scalar<T>) {
    if (value.is_null()) return r.Mismatch(key, ScalarWant<T>(), value);
  }
  Decode(r, key, value, out);
}

template <typename T>
void DecodeList(ObjectReader& r, const std::string& key, const Json& value, T& out) {
  using Item = typename T::value_type;
  if (!value.is_array()) return r.Mismatch(key, "a list", value);
  std::vector<Item> items(value.size());
  for (std::size_t i = 0; i < value.size() && r.Ok(); i++) {
    DecodeEntry(r, key + "[" + std::to_string(i) + "]", value[i], items[i]);
  }
  if (r.Ok()) out = T(std::move(items));
}

template <typename T>
void DecodeMap(ObjectReader& r, const std::string& key, const Json& value, T& out) {
  using Item = typename T::mapped_type;
  constexpr bool kTexts = std::same_as<Item, std::string>;
  if (!value.is_object())
    return r.Mismatch(key, kTexts ? "an object of strings" : "an object", value);
  T items;
  for (auto it = value.begin(); it != value.end() && r.Ok(); ++it) {
    DecodeEntry(r, key + "." + it.key(), it.value(), items[it.key()]);
  }
  if (r.Ok()) out = std::move(items);
}

template <typename T>
void Decode(ObjectReader& r, const std::string& key, const Json& value, T& out) {
  if constexpr (std::same_as<T, Json> || std::same_as<T, JsonBox>) {
    out = value;
  } else if constexpr (std::same_as<T, std::optional<Json>> ||
                       std::same_as<T, std::optional<JsonBox>>) {
    out = value;  // a present null is kept
  } else if (value.is_null()) {
    return;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    Decode(r, key, value, v);
    if (r.Ok()) out = std::move(v);
  } else if constexpr (std::same_as<T, std::string>) {
    if (!value.is_string()) return r.Mismatch(key, "a string", value);
    out = value.template get<std::string>();
  } else if constexpr (std::same_as<T, SharedText>) {
    if (!value.is_string()) return r.Mismatch(key, "a string", value);
    out = value.template get_ref<const std::string&>();
  } else if constexpr (std::same_as<T, bool>) {
    if (!value.is_boolean()) return r.Mismatch(key, "true or false", value);
    out = value.template get<bool>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!value.is_number()) return r.Mismatch(key, "a number", value);
    out = value.template get<T>();
  } else if constexpr (std::is_integral_v<T>) {
    r.GetInt(key, value, out);
  } else if constexpr (std::same_as<T, Time>) {
    if (!value.is_string()) return r.Mismatch(key, "an RFC 3339 time", value);
    auto t = ParseRfc3339(value.template get_ref<const std::string&>());
    if (!t) {
      return r.SetError(Errorf("field {} must be an RFC 3339 time: {}", Quote(r.PathOf(key)),
                               t.error().Message()));
    }
    out = *t;
  } else if constexpr (AbsentableList<T> || PlainList<T>) {
    DecodeList(r, key, value, out);
  } else if constexpr (IsTextMap<T>::value) {
    DecodeMap(r, key, value, out);
  } else {
    // A nested record, through its own FromJson (found by argument-dependent lookup).
    if (auto st = FromJson(value, r.PathOf(key), out); !st) r.SetError(st.error());
  }
}

template <Rule kRule, typename R, typename M>
void ReadField(ObjectReader& r, R& record, const Field<kRule, R, M>& field) {
  const Json* value = r.Find(field.key);
  if (value == nullptr) return;
  Decode(r, std::string(field.key), *value, record.*field.member);
}

template <typename R>
void ReadField(ObjectReader& r, R& record, const Custom<R>& field) {
  field.read(r, field.key, record);
}

// Fills `record` from `object`; `path` names the record in errors ("tags[3]", "" for a document).
template <typename R, typename... F>
Status Read(const Json& object, std::string path, R& record, const std::tuple<F...>& fields,
            KeyMatch match = KeyMatch::kExact) {
  ObjectReader r(object, std::move(path), match);
  if (!r.Ok()) return r.Finish();
  std::apply([&](const auto&... field) { ((r.Ok() ? ReadField(r, record, field) : void()), ...); },
             fields);
  return r.Finish();
}

}  // namespace tarveloquin::base::record
