// The reading a tag holds: null, a boolean, a signed or unsigned 64-bit integer, a double, a text,
// or a list or object. Scalars are held in place, so a reading is built, copied and compared
// without JSON; lists and objects are kept as parsed JSON, shared and never changed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/json_fwd.hpp"

namespace tarveloquin::tags {

class AnyValue {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kInt, kUint, kDouble, kText, kList, kObject };

  // The scalars convert implicitly, so a reading is written as `.value = 12.5`.
  AnyValue() = default;                                    // null
  AnyValue(std::nullptr_t) {}                              // NOLINT
  AnyValue(bool b) : data_(b) {}                           // NOLINT
  AnyValue(double d) : data_(d) {}                         // NOLINT
  AnyValue(float f) : data_(static_cast<double>(f)) {}     // NOLINT
  AnyValue(std::string s) : data_(std::move(s)) {}         // NOLINT
  AnyValue(std::string_view s) : data_(std::string(s)) {}  // NOLINT
  AnyValue(const char* s) : data_(std::string(s)) {}       // NOLINT
  template <std::signed_integral T>
  AnyValue(T n) : data_(static_cast<std::int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) AnyValue(T n)
      : data_(static_cast<std::uint64_t>(n)) {}  // NOLINT
  // Any other pointer would silently become a boolean: it does not compile.
  template <typename T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) AnyValue(T*)
  = delete;

  // Scalars of `j` become scalars; a list or object is kept as it is (one copy, then shared).
  static AnyValue FromJson(const base::Json& j);
  static AnyValue FromJson(base::Json&& j);

  Kind GetKind() const { return static_cast<Kind>(data_.index()); }
  bool IsNull() const { return GetKind() == Kind::kNull; }

  // The held scalar of that kind, or nullptr.
  const bool* Bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* Uint() const { return std::get_if<std::uint64_t>(&data_); }
  const double* Double() const { return std::get_if<double>(&data_); }
  const std::string* Text() const { return std::get_if<std::string>(&data_); }
  // The held list or object, or nullptr.
  const base::Json* Structured() const;

  // Same kind and content; a signed and an unsigned integer of the same number are equal too.
  friend bool operator==(const AnyValue& a, const AnyValue& b);

 private:
  struct List {
    std::shared_ptr<const base::Json> json;
  };
  struct Object {
    std::shared_ptr<const base::Json> json;
  };
  // In the order of Kind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, List, Object>
      data_;
};

// A decoded integer as the engine takes it: an unsigned value below 2^63 becomes a signed 64-bit
// integer, a larger one stays unsigned (never a 64-bit float, which would lose its lowest
// digits); every other value comes back as it is. The one rule every driver's 64-bit integers
// take on their way to the tags.
AnyValue SignedWhereItFits(AnyValue value);

// The JSON form: scalars as themselves, lists and objects as they were read.
base::Json ToJson(const AnyValue& v);

// A value in its natural written form ("%v"): numbers in their shortest form (1e+06 style for
// floating point), texts unchanged, true/false, null, and compact JSON for lists and objects.
std::string FormatValue(const AnyValue& v);

// For test failure messages.
void PrintTo(const AnyValue& v, std::ostream* os);

}  // namespace tarveloquin::tags
