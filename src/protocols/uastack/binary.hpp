// The OPC UA binary encoding: a bounds-checked reader and a writer for the built-in types.
//
// The reader keeps the first failure and returns zero values after it, so a structure is decoded
// field by field and checked once at the end. Array lengths are checked against the bytes left
// before anything is allocated, and nested values (variants in variants, diagnostic infos) stop at
// a fixed depth.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocols/uastack/types.hpp"

namespace tarveloquin::protocols::uastack {

inline constexpr int kMaxNesting = 64;

class Writer {
 public:
  std::string& Bytes() { return out_; }
  std::string Take() { return std::move(out_); }
  std::size_t Size() const { return out_.size(); }

  void Boolean(bool v) { Byte(v ? 1 : 0); }
  void Byte(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void SByte(std::int8_t v) { Byte(static_cast<std::uint8_t>(v)); }
  void UInt16(std::uint16_t v) { Le(v, 2); }
  void Int16(std::int16_t v) { Le(static_cast<std::uint16_t>(v), 2); }
  void UInt32(std::uint32_t v) { Le(v, 4); }
  void Int32(std::int32_t v) { Le(static_cast<std::uint32_t>(v), 4); }
  void UInt64(std::uint64_t v) { Le(v, 8); }
  void Int64(std::int64_t v) { Le(static_cast<std::uint64_t>(v), 8); }
  void Float(float v);
  void Double(double v);
  // Empty: the null string, as optional fields (index ranges, URIs) are read by peers.
  void String(std::string_view v);
  // A string value of a variant: empty stays an empty (not null) string.
  void StringValue(std::string_view v);
  void ByteString(std::string_view v);  // empty: null (-1)
  void NullString() { Int32(-1); }
  void Raw(std::string_view v) { out_.append(v); }
  void Guid(const uastack::Guid& g);
  void NodeId(const uastack::NodeId& id);
  void ExpandedNodeId(const uastack::ExpandedNodeId& id);
  void QualifiedName(const uastack::QualifiedName& q);
  void LocalizedText(const uastack::LocalizedText& t);
  void ExtensionObject(const uastack::ExtensionObject& e);
  void Variant(const uastack::Variant& v);
  void DataValue(const uastack::DataValue& v);
  void DiagnosticInfo(const uastack::DiagnosticInfo& d);
  void Scalar(BuiltinType type, const uastack::Scalar& v);

  template <typename T, typename F>
  void Array(const std::vector<T>& items, F&& each) {
    Int32(static_cast<std::int32_t>(items.size()));
    for (const T& item : items) each(item);
  }
  void StringArray(const std::vector<std::string>& items) {
    Array(items, [&](const std::string& s) { String(s); });
  }

 private:
  void Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool Ok() const { return error_.empty(); }
  // The first failure, as "decode: <what>".
  base::Status Check() const;
  std::size_t Remaining() const { return data_.size() - pos_; }
  std::size_t Position() const { return pos_; }
  void Fail(std::string what);

  bool Boolean() { return Byte() != 0; }
  std::uint8_t Byte();
  std::int8_t SByte() { return static_cast<std::int8_t>(Byte()); }
  std::uint16_t UInt16() { return static_cast<std::uint16_t>(Le(2)); }
  std::int16_t Int16() { return static_cast<std::int16_t>(Le(2)); }
  std::uint32_t UInt32() { return static_cast<std::uint32_t>(Le(4)); }
  std::int32_t Int32() { return static_cast<std::int32_t>(Le(4)); }
  std::uint64_t UInt64() { return Le(8); }
  std::int64_t Int64() { return static_cast<std::int64_t>(Le(8)); }
  float Float();
  double Double();
  std::string String();  // null and empty both give ""
  std::string ByteString() { return String(); }
  std::string_view Raw(std::size_t n);
  uastack::Guid Guid();
  uastack::NodeId NodeId();
  uastack::ExpandedNodeId ExpandedNodeId();
  uastack::QualifiedName QualifiedName();
  uastack::LocalizedText LocalizedText();
  uastack::ExtensionObject ExtensionObject();
  uastack::Variant Variant();
  uastack::DataValue DataValue();
  uastack::DiagnosticInfo DiagnosticInfo();
  uastack::Scalar Scalar(BuiltinType type);

  // An array length: -1 (null) and 0 give 0; a count that cannot fit in the bytes left, at
  // `minSize` bytes per element, fails.
  std::size_t ArrayLength(std::size_t minSize = 1);
  template <typename T, typename F>
  std::vector<T> Array(F&& each, std::size_t minSize = 1) {
    std::size_t n = ArrayLength(minSize);
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && Ok(); ++i) out.push_back(each());
    return out;
  }
  std::vector<std::string> StringArray() {
    return Array<std::string>([&] { return String(); }, 4);
  }

 private:
  std::uint64_t Le(int n);
  struct Depth {
    Reader& r;
    explicit Depth(Reader& rd) : r(rd) {
      if (++r.depth_ > kMaxNesting) r.Fail("values nested too deeply");
    }
    ~Depth() { --r.depth_; }
  };

  std::string_view data_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Whole-value helpers for tests and callers that hold one value.
template <typename F>
std::string Encode(F&& f) {
  Writer w;
  f(w);
  return w.Take();
}

}  // namespace tarveloquin::protocols::uastack
