#include "protocols/hartip/commands.hpp"

#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

std::uint16_t Be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

Variable VariableOf(std::uint8_t units, ByteView value) {
  return {.units = units, .unit = UnitName(units), .value = F32(value)};
}

struct FieldRoom {
  std::size_t chars;
  std::string_view name;
};

FieldRoom RoomOf(TextField field) {
  switch (field) {
    case TextField::kMessage:
      return {32, "message (32 Packed ASCII characters)"};
    case TextField::kTag:
      return {8, "tag (8 Packed ASCII characters)"};
    case TextField::kDescriptor:
      return {16, "descriptor (16 Packed ASCII characters)"};
    case TextField::kLongTag:
      break;
  }
  return {32, "long tag (32 Latin-1 characters)"};
}

// Packed ASCII carries the 64 characters from space to underscore; lower-case letters go out
// upper-cased.
bool PackedAsciiCarries(char c) {
  const auto u = static_cast<unsigned char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return u >= 0x20 && u <= 0x5F;
}

// The text as Latin-1 bytes; false when it is not UTF-8 or holds a character above U+00FF.
bool ToLatin1(std::string_view text, std::string& out) {
  out.clear();
  while (!text.empty()) {
    const base::Rune r = base::DecodeRune(text);
    if (!r.valid || r.code > 0xFF) return false;
    out.push_back(static_cast<char>(r.code));
    text.remove_prefix(r.length);
  }
  return true;
}

}  // namespace

base::Json ToJson(const Identity& id) {
  base::Json j = base::Json::object();
  j["deviceType"] = id.deviceType;
  j["deviceId"] = id.deviceId;
  j["manufacturerId"] = id.manufacturerId;
  if (id.privateLabel != 0) j["privateLabelDistributor"] = id.privateLabel;
  j["hartRevision"] = id.hartRevision;
  j["deviceRevision"] = id.deviceRevision;
  j["softwareRevision"] = id.softwareRevision;
  j["hardwareRevision"] = id.hardwareRevision;
  j["minPreambles"] = id.minPreambles;
  if (id.maxDeviceVars != 0) j["maxDeviceVariables"] = id.maxDeviceVars;
  if (id.configChangeCount != 0) j["configChangeCounter"] = id.configChangeCount;
  if (id.deviceProfile != 0) j["deviceProfile"] = id.deviceProfile;
  j["flags"] = id.flags;
  return j;
}

base::Json ToJson(const Variable& v) {
  base::Json j = base::Json::object();
  if (v.code != 0) j["code"] = v.code;
  j["unitsCode"] = v.units;
  j["unit"] = v.unit;
  j["value"] = std::isfinite(v.value) ? base::Json(static_cast<double>(v.value)) : base::Json();
  if (v.classification != 0) j["classification"] = v.classification;
  if (v.status != 0) j["status"] = v.status;
  return j;
}

base::Json ToJson(const Dynamic& d) {
  base::Json vars = base::Json::array();
  for (const Variable& v : d.variables) vars.push_back(ToJson(v));
  base::Json j = base::Json::object();
  j["loopCurrentmA"] = static_cast<double>(d.loopCurrentmA);
  j["variables"] = std::move(vars);
  return j;
}

base::Json ToJson(const TagDescDate& t) {
  base::Json j = base::Json::object();
  j["tag"] = t.tag;
  j["descriptor"] = t.descriptor;
  j["day"] = t.day;
  j["month"] = t.month;
  j["year"] = t.year;
  return j;
}

base::Result<Identity> DecodeIdentity(ByteView d) {
  if (d.size() < 12) {
    return base::Failf("hart: command 0 answered {} bytes, 12 at least are needed", d.size());
  }
  Identity id;
  id.hartRevision = d[4];
  id.deviceType = id.hartRevision >= 7 ? Be16(d, 1) : d[2];
  id.deviceId = (std::uint32_t{d[9]} << 16) | (std::uint32_t{d[10]} << 8) | d[11];
  id.minPreambles = d[3];
  id.deviceRevision = d[5];
  id.softwareRevision = d[6];
  id.hardwareRevision = d[7];
  id.flags = d[8];
  if (d.size() >= 14) id.maxDeviceVars = d[13];
  if (d.size() >= 16) id.configChangeCount = Be16(d, 14);
  if (id.hartRevision < 7) {
    id.manufacturerId = d[1];
  } else if (d.size() >= 19) {
    id.manufacturerId = Be16(d, 17);
  }
  if (d.size() >= 21) id.privateLabel = Be16(d, 19);
  if (d.size() >= 22) id.deviceProfile = d[21];
  return id;
}

base::Result<Variable> ParsePV(ByteView d) {
  if (d.size() < 5) return base::Fail("hart: command 1 answered fewer than 5 bytes");
  return VariableOf(d[0], d.subspan(1, 4));
}

base::Result<CurrentPercent> ParseCurrentPercent(ByteView d) {
  if (d.size() < 8) return base::Fail("hart: command 2 answered fewer than 8 bytes");
  return CurrentPercent{.currentmA = F32(d.first(4)), .percent = F32(d.subspan(4, 4))};
}

base::Result<Dynamic> ParseDynamic(ByteView d) {
  if (d.size() < 4) return base::Fail("hart: command 3 answered no loop current");
  Dynamic out{.loopCurrentmA = F32(d.first(4)), .variables = {}};
  for (std::size_t at = 4; at + 5 <= d.size() && out.variables.size() < 4; at += 5) {
    out.variables.push_back(VariableOf(d[at], d.subspan(at + 1, 4)));
  }
  return out;
}

base::Result<std::vector<Variable>> ParseDeviceVariables(ByteView d) {
  if (d.empty()) return base::Fail("hart: command 9 answered nothing");
  std::vector<Variable> out;
  for (std::size_t at = 1; at + 8 <= d.size(); at += 8) {
    Variable v = VariableOf(d[at + 2], d.subspan(at + 3, 4));
    v.code = d[at];
    v.classification = d[at + 1];
    v.status = d[at + 7];
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<TagDescDate> ParseTagDescDate(ByteView d) {
  if (d.size() < 21)
    return base::Failf("hart: command 13 answered {} bytes, 21 are needed", d.size());
  return TagDescDate{.tag = UnpackASCII(d.first(6)),
                     .descriptor = UnpackASCII(d.subspan(6, 12)),
                     .day = d[18],
                     .month = d[19],
                     .year = d[20] + 1900};
}

base::Status CheckText(std::string_view text, TextField field) {
  const FieldRoom room = RoomOf(field);
  auto refuse = [&] {
    return base::Failf("hart: {} does not fit a {}", base::Quote(text), room.name);
  };
  if (field == TextField::kLongTag) {
    std::string latin1;
    if (!ToLatin1(text, latin1) || latin1.size() > room.chars) return refuse();
    return {};
  }
  if (text.size() > room.chars) return refuse();
  for (char c : text) {
    if (!PackedAsciiCarries(c)) return refuse();
  }
  return {};
}

Bytes EncodeLongTag(std::string_view text) {
  std::string latin1;
  (void)ToLatin1(text, latin1);
  Bytes out(32, 0);
  for (std::size_t i = 0; i < latin1.size() && i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(latin1[i]);
  }
  return out;
}

Bytes EncodeTagDescDate(const TagDescDate& t) {
  Bytes out = PackASCII(t.tag, 8);
  const Bytes desc = PackASCII(t.descriptor, 16);
  out.insert(out.end(), desc.begin(), desc.end());
  out.push_back(static_cast<std::uint8_t>(t.day));
  out.push_back(static_cast<std::uint8_t>(t.month));
  out.push_back(static_cast<std::uint8_t>(t.year - 1900));
  return out;
}

Bytes EncodeDeviceVariable(std::uint8_t code, std::uint8_t units, float value) {
  Bytes out = {code, 0, units, 0, 0, 0, 0, 0};
  PutF32(out.data() + 3, value);
  return out;
}

void FuzzCommandReplies(ByteView input) {
  (void)DecodeIdentity(input);
  (void)ParsePV(input);
  (void)ParseCurrentPercent(input);
  (void)ParseDynamic(input);
  (void)ParseDeviceVariables(input);
  (void)ParseTagDescDate(input);
  if (auto v = ParseDynamic(input)) (void)ToJson(*v).dump();
}

}  // namespace tarveloquin::protocols::hartip
