// Helpers shared by the readers and writers of the project records: the "always" and "if set"
// rules on the writing side, and typed reads of lists, nested records, maps and times on the
// reading side. Every record has a pair
//
//   base::Json ToJson(const Tag&);
//   base::Status FromJson(const base::Json&, std::string path, Tag&);
//
// where `path` names the record in error messages ("tags[3]"); FromJson fills the record it is
// given (keys that are absent or null leave their fields as they are).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "project/list.hpp"

namespace tarveloquin::project::codec {

using base::Json;
using base::ObjectReader;
using base::Status;

// ---- writing ----

template <typename T>
Json Encode(const T& value) {
  if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, Json>) {
    return Json(value);
  } else {
    return ToJson(value);  // found by argument-dependent lookup in namespace project
  }
}

template <typename T>
Json EncodeList(const std::vector<T>& items) {
  Json out = Json::array();
  for (const T& item : items) out.push_back(Encode(item));
  return out;
}

inline Json EncodeMap(const std::map<std::string, std::string>& m) {
  Json out = Json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

Json EncodeTime(const base::Time& t);

// "always": written whatever the value; an absent list as null.
template <typename T>
void Always(Json& j, std::string_view key, const T& value) {
  j[std::string(key)] = Encode(value);
}
template <typename T>
void Always(Json& j, std::string_view key, const List<T>& items) {
  j[std::string(key)] = items.IsNull() ? Json(nullptr) : EncodeList<T>(items);
}
inline void Always(Json& j, std::string_view key, const base::Time& t) {
  j[std::string(key)] = EncodeTime(t);
}

// "if set": left out when empty, zero, false, an empty list or map, or absent.
inline void IfSet(Json& j, std::string_view key, const std::string& v) {
  if (!v.empty()) j[std::string(key)] = v;
}
inline void IfSet(Json& j, std::string_view key, std::int64_t v) {
  if (v != 0) j[std::string(key)] = v;
}
inline void IfSet(Json& j, std::string_view key, bool v) {
  if (v) j[std::string(key)] = true;
}
inline void IfSet(Json& j, std::string_view key, double v) {
  if (v != 0) j[std::string(key)] = v;
}
// An optional number is written when present, also when it is 0.
inline void IfSet(Json& j, std::string_view key, const std::optional<double>& v) {
  if (v) j[std::string(key)] = *v;
}
// Any JSON value: left out only when it holds no value.
inline void IfSet(Json& j, std::string_view key, const std::optional<Json>& v) {
  if (v) j[std::string(key)] = *v;
}
inline void IfSet(Json& j, std::string_view key, const std::map<std::string, std::string>& m) {
  if (!m.empty()) j[std::string(key)] = EncodeMap(m);
}
template <typename T>
void IfSet(Json& j, std::string_view key, const std::vector<T>& items) {
  if (!items.empty()) j[std::string(key)] = EncodeList(items);
}
template <typename T>
void IfSet(Json& j, std::string_view key, const std::optional<T>& record) {
  if (record) j[std::string(key)] = ToJson(*record);
}

// ---- reading ----

std::string IndexPath(const ObjectReader& r, std::string_view key, std::size_t index);

// One entry of a list: a record through FromJson, a text, or a whole number.
template <typename T>
void DecodeItem(ObjectReader& r, std::string_view key, std::size_t index, const Json& item,
                T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!item.is_string()) {
      r.Mismatch(std::string(key) + "[" + std::to_string(index) + "]", "a string", item);
      return;
    }
    out = item.get<std::string>();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    std::string entry = std::string(key) + "[" + std::to_string(index) + "]";
    if (!item.is_number()) {
      r.Mismatch(entry, "a number", item);
      return;
    }
    auto v = base::JsonInt64(item);
    if (!v) {
      r.SetError(base::Errorf("field {} must be a whole number", base::Quote(r.PathOf(entry))));
      return;
    }
    out = *v;
  } else {
    if (auto st = FromJson(item, IndexPath(r, key, index), out); !st) r.SetError(st.error());
  }
}

// A list; absent or null leaves `out` as it is.
template <typename T>
bool DecodeList(ObjectReader& r, std::string_view key, std::vector<T>& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return false;
  if (!v->is_array()) {
    r.Mismatch(key, "a list", *v);
    return false;
  }
  std::vector<T> items(v->size());
  for (std::size_t i = 0; i < v->size(); i++) {
    DecodeItem(r, key, i, (*v)[i], items[i]);
    if (!r.Ok()) return false;
  }
  out = std::move(items);
  return true;
}

template <typename T>
void GetList(ObjectReader& r, std::string_view key, std::vector<T>& out) {
  DecodeList(r, key, out);
}
template <typename T>
void GetList(ObjectReader& r, std::string_view key, List<T>& out) {
  std::vector<T> items;
  if (!DecodeList(r, key, items)) return;
  out = List<T>(std::move(items));
}

// A nested record; absent or null leaves `out` as it is.
template <typename T>
void GetRecord(ObjectReader& r, std::string_view key, T& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (auto st = FromJson(*v, r.PathOf(key), out); !st) r.SetError(st.error());
}

// A record that may be absent: null and absent both leave it absent.
template <typename T>
void GetRecord(ObjectReader& r, std::string_view key, std::optional<T>& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  T record{};
  if (auto st = FromJson(*v, r.PathOf(key), record); !st) {
    r.SetError(st.error());
    return;
  }
  out = std::move(record);
}

// Any JSON value kept as read; a present null is kept too.
void GetRaw(ObjectReader& r, std::string_view key, std::optional<Json>& out);
void GetRaw(ObjectReader& r, std::string_view key, Json& out);
void GetMap(ObjectReader& r, std::string_view key, std::map<std::string, std::string>& out);
void GetTime(ObjectReader& r, std::string_view key, base::Time& out);

}  // namespace tarveloquin::project::codec
