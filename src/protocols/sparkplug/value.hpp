// The dynamic value of a Sparkplug B metric or property.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/time.hpp"

namespace tarveloquin::protocols::sparkplug {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// None, a boolean, a signed or unsigned 64-bit integer, a 32- or 64-bit float, a text, a byte
// string or a time. Decoding gives exactly these kinds. For encoding any integer converts in: a
// signed one of any width is held sign-extended, an unsigned one zero-extended, which is all the
// encoder looks at.
class Value {
 public:
  enum class Kind : std::uint8_t {
    kNone,
    kBool,
    kInt,
    kUint,
    kFloat,
    kDouble,
    kText,
    kBytes,
    kTime
  };

  Value() = default;                                    // none
  Value(bool b) : data_(b) {}                           // NOLINT
  Value(float f) : data_(f) {}                          // NOLINT
  Value(double d) : data_(d) {}                         // NOLINT
  Value(std::string s) : data_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : data_(std::string(s)) {}  // NOLINT
  Value(const char* s) : data_(std::string(s)) {}       // NOLINT
  Value(sparkplug::Bytes b) : data_(std::move(b)) {}    // NOLINT
  Value(base::Time t) : data_(t) {}                     // NOLINT
  template <std::signed_integral T>
  Value(T n) : data_(static_cast<std::int64_t>(n)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T n) : data_(static_cast<std::uint64_t>(n)) {}  // NOLINT
  // Any other pointer would silently become a boolean: it does not compile.
  template <typename T>
  requires(!std::same_as<std::remove_cv_t<T>, char>) Value(T*)
  = delete;

  Kind GetKind() const { return static_cast<Kind>(data_.index()); }
  bool IsNone() const { return GetKind() == Kind::kNone; }

  // The held value of that kind, or nullptr.
  const bool* Bool() const { return std::get_if<bool>(&data_); }
  const std::int64_t* Int() const { return std::get_if<std::int64_t>(&data_); }
  const std::uint64_t* Uint() const { return std::get_if<std::uint64_t>(&data_); }
  const float* Float() const { return std::get_if<float>(&data_); }
  const double* Double() const { return std::get_if<double>(&data_); }
  const std::string* Text() const { return std::get_if<std::string>(&data_); }
  const sparkplug::Bytes* Blob() const { return std::get_if<sparkplug::Bytes>(&data_); }
  const base::Time* Time() const { return std::get_if<base::Time>(&data_); }

  // Same kind and same content (floats compare as numbers, so NaN differs from itself; times
  // compare as instants).
  friend bool operator==(const Value&, const Value&) = default;

 private:
  // In the order of Kind.
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, float, double, std::string,
               sparkplug::Bytes, base::Time>
      data_;
};

// A readable form for test messages and logs: the number, text, true/false, bytes as
// "[1 2 3]", a time in RFC 3339, or "none".
std::string Describe(const Value& v);

}  // namespace tarveloquin::protocols::sparkplug
