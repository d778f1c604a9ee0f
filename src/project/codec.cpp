#include "project/codec.hpp"

#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::project::codec {

Json EncodeTime(const base::Time& t) { return Json(base::FormatRfc3339Nano(t)); }

std::string IndexPath(const ObjectReader& r, std::string_view key, std::size_t index) {
  return r.PathOf(key) + "[" + std::to_string(index) + "]";
}

namespace {

// True when the value nests arrays and objects no deeper than `limit` levels. Walks the value
// with a stack of its own, so any depth can be measured.
bool NestsAtMost(const Json& value, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (++depth > limit) return false;
    for (const Json& child : *v) pending.emplace_back(&child, depth);
  }
  return true;
}

// The member `key`, or nullptr when absent or refused (the error is then recorded).
const Json* FindRaw(ObjectReader& r, std::string_view key) {
  const Json* v = r.Find(key);
  if (v != nullptr && !NestsAtMost(*v, kMaxRawDepth)) {
    r.SetError(base::Errorf("field {} nests deeper than {} levels", base::Quote(r.PathOf(key)),
                            kMaxRawDepth));
    return nullptr;
  }
  return v;
}

}  // namespace

void GetRaw(ObjectReader& r, std::string_view key, std::optional<Json>& out) {
  if (const Json* v = FindRaw(r, key)) out = *v;
}

void GetRaw(ObjectReader& r, std::string_view key, Json& out) {
  if (const Json* v = FindRaw(r, key)) out = *v;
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
