#include "protocols/uastack/binary.hpp"

#include <bit>
#include <cstring>

namespace tarveloquin::protocols::uastack {

namespace {

enum NodeIdEncoding : std::uint8_t {
  kTwoByte = 0,
  kFourByte = 1,
  kNumeric = 2,
  kStringId = 3,
  kGuidId = 4,
  kOpaque = 5,
};
constexpr std::uint8_t kExpandedUri = 0x80;
constexpr std::uint8_t kExpandedServer = 0x40;

}  // namespace

// ---- Writer ----

void Writer::NodeId(const uastack::NodeId& id) {
  switch (id.kind) {
    case NodeId::Kind::kNumeric:
      if (id.ns == 0 && id.numeric <= 0xff) {
        Byte(kTwoByte);
        Byte(static_cast<std::uint8_t>(id.numeric));
      } else if (id.ns <= 0xff && id.numeric <= 0xffff) {
        Byte(kFourByte);
        Byte(static_cast<std::uint8_t>(id.ns));
        UInt16(static_cast<std::uint16_t>(id.numeric));
      } else {
        Byte(kNumeric);
        UInt16(id.ns);
        UInt32(id.numeric);
      }
      return;
    case NodeId::Kind::kString:
      Byte(kStringId);
      UInt16(id.ns);
      String(id.text);
      return;
    case NodeId::Kind::kGuid:
      Byte(kGuidId);
      UInt16(id.ns);
      Guid(id.guid);
      return;
    case NodeId::Kind::kOpaque:
      Byte(kOpaque);
      UInt16(id.ns);
      String(id.text);
      return;
  }
}

void Writer::ExpandedNodeId(const uastack::ExpandedNodeId& id) {
  std::size_t at = out_.size();
  NodeId(id.nodeId);
  auto flags = static_cast<std::uint8_t>((id.namespaceUri.empty() ? 0 : kExpandedUri) |
                                         (id.serverIndex == 0 ? 0 : kExpandedServer));
  out_[at] = static_cast<char>(static_cast<std::uint8_t>(out_[at]) | flags);
  if (!id.namespaceUri.empty()) String(id.namespaceUri);
  if (id.serverIndex != 0) UInt32(id.serverIndex);
}

void Writer::LocalizedText(const uastack::LocalizedText& t) {
  Byte(static_cast<std::uint8_t>((t.locale ? 1 : 0) | (t.text ? 2 : 0)));
  if (t.locale) String(*t.locale);
  if (t.text) String(*t.text);
}

void Writer::ExtensionObject(const uastack::ExtensionObject& e) {
  NodeId(e.typeId);
  Byte(static_cast<std::uint8_t>(e.encoding));
  if (e.encoding != ExtensionObject::Encoding::kNone) String(e.body);
}

void Writer::Scalar(BuiltinType type, const uastack::Scalar& v) {
  switch (type) {
    case BuiltinType::kNull:
      return;
    case BuiltinType::kBoolean:
      Boolean(std::get<bool>(v));
      return;
    case BuiltinType::kSByte:
      SByte(std::get<std::int8_t>(v));
      return;
    case BuiltinType::kByte:
      Byte(std::get<std::uint8_t>(v));
      return;
    case BuiltinType::kInt16:
      Int16(std::get<std::int16_t>(v));
      return;
    case BuiltinType::kUInt16:
      UInt16(std::get<std::uint16_t>(v));
      return;
    case BuiltinType::kInt32:
      Int32(std::get<std::int32_t>(v));
      return;
    case BuiltinType::kUInt32:
    case BuiltinType::kStatusCode:
      UInt32(std::get<std::uint32_t>(v));
      return;
    case BuiltinType::kInt64:
    case BuiltinType::kDateTime:
      Int64(std::get<std::int64_t>(v));
      return;
    case BuiltinType::kUInt64:
      UInt64(std::get<std::uint64_t>(v));
      return;
    case BuiltinType::kFloat:
      Float(std::get<float>(v));
      return;
    case BuiltinType::kDouble:
      Double(std::get<double>(v));
      return;
    case BuiltinType::kString:
      String(std::get<std::string>(v));
      return;
    case BuiltinType::kByteString:
    case BuiltinType::kXmlElement:
      ByteString(std::get<std::string>(v));
      return;
    case BuiltinType::kGuid:
      Guid(std::get<uastack::Guid>(v));
      return;
    case BuiltinType::kNodeId:
      NodeId(std::get<uastack::NodeId>(v));
      return;
    case BuiltinType::kExpandedNodeId:
      ExpandedNodeId(std::get<uastack::ExpandedNodeId>(v));
      return;
    case BuiltinType::kQualifiedName:
      QualifiedName(std::get<uastack::QualifiedName>(v));
      return;
    case BuiltinType::kLocalizedText:
      LocalizedText(std::get<uastack::LocalizedText>(v));
      return;
    case BuiltinType::kExtensionObject:
      ExtensionObject(std::get<uastack::ExtensionObject>(v));
      return;
    case BuiltinType::kDataValue:
      DataValue(*std::get<std::shared_ptr<uastack::DataValue>>(v));
      return;
    case BuiltinType::kVariant:
      Variant(*std::get<std::shared_ptr<uastack::Variant>>(v));
      return;
    case BuiltinType::kDiagnosticInfo:
      DiagnosticInfo(*std::get<std::shared_ptr<uastack::DiagnosticInfo>>(v));
      return;
  }
}

void Writer::Variant(const uastack::Variant& v) {
  auto mask = static_cast<std::uint8_t>(v.type);
  if (v.type == BuiltinType::kNull) {
    Byte(0);
    return;
  }
  if (v.isArray) mask |= 0x80;
  if (v.isArray && !v.dimensions.empty()) mask |= 0x40;
  Byte(mask);
  if (v.isArray) {
    Int32(static_cast<std::int32_t>(v.values.size()));
    for (const auto& e : v.values) Scalar(v.type, e);
    if (!v.dimensions.empty()) Array(v.dimensions, [&](std::int32_t d) { Int32(d); });
  } else {
    Scalar(v.type, v.values.front());
  }
}

void Writer::DataValue(const uastack::DataValue& v) {
  std::uint8_t mask = (v.value ? 0x01 : 0) | (v.status ? 0x02 : 0) |
                      (v.sourceTimestamp ? 0x04 : 0) | (v.serverTimestamp ? 0x08 : 0) |
                      (v.sourcePicoseconds ? 0x10 : 0) | (v.serverPicoseconds ? 0x20 : 0);
  Byte(mask);
  if (v.value) Variant(*v.value);
  if (v.status) UInt32(*v.status);
  if (v.sourceTimestamp) Int64(*v.sourceTimestamp);
  if (v.sourcePicoseconds) UInt16(*v.sourcePicoseconds);
  if (v.serverTimestamp) Int64(*v.serverTimestamp);
  if (v.serverPicoseconds) UInt16(*v.serverPicoseconds);
}

void Writer::DiagnosticInfo(const uastack::DiagnosticInfo& d) {
  std::uint8_t mask = (d.symbolicId ? 0x01 : 0) | (d.namespaceUri ? 0x02 : 0) |
                      (d.localizedText ? 0x04 : 0) | (d.locale ? 0x08 : 0) |
                      (d.additionalInfo ? 0x10 : 0) | (d.innerStatusCode ? 0x20 : 0) |
                      (d.inner ? 0x40 : 0);
  Byte(mask);
  if (d.symbolicId) Int32(*d.symbolicId);
  if (d.namespaceUri) Int32(*d.namespaceUri);
  if (d.locale) Int32(*d.locale);
  if (d.localizedText) Int32(*d.localizedText);
  if (d.additionalInfo) String(*d.additionalInfo);
  if (d.innerStatusCode) UInt32(*d.innerStatusCode);
  if (d.inner) DiagnosticInfo(*d.inner);
}

// ---- Reader ----

uastack::NodeId Reader::NodeId() {
  // A plain node id has no namespace URI or server index: its flag bits must be clear.
  if (Remaining() > 0 &&
      (static_cast<std::uint8_t>(data_[pos_]) & (kExpandedUri | kExpandedServer)) != 0) {
    Fail("expanded node id flags on a node id");
    return {};
  }
  return ExpandedNodeId().nodeId;
}

uastack::ExpandedNodeId Reader::ExpandedNodeId() {
  uastack::ExpandedNodeId out;
  auto& id = out.nodeId;
  std::uint8_t enc = Byte();
  std::uint8_t flags = enc & (kExpandedUri | kExpandedServer);
  switch (enc & 0x3f) {
    case kTwoByte:
      id.numeric = Byte();
      break;
    case kFourByte:
      id.ns = Byte();
      id.numeric = UInt16();
      break;
    case kNumeric:
      id.ns = UInt16();
      id.numeric = UInt32();
      break;
    case kStringId:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kString;
      id.text = String();
      break;
    case kGuidId:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kGuid;
      id.guid = Guid();
      break;
    case kOpaque:
      id.ns = UInt16();
      id.kind = NodeId::Kind::kOpaque;
      id.text = String();
      break;
    default:
      Fail("unknown node id encoding");
      return out;
  }
  if (flags & kExpandedUri) out.namespaceUri = String();
  if (flags & kExpandedServer) out.serverIndex = UInt32();
  return out;
}

uastack::LocalizedText Reader::LocalizedText() {
  uastack::LocalizedText t;
  std::uint8_t mask = Byte();
  if (mask & 1) t.locale = String();
  if (mask & 2) t.text = String();
  return t;
}

uastack::ExtensionObject Reader::ExtensionObject() {
  uastack::ExtensionObject e;
  e.typeId = NodeId();
  std::uint8_t enc = Byte();
  if (enc > 2) {
    Fail("unknown extension object encoding");
    return e;
  }
  e.encoding = static_cast<ExtensionObject::Encoding>(enc);
  if (enc != 0) e.body = String();
  return e;
}

uastack::Scalar Reader::Scalar(BuiltinType type) {
  switch (type) {
    case BuiltinType::kNull:
      return std::monostate{};
    case BuiltinType::kBoolean:
      return Boolean();
    case BuiltinType::kSByte:
      return SByte();
    case BuiltinType::kByte:
      return Byte();
    case BuiltinType::kInt16:
      return Int16();
    case BuiltinType::kUInt16:
      return UInt16();
    case BuiltinType::kInt32:
      return Int32();
    case BuiltinType::kUInt32:
    case BuiltinType::kStatusCode:
      return UInt32();
    case BuiltinType::kInt64:
    case BuiltinType::kDateTime:
      return Int64();
    case BuiltinType::kUInt64:
      return UInt64();
    case BuiltinType::kFloat:
      return Float();
    case BuiltinType::kDouble:
      return Double();
    case BuiltinType::kString:
    case BuiltinType::kByteString:
    case BuiltinType::kXmlElement:
      return String();
    case BuiltinType::kGuid:
      return Guid();
    case BuiltinType::kNodeId:
      return NodeId();
    case BuiltinType::kExpandedNodeId:
      return ExpandedNodeId();
    case BuiltinType::kQualifiedName:
      return QualifiedName();
    case BuiltinType::kLocalizedText:
      return LocalizedText();
    case BuiltinType::kExtensionObject:
      return ExtensionObject();
    case BuiltinType::kDataValue:
      return std::make_shared<uastack::DataValue>(DataValue());
    case BuiltinType::kVariant:
      return std::make_shared<uastack::Variant>(Variant());
    case BuiltinType::kDiagnosticInfo:
      return std::make_shared<uastack::DiagnosticInfo>(DiagnosticInfo());
  }
  Fail("unknown built-in type");
  return std::monostate{};
}

uastack::Variant Reader::Variant() {
  Depth depth(*this);
  uastack::Variant v;
  std::uint8_t mask = Byte();
  std::uint8_t type = mask & 0x3f;
  if (!Ok()) return v;
  if (type > 25) {
    Fail("unknown variant type");
    return v;
  }
  v.type = static_cast<BuiltinType>(type);
  if (type == 0) return v;  // an empty variant carries no value whatever its flags say
  if (mask & 0x80) {
    v.isArray = true;
    // Booleans and bytes take one byte each; every other element at least one too.
    std::size_t n = ArrayLength(1);
    v.values.reserve(n);
    for (std::size_t i = 0; i < n && Ok(); ++i) v.values.push_back(Scalar(v.type));
    if (mask & 0x40) {
      v.dimensions = Array<std::int32_t>([&] { return Int32(); }, 4);
      std::int64_t product = 1;
      for (auto d : v.dimensions) {
        if (d < 0) {
          Fail("negative array dimension");
          return v;
        }
        product *= d;
        if (product > static_cast<std::int64_t>(v.values.size())) break;
      }
      if (product != static_cast<std::int64_t>(v.values.size())) {
        Fail("array dimensions do not match its length");
      }
    }
  } else {
    if (mask & 0x40) {
      Fail("dimensions on a scalar variant");
      return v;
    }
    if (v.type == BuiltinType::kVariant) {
      Fail("a variant cannot hold a variant scalar");
      return v;
    }
    v.values.push_back(Scalar(v.type));
  }
  return v;
}

uastack::DataValue Reader::DataValue() {
  Depth depth(*this);
  uastack::DataValue v;
  std::uint8_t mask = Byte();
  if (mask & 0x01) v.value = Variant();
  if (mask & 0x02) v.status = UInt32();
  if (mask & 0x04) v.sourceTimestamp = Int64();
  if (mask & 0x10) v.sourcePicoseconds = UInt16();
  if (mask & 0x08) v.serverTimestamp = Int64();
  if (mask & 0x20) v.serverPicoseconds = UInt16();
  return v;
}

uastack::DiagnosticInfo Reader::DiagnosticInfo() {
  Depth depth(*this);
  uastack::DiagnosticInfo d;
  std::uint8_t mask = Byte();
  if (mask & 0x01) d.symbolicId = Int32();
  if (mask & 0x02) d.namespaceUri = Int32();
  if (mask & 0x08) d.locale = Int32();
  if (mask & 0x04) d.localizedText = Int32();
  if (mask & 0x10) d.additionalInfo = String();
  if (mask & 0x20) d.innerStatusCode = UInt32();
  if ((mask & 0x40) && Ok()) d.inner = std::make_shared<uastack::DiagnosticInfo>(DiagnosticInfo());
  return d;
}

// ---- sizes ----

namespace {

std::size_t StringSize(const std::string& s) { return 4 + s.size(); }

std::size_t ScalarSize(BuiltinType type, const Scalar& v) {
  switch (type) {
    case BuiltinType::kNull:
      return 0;
    case BuiltinType::kBoolean:
    case BuiltinType::kSByte:
    case BuiltinType::kByte:
      return 1;
    case BuiltinType::kInt16:
    case BuiltinType::kUInt16:
      return 2;
    case BuiltinType::kInt32:
    case BuiltinType::kUInt32:
    case BuiltinType::kStatusCode:
    case BuiltinType::kFloat:
      return 4;
    case BuiltinType::kInt64:
    case BuiltinType::kUInt64:
    case BuiltinType::kDateTime:
    case BuiltinType::kDouble:
      return 8;
    case BuiltinType::kString:
    case BuiltinType::kByteString:
    case BuiltinType::kXmlElement:
      return StringSize(std::get<std::string>(v));
    case BuiltinType::kGuid:
      return 16;
    case BuiltinType::kNodeId:
      return WireSize(std::get<NodeId>(v));
    case BuiltinType::kExpandedNodeId:
      return WireSize(std::get<ExpandedNodeId>(v));
    case BuiltinType::kQualifiedName:
      return 2 + StringSize(std::get<QualifiedName>(v).name);
    case BuiltinType::kLocalizedText:
      return WireSize(std::get<LocalizedText>(v));
    case BuiltinType::kExtensionObject:
      return WireSize(std::get<ExtensionObject>(v));
    case BuiltinType::kDataValue:
      return WireSize(*std::get<std::shared_ptr<DataValue>>(v));
    case BuiltinType::kVariant:
      return WireSize(*std::get<std::shared_ptr<Variant>>(v));
    case BuiltinType::kDiagnosticInfo:
      return WireSize(*std::get<std::shared_ptr<DiagnosticInfo>>(v));
  }
  return 0;
}

}  // namespace

std::size_t WireSize(const NodeId& id) {
  switch (id.kind) {
    case NodeId::Kind::kNumeric:
      if (id.ns == 0 && id.numeric <= 0xff) return 2;
      if (id.ns <= 0xff && id.numeric <= 0xffff) return 4;
      return 7;
    case NodeId::Kind::kGuid:
      return 3 + 16;
    case NodeId::Kind::kString:
    case NodeId::Kind::kOpaque:
      return 3 + StringSize(id.text);
  }
  return 0;
}

std::size_t WireSize(const ExpandedNodeId& id) {
  return WireSize(id.nodeId) + (id.namespaceUri.empty() ? 0 : StringSize(id.namespaceUri)) +
         (id.serverIndex == 0 ? 0 : 4);
}

std::size_t WireSize(const LocalizedText& t) {
  return 1 + (t.locale ? StringSize(*t.locale) : 0) + (t.text ? StringSize(*t.text) : 0);
}

std::size_t WireSize(const ExtensionObject& e) {
  return WireSize(e.typeId) + 1 +
         (e.encoding == ExtensionObject::Encoding::kNone ? 0 : StringSize(e.body));
}

std::size_t WireSize(const Variant& v) {
  if (v.type == BuiltinType::kNull) return 1;
  if (!v.isArray) return 1 + ScalarSize(v.type, v.values.front());
  std::size_t n = 1 + 4;
  for (const auto& e : v.values) n += ScalarSize(v.type, e);
  if (!v.dimensions.empty()) n += 4 + 4 * v.dimensions.size();
  return n;
}

std::size_t WireSize(const DataValue& v) {
  return 1 + (v.value ? WireSize(*v.value) : 0) + (v.status ? 4 : 0) + (v.sourceTimestamp ? 8 : 0) +
         (v.sourcePicoseconds ? 2 : 0) + (v.serverTimestamp ? 8 : 0) +
         (v.serverPicoseconds ? 2 : 0);
}

std::size_t WireSize(const DiagnosticInfo& d) {
  return 1 + (d.symbolicId ? 4 : 0) + (d.namespaceUri ? 4 : 0) + (d.locale ? 4 : 0) +
         (d.localizedText ? 4 : 0) + (d.additionalInfo ? StringSize(*d.additionalInfo) : 0) +
         (d.innerStatusCode ? 4 : 0) + (d.inner ? WireSize(*d.inner) : 0);
}

}  // namespace tarveloquin::protocols::uastack
