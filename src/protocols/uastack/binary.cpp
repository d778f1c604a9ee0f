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

void Writer::Float(float v) { UInt32(std::bit_cast<std::uint32_t>(v)); }
void Writer::Double(double v) { UInt64(std::bit_cast<std::uint64_t>(v)); }

void Writer::StringValue(std::string_view v) {
  Int32(static_cast<std::int32_t>(v.size()));
  out_.append(v);
}

void Writer::String(std::string_view v) {
  if (v.empty()) {
    Int32(-1);
    return;
  }
  StringValue(v);
}

void Writer::ByteString(std::string_view v) { String(v); }

void Writer::Guid(const uastack::Guid& g) {
  UInt32(g.data1);
  UInt16(g.data2);
  UInt16(g.data3);
  for (auto b : g.data4) Byte(b);
}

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

void Writer::QualifiedName(const uastack::QualifiedName& q) {
  UInt16(q.ns);
  String(q.name);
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

base::Status Reader::Check() const {
  if (error_.empty()) return {};
  return base::Fail("decode: " + error_);
}

void Reader::Fail(std::string what) {
  if (error_.empty()) error_ = std::move(what);
  pos_ = data_.size();
}

std::uint8_t Reader::Byte() {
  if (Remaining() < 1) {
    Fail("message ends early");
    return 0;
  }
  return static_cast<std::uint8_t>(data_[pos_++]);
}

std::uint64_t Reader::Le(int n) {
  if (Remaining() < static_cast<std::size_t>(n)) {
    Fail("message ends early");
    return 0;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) {
    v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += n;
  return v;
}

float Reader::Float() { return std::bit_cast<float>(UInt32()); }
double Reader::Double() { return std::bit_cast<double>(UInt64()); }

std::string_view Reader::Raw(std::size_t n) {
  if (Remaining() < n) {
    Fail("message ends early");
    return {};
  }
  auto v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

std::string Reader::String() {
  std::int32_t n = Int32();
  if (n < -1) {
    Fail("negative string length");
    return {};
  }
  if (n <= 0) return {};
  return std::string(Raw(static_cast<std::size_t>(n)));
}

std::size_t Reader::ArrayLength(std::size_t minSize) {
  std::int32_t n = Int32();
  if (n < -1) {
    Fail("negative array length");
    return 0;
  }
  if (n <= 0) return 0;
  if (static_cast<std::size_t>(n) > Remaining() / (minSize == 0 ? 1 : minSize)) {
    Fail("array longer than the message");
    return 0;
  }
  return static_cast<std::size_t>(n);
}

uastack::Guid Reader::Guid() {
  uastack::Guid g;
  g.data1 = UInt32();
  g.data2 = UInt16();
  g.data3 = UInt16();
  for (auto& b : g.data4) b = Byte();
  return g;
}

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

uastack::QualifiedName Reader::QualifiedName() {
  uastack::QualifiedName q;
  q.ns = UInt16();
  q.name = String();
  return q;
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

}  // namespace tarveloquin::protocols::uastack
