// Binary records declared once. A structure lists its fields in wire order, as member pointers,
// and that one list gives its encoding, its decoding and its encoded size:
//
//   struct Header {
//     std::uint32_t handle = 0;
//     std::string auditId;
//     std::vector<Item> items;
//     static constexpr auto Fields() {
//       return std::tuple{&Header::handle, &Header::auditId, &Header::items};
//     }
//   };
//   Result<std::string> bytes = binrecord::Encode<MyWire>(header);
//   Result<Header> back = binrecord::Decode<MyWire, Header>(*bytes);  // all bytes, or an error
//   std::size_t n = binrecord::EncodedSize<MyWire>(header);
// or, inside a larger message, `Put(writer, header)` and `Get(reader, header)` then
// `reader.Check()` once.
//
// The protocol says how its wire looks through a traits type (`Wire`):
//   static constexpr std::endian kByteOrder;   order of every multi-byte number
//   using Length = <integer>;                  prefix of strings, byte strings and arrays
//   static constexpr Length kNullLength = -1;  optional: the prefix of an absent value, read as
//                                              empty; any other negative prefix is refused
//   static constexpr bool kEmptyTextIsNull;    optional: an empty string is written as null
//   static constexpr bool kEmptyListIsNull;    optional: an empty array is written as null
//
// Field types: integers, bool (one byte, non-zero is true), enums (as their underlying type),
// float and double (IEEE 754 in the wire's byte order), std::string (length-prefixed bytes),
// std::vector (length-prefixed elements), std::array (a fixed count, no prefix), nested records
// (anything with a static Fields()), `Ignored<T>` (written as an empty T, read and dropped), and
// any type with a `Codec<T>` specialisation of the protocol's own (Encode, Decode, Size and
// kMinSize; Encode and Decode take the protocol's writer and reader, which derive from the ones
// here).
//
// Decoding never reads past the end: a value that runs past it fails with "message ends early",
// and a string or array length is checked against the bytes left (at the smallest encoded size
// of its element) before anything is allocated ("string longer than the message", "array longer
// than the message", "negative array length"). The reader keeps its first failure and returns
// zero values after it, so a record is decoded whole and checked once. Encoding fails only for a
// length that does not fit the wire's prefix.
#pragma once

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::base::binrecord {

// A protocol's codec for a type of its own (a tagged union, a masked structure): see above.
template <typename T>
struct Codec;

// A field that the wire carries and this side neither sends nor keeps (diagnostics we never
// ask for, certificates we never check): written as an empty T, read and dropped.
template <typename T>
struct Ignored {
  using Type = T;
};

template <typename R>
concept Record = requires {
  R::Fields();
};

template <typename Wire>
constexpr bool HasNullLength() {
  return requires { Wire::kNullLength; };
}

template <typename Wire>
constexpr bool EmptyTextIsNull() {
  if constexpr (requires { Wire::kEmptyTextIsNull; }) {
    return Wire::kEmptyTextIsNull;
  } else {
    return false;
  }
}

template <typename Wire>
constexpr bool EmptyListIsNull() {
  if constexpr (requires { Wire::kEmptyListIsNull; }) {
    return Wire::kEmptyListIsNull;
  } else {
    return false;
  }
}

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
struct IsStdArray : std::false_type {};
template <typename T, std::size_t kN>
struct IsStdArray<std::array<T, kN>> : std::true_type {};

template <typename T>
struct IsIgnored : std::false_type {};
template <typename T>
struct IsIgnored<Ignored<T>> : std::true_type {};

// ---- bytes ----

template <typename Wire>
class Writer {
 public:
  using Traits = Wire;
  using Length = typename Wire::Length;

  std::string& Bytes() { return out_; }
  std::string Take() { return std::move(out_); }
  std::size_t Size() const { return out_.size(); }

  // A length that did not fit the wire's prefix fails the writer; the bytes are then unusable.
  bool Ok() const { return error_.empty(); }
  Status Check() const {
    if (error_.empty()) return {};
    return Fail("encode: " + error_);
  }

  template <std::integral T>
  void Int(T v) {
    char bytes[sizeof(T)];
    Store(v, bytes);
    out_.append(bytes, sizeof(T));
  }
  void Float32(float v) { Int(std::bit_cast<std::uint32_t>(v)); }
  void Float64(double v) { Int(std::bit_cast<std::uint64_t>(v)); }
  void Raw(std::string_view v) { out_.append(v); }

  // The prefix of a string or array of n elements.
  void Prefix(std::size_t n) { Int(Fitted(n)); }
  void NullLength() requires(HasNullLength<Wire>()) { Int(static_cast<Length>(Wire::kNullLength)); }

  // A string or byte string; an empty one as the wire writes it (null where kEmptyTextIsNull).
  void Text(std::string_view v) {
    if constexpr (EmptyTextIsNull<Wire>()) {
      if (v.empty()) return NullLength();
    }
    TextValue(v);
  }
  // A string written with its length even when empty.
  void TextValue(std::string_view v) {
    Prefix(v.size());
    out_.append(v);
  }
  // A length prefix for a body written next: OpenLength keeps its place, CloseLength fills in
  // the size of what was written since.
  std::size_t OpenLength() {
    std::size_t at = out_.size();
    Int(Length{});
    return at;
  }
  void CloseLength(std::size_t at) { Store(Fitted(out_.size() - at - sizeof(Length)), &out_[at]); }
  void ListLength(std::size_t n) {
    if constexpr (EmptyListIsNull<Wire>()) {
      if (n == 0) return NullLength();
    }
    Prefix(n);
  }

 protected:
  template <std::integral T>
  static void Store(T v, char* to) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    if constexpr (sizeof(T) > 1 && Wire::kByteOrder != std::endian::native) u = std::byteswap(u);
    std::memcpy(to, &u, sizeof(T));
  }
  Length Fitted(std::size_t n) {
    if (n > static_cast<std::size_t>(std::numeric_limits<Length>::max())) {
      if (error_.empty()) error_ = "a length of " + std::to_string(n) + " does not fit its prefix";
      return 0;
    }
    return static_cast<Length>(n);
  }

  std::string out_;
  std::string error_;
};

template <typename Wire>
class Reader {
 public:
  using Traits = Wire;
  using Length = typename Wire::Length;

  explicit Reader(std::string_view data) : data_(data) {}

  bool Ok() const { return error_.empty(); }
  // The first failure, as "decode: <what>".
  Status Check() const {
    if (error_.empty()) return {};
    return base::Fail("decode: " + error_);
  }
  const std::string& Error() const { return error_; }
  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  // Keeps the first failure and skips to the end, so every later read fails too.
  void Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    pos_ = data_.size();
  }

  template <std::integral T>
  T Int() {
    if (Remaining() < sizeof(T)) {
      Fail("message ends early");
      return 0;
    }
    using U = std::make_unsigned_t<T>;
    U u;
    std::memcpy(&u, data_.data() + pos_, sizeof(T));
    if constexpr (sizeof(T) > 1 && Wire::kByteOrder != std::endian::native) u = std::byteswap(u);
    pos_ += sizeof(T);
    return static_cast<T>(u);
  }
  float Float32() { return std::bit_cast<float>(Int<std::uint32_t>()); }
  double Float64() { return std::bit_cast<double>(Int<std::uint64_t>()); }

  std::string_view Raw(std::size_t n) {
    if (Remaining() < n) {
      Fail("message ends early");
      return {};
    }
    auto v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }

  // A string or byte string; null and empty both give "".
  std::string Text() { return std::string(TextView()); }
  // The same, as a view of the input.
  std::string_view TextView() { return Raw(CheckedLength("string", 1)); }

  // An array length: null and 0 give 0; a count that cannot fit in the bytes left, at
  // `minSize` bytes per element, fails before anything is allocated.
  std::size_t ListLength(std::size_t minSize) { return CheckedLength("array", minSize); }

 protected:
  std::size_t CheckedLength(std::string_view what, std::size_t minSize) {
    Length n = Int<Length>();
    // The null length first: on a wire with unsigned lengths it is a large positive number.
    if constexpr (HasNullLength<Wire>()) {
      if (n == static_cast<Length>(Wire::kNullLength)) return 0;
    }
    if constexpr (std::is_signed_v<Length>) {
      if (n < 0) {
        Fail("negative " + std::string(what) + " length");
        return 0;
      }
    }
    auto count = static_cast<std::size_t>(n);
    if (count > Remaining() / (minSize == 0 ? 1 : minSize)) {
      Fail(std::string(what) + " longer than the message");
      return 0;
    }
    return count;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  std::string error_;
};

// ---- values ----

// The fewest bytes a value of type T takes on the wire: bounds an array's count before it is
// allocated.
template <typename Wire, typename T>
constexpr std::size_t MinSize();

// The member type a field stands for (for Ignored<T>, T).
template <typename R, typename F>
struct FieldType {
  using Type = std::remove_cvref_t<decltype(std::declval<const R&>().*std::declval<F>())>;
};
template <typename R, typename T>
struct FieldType<R, Ignored<T>> {
  using Type = T;
};

template <typename Wire, typename R>
constexpr std::size_t MinRecordSize() {
  return std::apply(
      [](auto... field) {
        return (std::size_t{0} + ... +
                MinSize<Wire, typename FieldType<R, decltype(field)>::Type>());
      },
      R::Fields());
}

template <typename Wire, typename T>
constexpr std::size_t MinSize() {
  if constexpr (std::is_enum_v<T>) {
    return sizeof(std::underlying_type_t<T>);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return sizeof(T);
  } else if constexpr (std::same_as<T, std::string> || IsVector<T>::value) {
    return sizeof(typename Wire::Length);
  } else if constexpr (IsStdArray<T>::value) {
    return std::tuple_size_v<T> * MinSize<Wire, typename T::value_type>();
  } else if constexpr (IsIgnored<T>::value) {
    return 0;
  } else if constexpr (Record<T>) {
    return MinRecordSize<Wire, T>();
  } else {
    return Codec<T>::kMinSize;
  }
}

template <typename W, typename R>
void Put(W& w, const R& record);
template <typename Rd, typename R>
void Get(Rd& r, R& record);

template <typename W, typename T>
void PutValue(W& w, const T& v) {
  if constexpr (std::same_as<T, bool>) {
    w.template Int<std::uint8_t>(v ? 1 : 0);
  } else if constexpr (std::is_enum_v<T>) {
    w.Int(std::to_underlying(v));
  } else if constexpr (std::integral<T>) {
    w.Int(v);
  } else if constexpr (std::same_as<T, float>) {
    w.Float32(v);
  } else if constexpr (std::same_as<T, double>) {
    w.Float64(v);
  } else if constexpr (std::same_as<T, std::string>) {
    w.Text(v);
  } else if constexpr (IsVector<T>::value) {
    w.ListLength(v.size());
    for (const auto& item : v) PutValue(w, item);
  } else if constexpr (IsStdArray<T>::value) {
    for (const auto& item : v) PutValue(w, item);
  } else if constexpr (IsIgnored<T>::value) {
    PutValue(w, typename T::Type{});
  } else if constexpr (Record<T>) {
    Put(w, v);
  } else {
    Codec<T>::Encode(w, v);
  }
}

template <typename Rd, typename T>
void GetValue(Rd& r, T& out) {
  if constexpr (std::same_as<T, bool>) {
    out = r.template Int<std::uint8_t>() != 0;
  } else if constexpr (std::is_enum_v<T>) {
    out = static_cast<T>(r.template Int<std::underlying_type_t<T>>());
  } else if constexpr (std::integral<T>) {
    out = r.template Int<T>();
  } else if constexpr (std::same_as<T, float>) {
    out = r.Float32();
  } else if constexpr (std::same_as<T, double>) {
    out = r.Float64();
  } else if constexpr (std::same_as<T, std::string>) {
    out = r.Text();
  } else if constexpr (IsVector<T>::value) {
    using Item = typename T::value_type;
    std::size_t n = r.ListLength(MinSize<typename Rd::Traits, Item>());
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.Ok(); ++i) GetValue(r, out.emplace_back());
  } else if constexpr (IsStdArray<T>::value) {
    for (auto& item : out) GetValue(r, item);
  } else if constexpr (IsIgnored<T>::value) {
    typename T::Type dropped{};
    GetValue(r, dropped);
  } else if constexpr (Record<T>) {
    Get(r, out);
  } else {
    Codec<T>::Decode(r, out);
  }
}

template <typename Wire, typename T>
std::size_t SizeOfValue(const T& v) {
  if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return MinSize<Wire, T>();
  } else if constexpr (std::same_as<T, std::string>) {
    return sizeof(typename Wire::Length) + v.size();
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    std::size_t n = IsVector<T>::value ? sizeof(typename Wire::Length) : 0;
    for (const auto& item : v) n += SizeOfValue<Wire>(item);
    return n;
  } else if constexpr (IsIgnored<T>::value) {
    return SizeOfValue<Wire>(typename T::Type{});
  } else if constexpr (Record<T>) {
    return std::apply(
        [&](auto... field) {
          return (std::size_t{0} + ... + [&](auto f) -> std::size_t {
            if constexpr (IsIgnored<decltype(f)>::value) {
              return SizeOfValue<Wire>(f);
            } else {
              return SizeOfValue<Wire>(v.*f);
            }
          }(field));
        },
        T::Fields());
  } else {
    return Codec<T>::Size(v);
  }
}

// ---- records ----

// Writes the record's fields in order.
template <typename W, typename R>
void Put(W& w, const R& record) {
  std::apply(
      [&](auto... field) {
        (
            [&](auto f) {
              if constexpr (IsIgnored<decltype(f)>::value) {
                PutValue(w, f);
              } else {
                PutValue(w, record.*f);
              }
            }(field),
            ...);
      },
      R::Fields());
}

// Reads the record's fields in order into `record`; check the reader once at the end.
template <typename Rd, typename R>
void Get(Rd& r, R& record) {
  std::apply(
      [&](auto... field) {
        (
            [&](auto f) {
              if constexpr (IsIgnored<decltype(f)>::value) {
                GetValue(r, f);
              } else {
                GetValue(r, record.*f);
              }
            }(field),
            ...);
      },
      R::Fields());
}

// The bytes a record takes on the wire, without encoding it.
template <typename Wire, typename R>
std::size_t EncodedSize(const R& record) {
  return SizeOfValue<Wire>(record);
}

// Whole-record helpers, for wires whose fields all have codecs here.
template <typename Wire, typename R>
Result<std::string> Encode(const R& record) {
  Writer<Wire> w;
  w.Bytes().reserve(EncodedSize<Wire>(record));
  Put(w, record);
  if (auto st = w.Check(); !st) return std::unexpected(st.error());
  return w.Take();
}

// Decodes one record that must fill `data` exactly.
template <typename Wire, typename R>
Result<R> Decode(std::string_view data) {
  Reader<Wire> r(data);
  R out{};
  Get(r, out);
  if (r.Ok() && r.Remaining() != 0) {
    r.Fail(std::to_string(r.Remaining()) + " bytes left over after the record");
  }
  if (auto st = r.Check(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace tarveloquin::base::binrecord
