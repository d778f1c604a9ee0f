// The OPC UA binary encoding: a bounds-checked reader and a writer for the built-in types.
//
// The reader keeps the first failure and returns zero values after it, so a structure is decoded
// field by field and checked once at the end. Array lengths are checked against the bytes left
// before anything is allocated, and nested values (variants in variants, diagnostic infos) stop at
// a fixed depth.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/binary_record.hpp"
#include "base/error.hpp"
#include "protocols/uastack/types.hpp"

namespace tarveloquin::protocols::uastack {

inline constexpr int kMaxNesting = 64;

using base::binrecord::Ignored;

// The binary encoding's conventions: little-endian numbers, Int32 lengths with -1 for null, and
// empty strings and byte strings sent as null (as optional fields, index ranges and URIs, are
// read by peers). Arrays are sent with their count, empty or not.
struct UaWire {
  static constexpr std::endian kByteOrder = std::endian::little;
  using Length = std::int32_t;
  static constexpr Length kNullLength = -1;
  static constexpr bool kEmptyTextIsNull = true;
};

class Writer : public base::binrecord::Writer<UaWire> {
 public:
  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void Byte(std::uint8_t v) { Int(v); }
  void SByte(std::int8_t v) { Int(v); }
  void UInt16(std::uint16_t v) { Int(v); }
  void Int16(std::int16_t v) { Int(v); }
  void UInt32(std::uint32_t v) { Int(v); }
  void Int32(std::int32_t v) { Int(v); }
  void UInt64(std::uint64_t v) { Int(v); }
  void Int64(std::int64_t v) { Int(v); }
  void Float(float v) { Float32(v); }
  void Double(double v) { Float64(v); }
  // Empty: the null string, as optional fields (index ranges, URIs) are read by peers.
  void String(std::string_view v) { Text(v); }
  // A string value of a variant: empty stays an empty (not null) string.
  void StringValue(std::string_view v) { TextValue(v); }
  void ByteString(std::string_view v) { Text(v); }  // empty: null (-1)
  void NullString() { NullLength(); }
  void Guid(const uastack::Guid& g) { Record(g); }
  void NodeId(const uastack::NodeId& id);
  void ExpandedNodeId(const uastack::ExpandedNodeId& id);
  void QualifiedName(const uastack::QualifiedName& q) { Record(q); }
  void LocalizedText(const uastack::LocalizedText& t);
  void ExtensionObject(const uastack::ExtensionObject& e);
  void Variant(const uastack::Variant& v);
  void DataValue(const uastack::DataValue& v);
  void DiagnosticInfo(const uastack::DiagnosticInfo& d);
  void Scalar(BuiltinType type, const uastack::Scalar& v);

  // A structure that declares its fields (a service message and its parts).
  template <typename T>
  void Record(const T& v) {
    base::binrecord::PutValue(*this, v);
  }

  template <typename T, typename F>
  void Array(const std::vector<T>& items, F&& each) {
    Int32(static_cast<std::int32_t>(items.size()));
    for (const T& item : items) each(item);
  }
  void StringArray(const std::vector<std::string>& items) { Record(items); }
};

class Reader : public base::binrecord::Reader<UaWire> {
 public:
  explicit Reader(std::string_view data) : base::binrecord::Reader<UaWire>(data) {}

  bool Boolean() { return Byte() != 0; }
  std::uint8_t Byte() { return Int<std::uint8_t>(); }
  std::int8_t SByte() { return Int<std::int8_t>(); }
  std::uint16_t UInt16() { return Int<std::uint16_t>(); }
  std::int16_t Int16() { return Int<std::int16_t>(); }
  std::uint32_t UInt32() { return Int<std::uint32_t>(); }
  std::int32_t Int32() { return Int<std::int32_t>(); }
  std::uint64_t UInt64() { return Int<std::uint64_t>(); }
  std::int64_t Int64() { return Int<std::int64_t>(); }
  float Float() { return Float32(); }
  double Double() { return Float64(); }
  std::string String() { return Text(); }  // null and empty both give ""
  std::string ByteString() { return Text(); }
  uastack::Guid Guid() { return Record<uastack::Guid>(); }
  uastack::NodeId NodeId();
  uastack::ExpandedNodeId ExpandedNodeId();
  uastack::QualifiedName QualifiedName() { return Record<uastack::QualifiedName>(); }
  uastack::LocalizedText LocalizedText();
  uastack::ExtensionObject ExtensionObject();
  uastack::Variant Variant();
  uastack::DataValue DataValue();
  uastack::DiagnosticInfo DiagnosticInfo();
  uastack::Scalar Scalar(BuiltinType type);

  // A structure that declares its fields; check the reader once the whole message is read.
  template <typename T>
  T Record() {
    T out{};
    base::binrecord::GetValue(*this, out);
    return out;
  }

  // An array length: -1 (null) and 0 give 0; a count that cannot fit in the bytes left, at
  // `minSize` bytes per element, fails.
  std::size_t ArrayLength(std::size_t minSize = 1) { return ListLength(minSize); }
  template <typename T, typename F>
  std::vector<T> Array(F&& each, std::size_t minSize = 1) {
    std::size_t n = ArrayLength(minSize);
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && Ok(); ++i) out.push_back(each());
    return out;
  }
  std::vector<std::string> StringArray() { return Record<std::vector<std::string>>(); }

 private:
  struct Depth {
    Reader& r;
    explicit Depth(Reader& rd) : r(rd) {
      if (++r.depth_ > kMaxNesting) r.Fail("values nested too deeply");
    }
    ~Depth() { --r.depth_; }
  };

  int depth_ = 0;
};

// The bytes each built-in value takes, without encoding it.
std::size_t WireSize(const NodeId& id);
std::size_t WireSize(const ExpandedNodeId& id);
std::size_t WireSize(const LocalizedText& t);
std::size_t WireSize(const ExtensionObject& e);
std::size_t WireSize(const Variant& v);
std::size_t WireSize(const DataValue& v);
std::size_t WireSize(const DiagnosticInfo& d);
// The bytes a structure that declares its fields takes.
template <typename T>
std::size_t WireSize(const T& record) {
  return base::binrecord::EncodedSize<UaWire>(record);
}

// Whole-value helpers for tests and callers that hold one value.
template <typename F>
std::string Encode(F&& f) {
  Writer w;
  f(w);
  return w.Take();
}

}  // namespace tarveloquin::protocols::uastack

// The built-in values as fields of a structure: they keep their own encoders above.
namespace tarveloquin::protocols::uastack {

template <typename T, std::size_t kMin, auto kPut, auto kGet>
struct BuiltinCodec {
  static constexpr std::size_t kMinSize = kMin;
  static void Encode(Writer& w, const T& v) { (w.*kPut)(v); }
  static void Decode(Reader& r, T& v) { v = (r.*kGet)(); }
  static std::size_t Size(const T& v) { return WireSize(v); }
};

}  // namespace tarveloquin::protocols::uastack

namespace tarveloquin::base::binrecord {

template <>
struct Codec<protocols::uastack::NodeId>
    : protocols::uastack::BuiltinCodec<protocols::uastack::NodeId, 2,
                                       &protocols::uastack::Writer::NodeId,
                                       &protocols::uastack::Reader::NodeId> {};
template <>
struct Codec<protocols::uastack::ExpandedNodeId>
    : protocols::uastack::BuiltinCodec<protocols::uastack::ExpandedNodeId, 2,
                                       &protocols::uastack::Writer::ExpandedNodeId,
                                       &protocols::uastack::Reader::ExpandedNodeId> {};
template <>
struct Codec<protocols::uastack::LocalizedText>
    : protocols::uastack::BuiltinCodec<protocols::uastack::LocalizedText, 1,
                                       &protocols::uastack::Writer::LocalizedText,
                                       &protocols::uastack::Reader::LocalizedText> {};
template <>
struct Codec<protocols::uastack::ExtensionObject>
    : protocols::uastack::BuiltinCodec<protocols::uastack::ExtensionObject, 3,
                                       &protocols::uastack::Writer::ExtensionObject,
                                       &protocols::uastack::Reader::ExtensionObject> {};
template <>
struct Codec<protocols::uastack::Variant>
    : protocols::uastack::BuiltinCodec<protocols::uastack::Variant, 1,
                                       &protocols::uastack::Writer::Variant,
                                       &protocols::uastack::Reader::Variant> {};
template <>
struct Codec<protocols::uastack::DataValue>
    : protocols::uastack::BuiltinCodec<protocols::uastack::DataValue, 1,
                                       &protocols::uastack::Writer::DataValue,
                                       &protocols::uastack::Reader::DataValue> {};
template <>
struct Codec<protocols::uastack::DiagnosticInfo>
    : protocols::uastack::BuiltinCodec<protocols::uastack::DiagnosticInfo, 1,
                                       &protocols::uastack::Writer::DiagnosticInfo,
                                       &protocols::uastack::Reader::DiagnosticInfo> {};

}  // namespace tarveloquin::base::binrecord
