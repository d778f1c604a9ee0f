#include "project/codec.hpp"

#include "base/text.hpp"

namespace tarveloquin::project::codec {

Json EncodeTime(const base::Time& t) { return Json(base::FormatRfc3339Nano(t)); }

std::string IndexPath(const ObjectReader& r, std::string_view key, std::size_t index) {
  return r.PathOf(key) + "[" + std::to_string(index) + "]";
}

void GetRaw(ObjectReader& r, std::string_view key, std::optional<Json>& out) {
  if (const Json* v = r.Find(key)) out = *v;
}

void GetRaw(ObjectReader& r, std::string_view key, Json& out) {
  if (const Json* v = r.Find(key)) out = *v;
}

void GetMap(ObjectReader& r, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_object()) return r.Mismatch(key, "an object of strings", *v);
  std::map<std::string, std::string> m;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_string()) {
      return r.Mismatch(std::string(key) + "." + it.key(), "a string", it.value());
    }
    m[it.key()] = it.value().get<std::string>();
  }
  out = std::move(m);
}

void GetTime(ObjectReader& r, std::string_view key, base::Time& out) {
  const Json* v = r.Find(key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) return r.Mismatch(key, "an RFC 3339 time", *v);
  auto t = base::ParseRfc3339(v->get_ref<const std::string&>());
  if (!t) {
    return r.SetError(base::Errorf("field {} must be an RFC 3339 time: {}",
                                   base::Quote(r.PathOf(key)), t.error().Message()));
  }
  out = *t;
}

}  // namespace tarveloquin::project::codec
