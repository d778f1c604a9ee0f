#include "protocols/uastack/types.hpp"

#include <charconv>
#include <limits>

#include "crypto/crypto.hpp"

namespace tarveloquin::protocols::uastack {

namespace {

// 100 ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;

template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool Hex(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && p == text.data() + text.size();
}

bool SharedEqual(const auto& a, const auto& b) {
  if (!a || !b) return a == b;
  return *a == *b;
}

}  // namespace

std::string FormatGuid(const Guid& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                     g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
}

base::Result<Guid> ParseGuid(std::string_view text) {
  auto bad = [&] { return base::Failf("invalid GUID {}", std::string(text)); };
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return bad();
  }
  Guid g;
  std::uint64_t v = 0;
  if (!Hex(text.substr(0, 8), v)) return bad();
  g.data1 = static_cast<std::uint32_t>(v);
  if (!Hex(text.substr(9, 4), v)) return bad();
  g.data2 = static_cast<std::uint16_t>(v);
  if (!Hex(text.substr(14, 4), v)) return bad();
  g.data3 = static_cast<std::uint16_t>(v);
  std::string rest = std::string(text.substr(19, 4)) + std::string(text.substr(24, 12));
  for (int i = 0; i < 8; ++i) {
    if (!Hex(std::string_view(rest).substr(i * 2, 2), v)) return bad();
    g.data4[i] = static_cast<std::uint8_t>(v);
  }
  return g;
}

std::string FormatNodeId(const NodeId& id) {
  std::string out = id.ns == 0 ? "" : fmt::format("ns={};", id.ns);
  switch (id.kind) {
    case NodeId::Kind::kNumeric:
      return out + fmt::format("i={}", id.numeric);
    case NodeId::Kind::kString:
      return out + "s=" + id.text;
    case NodeId::Kind::kGuid:
      return out + "g=" + FormatGuid(id.guid);
    case NodeId::Kind::kOpaque:
      return out + "b=" + crypto::Base64Encode(id.text);
  }
  return out;
}

base::Result<NodeId> ParseNodeId(std::string_view text) {
  NodeId id;
  std::string_view rest = text;
  if (rest.starts_with("ns=")) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return base::Failf("node id {}: missing ';'", text);
    std::uint32_t ns = 0;
    if (!ParseNumber(rest.substr(3, semi - 3), ns) || ns > 0xffff) {
      return base::Failf("node id {}: bad namespace index", text);
    }
    id.ns = static_cast<std::uint16_t>(ns);
    rest = rest.substr(semi + 1);
  }
  if (rest.size() < 2 || rest[1] != '=') {
    return base::Failf("node id {}: expected i=, s=, g= or b=", text);
  }
  std::string_view value = rest.substr(2);
  switch (rest[0]) {
    case 'i':
      if (!ParseNumber(value, id.numeric)) return base::Failf("node id {}: bad number", text);
      return id;
    case 's':
      id.kind = NodeId::Kind::kString;
      id.text = std::string(value);
      return id;
    case 'g': {
      auto g = ParseGuid(value);
      if (!g) return base::Failf("node id {}: {}", text, g.error().Message());
      id.kind = NodeId::Kind::kGuid;
      id.guid = *g;
      return id;
    }
    case 'b': {
      auto bytes = crypto::Base64Decode(value);
      if (!bytes) return base::Failf("node id {}: bad base64", text);
      id.kind = NodeId::Kind::kOpaque;
      id.text = std::move(*bytes);
      return id;
    }
    default:
      return base::Failf("node id {}: expected i=, s=, g= or b=", text);
  }
}

bool operator==(const Variant& a, const Variant& b) {
  if (a.type != b.type || a.isArray != b.isArray || a.dimensions != b.dimensions ||
      a.values.size() != b.values.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    const Scalar& x = a.values[i];
    const Scalar& y = b.values[i];
    if (x.index() != y.index()) return false;
    bool same = std::visit(
        [&](const auto& xv) -> bool {
          using T = std::decay_t<decltype(xv)>;
          const T& yv = std::get<T>(y);
          if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
            return xv == yv || (xv != xv && yv != yv);  // NaN equals NaN for round trips
          } else if constexpr (std::is_same_v<T, std::shared_ptr<DataValue>> ||
                               std::is_same_v<T, std::shared_ptr<Variant>> ||
                               std::is_same_v<T, std::shared_ptr<DiagnosticInfo>>) {
            return SharedEqual(xv, yv);
          } else {
            return xv == yv;
          }
        },
        x);
    if (!same) return false;
  }
  return true;
}

bool operator==(const DiagnosticInfo& a, const DiagnosticInfo& b) {
  return a.symbolicId == b.symbolicId && a.namespaceUri == b.namespaceUri &&
         a.localizedText == b.localizedText && a.locale == b.locale &&
         a.additionalInfo == b.additionalInfo && a.innerStatusCode == b.innerStatusCode &&
         SharedEqual(a.inner, b.inner);
}

bool ScalarFits(BuiltinType type, const Scalar& v) {
  switch (type) {
    case BuiltinType::kNull:
      return std::holds_alternative<std::monostate>(v);
    case BuiltinType::kBoolean:
      return std::holds_alternative<bool>(v);
    case BuiltinType::kSByte:
      return std::holds_alternative<std::int8_t>(v);
    case BuiltinType::kByte:
      return std::holds_alternative<std::uint8_t>(v);
    case BuiltinType::kInt16:
      return std::holds_alternative<std::int16_t>(v);
    case BuiltinType::kUInt16:
      return std::holds_alternative<std::uint16_t>(v);
    case BuiltinType::kInt32:
      return std::holds_alternative<std::int32_t>(v);
    case BuiltinType::kUInt32:
    case BuiltinType::kStatusCode:
      return std::holds_alternative<std::uint32_t>(v);
    case BuiltinType::kInt64:
    case BuiltinType::kDateTime:
      return std::holds_alternative<std::int64_t>(v);
    case BuiltinType::kUInt64:
      return std::holds_alternative<std::uint64_t>(v);
    case BuiltinType::kFloat:
      return std::holds_alternative<float>(v);
    case BuiltinType::kDouble:
      return std::holds_alternative<double>(v);
    case BuiltinType::kString:
    case BuiltinType::kByteString:
    case BuiltinType::kXmlElement:
      return std::holds_alternative<std::string>(v);
    case BuiltinType::kGuid:
      return std::holds_alternative<Guid>(v);
    case BuiltinType::kNodeId:
      return std::holds_alternative<NodeId>(v);
    case BuiltinType::kExpandedNodeId:
      return std::holds_alternative<ExpandedNodeId>(v);
    case BuiltinType::kQualifiedName:
      return std::holds_alternative<QualifiedName>(v);
    case BuiltinType::kLocalizedText:
      return std::holds_alternative<LocalizedText>(v);
    case BuiltinType::kExtensionObject:
      return std::holds_alternative<ExtensionObject>(v);
    case BuiltinType::kDataValue: {
      auto* p = std::get_if<std::shared_ptr<DataValue>>(&v);
      return p != nullptr && *p != nullptr;
    }
    case BuiltinType::kVariant: {
      auto* p = std::get_if<std::shared_ptr<Variant>>(&v);
      return p != nullptr && *p != nullptr;
    }
    case BuiltinType::kDiagnosticInfo: {
      auto* p = std::get_if<std::shared_ptr<DiagnosticInfo>>(&v);
      return p != nullptr && *p != nullptr;
    }
  }
  return false;
}

base::Result<Variant> MakeVariant(BuiltinType type, Scalar v) {
  if (type == BuiltinType::kNull || type == BuiltinType::kVariant ||
      static_cast<int>(type) > static_cast<int>(BuiltinType::kDiagnosticInfo) ||
      !ScalarFits(type, v)) {
    return base::Failf("a value of this kind cannot be a variant of built-in type {}",
                       static_cast<int>(type));
  }
  return Variant::Of(type, std::move(v));
}

std::int64_t ToDateTime(base::Time t) {
  if (t.IsZero()) return 0;
  std::int64_t sec = t.Unix();
  constexpr std::int64_t kMaxSec =
      (std::numeric_limits<std::int64_t>::max() - kUnixEpochTicks) / 10'000'000 - 1;
  if (sec > kMaxSec) return std::numeric_limits<std::int64_t>::max();
  std::int64_t ticks = sec * 10'000'000 + t.Nanosecond() / 100 + kUnixEpochTicks;
  return ticks < 0 ? 0 : ticks;
}

base::Time FromDateTime(std::int64_t ticks) {
  if (ticks <= 0) return base::Time();
  std::int64_t rel = ticks - kUnixEpochTicks;
  std::int64_t sec = rel / 10'000'000;
  std::int64_t rem = rel % 10'000'000;
  if (rem < 0) {
    rem += 10'000'000;
    sec -= 1;
  }
  return base::Time::FromUnix(sec, rem * 100);
}

}  // namespace tarveloquin::protocols::uastack
