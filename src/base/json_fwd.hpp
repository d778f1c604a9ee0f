// The name base::Json without nlohmann's templates, for headers that only declare functions taking
// or returning it. A file that builds, reads or copies a Json includes base/json.hpp.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>

namespace tarveloquin::base {

using Json = nlohmann::ordered_json;

// A Json member of a record whose header must stay light (project records, included almost
// everywhere): the value lives on the heap, so the record's header needs only this one. It is a
// value like Json itself: copies are deep, == compares the values, and an empty box is null.
// `*box`, `box->` and the conversions to Json& give the value; using it needs base/json.hpp.
class JsonBox {
 public:
  JsonBox() noexcept;
  JsonBox(const Json& value);  // NOLINT(google-explicit-constructor): a box stands for its Json
  JsonBox(Json&& value);       // NOLINT(google-explicit-constructor)
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  JsonBox& operator=(const Json& value);
  JsonBox& operator=(Json&& value);
  ~JsonBox();

  const Json& operator*() const;
  Json& operator*();
  const Json* operator->() const { return &**this; }
  Json* operator->() { return &**this; }
  operator const Json&() const { return **this; }  // NOLINT(google-explicit-constructor)
  operator Json&() { return **this; }              // NOLINT(google-explicit-constructor)

  friend bool operator==(const JsonBox& a, const JsonBox& b);
  friend bool operator==(const JsonBox& a, const Json& b);

 private:
  std::unique_ptr<Json> value_;  // nullptr: null
};

}  // namespace tarveloquin::base
