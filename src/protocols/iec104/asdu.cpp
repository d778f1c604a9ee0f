#include "protocols/iec104/asdu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace tarveloquin::protocols::iec104 {
namespace {

struct TypeName {
  std::uint8_t id;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {1, "M_SP_NA_1"},   {3, "M_DP_NA_1"},   {5, "M_ST_NA_1"},   {7, "M_BO_NA_1"},
    {9, "M_ME_NA_1"},   {11, "M_ME_NB_1"},  {13, "M_ME_NC_1"},  {15, "M_IT_NA_1"},
    {30, "M_SP_TB_1"},  {31, "M_DP_TB_1"},  {32, "M_ST_TB_1"},  {33, "M_BO_TB_1"},
    {34, "M_ME_TD_1"},  {35, "M_ME_TE_1"},  {36, "M_ME_TF_1"},  {37, "M_IT_TB_1"},
    {45, "C_SC_NA_1"},  {46, "C_DC_NA_1"},  {47, "C_RC_NA_1"},  {48, "C_SE_NA_1"},
    {49, "C_SE_NB_1"},  {50, "C_SE_NC_1"},  {51, "C_BO_NA_1"},  {70, "M_EI_NA_1"},
    {100, "C_IC_NA_1"}, {101, "C_CI_NA_1"}, {102, "C_RD_NA_1"}, {103, "C_CS_NA_1"},
    {104, "C_TS_NA_1"}, {105, "C_RP_NA_1"},
};

constexpr TypeName kCauseNames[] = {
    {1, "periodic"},
    {2, "background"},
    {3, "spontaneous"},
    {4, "initialized"},
    {5, "request"},
    {6, "activation"},
    {7, "activationConfirmation"},
    {8, "deactivation"},
    {9, "deactivationConfirmation"},
    {10, "activationTermination"},
    {11, "remoteCommand"},
    {12, "localCommand"},
    {13, "fileTransfer"},
    {20, "interrogation"},
    {37, "counterInterrogation"},
    {44, "unknownType"},
    {45, "unknownCause"},
    {46, "unknownCommonAddress"},
    {47, "unknownIOA"},
};

std::uint16_t Le16(ByteView b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

std::uint32_t Le32(ByteView b) {
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// The quality bits single and double points share (no overflow).
Quality PointQuality(std::uint8_t b) {
  Quality q;
  q.blocked = (b & 0x10) != 0;
  q.substituted = (b & 0x20) != 0;
  q.notTopical = (b & 0x40) != 0;
  q.invalid = (b & 0x80) != 0;
  return q;
}

double NormalizedValue(ByteView b) { return static_cast<std::int16_t>(Le16(b)) / 32768.0; }

double ScaledValue(ByteView b) { return static_cast<std::int16_t>(Le16(b)); }

double FloatValue(ByteView b) { return static_cast<double>(std::bit_cast<float>(Le32(b))); }

void PutLe16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutLe32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A set point's qualifier byte into its point.
void SetPointQualifier(Point& p, std::uint8_t qos) {
  p.qualifier = qos & 0x7F;
  p.select = (qos & 0x80) != 0;
}

// A command byte's qualifier (bits 2 to 6) and S/E.
void CommandQualifier(Point& p, std::uint8_t b) {
  p.qualifier = (b >> 2) & 0x1F;
  p.select = (b & 0x80) != 0;
}

}  // namespace

std::string String(TypeID t) {
  const auto id = static_cast<std::uint8_t>(t);
  for (const TypeName& n : kTypeNames) {
    if (n.id == id) return n.name;
  }
  return fmt::format("type{}", id);
}

std::string CauseName(std::uint8_t cause) {
  for (const TypeName& n : kCauseNames) {
    if (n.id == cause) return n.name;
  }
  if (cause >= 21 && cause <= 36) return fmt::format("interrogationGroup{}", cause - 20);
  if (cause >= 38 && cause <= 41) return fmt::format("counterInterrogationGroup{}", cause - 37);
  return fmt::format("cause{}", cause);
}

std::optional<std::size_t> ElementSize(TypeID t) {
  switch (static_cast<std::uint8_t>(t)) {
    case 1:
    case 3:
    case 45:
    case 46:
    case 47:
    case 70:
    case 100:
    case 101:
    case 105:
      return 1;
    case 5:
    case 104:
      return 2;
    case 9:
    case 11:
    case 48:
    case 49:
      return 3;
    case 51:
      return 4;
    case 7:
    case 13:
    case 15:
    case 50:
      return 5;
    case 102:
      return 0;
    case 103:
      return 7;
    case 30:
    case 31:
      return 8;
    case 32:
      return 9;
    case 34:
    case 35:
      return 10;
    case 33:
    case 36:
    case 37:
      return 12;
    default:
      return std::nullopt;
  }
}

bool TimeTagged(TypeID t) {
  const auto id = static_cast<std::uint8_t>(t);
  return id >= 30 && id <= 37;
}

Quality QualityOf(std::uint8_t qds) {
  Quality q = PointQuality(qds);
  q.overflow = (qds & 0x01) != 0;
  return q;
}

Point DecodeElement(TypeID t, ByteView e) {
  Point p;
  p.type = t;
  p.name = String(t);
  if (TimeTagged(t) && e.size() >= 7) {
    p.time = DecodeCP56(e.subspan(e.size() - 7));
  }
  switch (t) {
    case TypeID::kMSpNa1:
    case TypeID::kMSpTb1:
      p.value = (e[0] & 0x01) != 0;
      p.quality = PointQuality(e[0]);
      break;
    case TypeID::kMDpNa1:
    case TypeID::kMDpTb1:
      p.value = std::int64_t{e[0] & 0x03};
      p.quality = PointQuality(e[0]);
      break;
    case TypeID::kMStNa1:
    case TypeID::kMStTb1: {
      int v = e[0] & 0x7F;
      if ((v & 0x40) != 0) v -= 128;
      p.value = std::int64_t{v};
      p.transient = (e[0] & 0x80) != 0;
      p.quality = QualityOf(e[1]);
      break;
    }
    case TypeID::kMBoNa1:
    case TypeID::kMBoTb1:
      p.value = std::int64_t{Le32(e)};
      p.quality = QualityOf(e[4]);
      break;
    case TypeID::kMMeNa1:
    case TypeID::kMMeTd1:
      p.value = NormalizedValue(e);
      p.quality = QualityOf(e[2]);
      break;
    case TypeID::kMMeNb1:
    case TypeID::kMMeTe1:
      p.value = ScaledValue(e);
      p.quality = QualityOf(e[2]);
      break;
    case TypeID::kMMeNc1:
    case TypeID::kMMeTf1:
      p.value = FloatValue(e);
      p.quality = QualityOf(e[4]);
      break;
    case TypeID::kMItNa1:
    case TypeID::kMItTb1:
      p.value = std::int64_t{static_cast<std::int32_t>(Le32(e))};
      p.sequence = e[4] & 0x1F;
      p.quality.carry = (e[4] & 0x20) != 0;
      p.quality.adjusted = (e[4] & 0x40) != 0;
      p.quality.invalid = (e[4] & 0x80) != 0;
      break;
    case TypeID::kCScNa1:
      p.value = (e[0] & 0x01) != 0;
      CommandQualifier(p, e[0]);
      break;
    case TypeID::kCDcNa1:
    case TypeID::kCRcNa1:
      p.value = std::int64_t{e[0] & 0x03};
      CommandQualifier(p, e[0]);
      break;
    case TypeID::kCSeNa1:
      p.value = NormalizedValue(e);
      SetPointQualifier(p, e[2]);
      break;
    case TypeID::kCSeNb1:
      p.value = ScaledValue(e);
      SetPointQualifier(p, e[2]);
      break;
    case TypeID::kCSeNc1:
      p.value = FloatValue(e);
      SetPointQualifier(p, e[4]);
      break;
    case TypeID::kCBoNa1:
      p.value = std::int64_t{Le32(e)};
      break;
    case TypeID::kMEiNa1:
      p.value = std::int64_t{e[0] & 0x7F};
      break;
    case TypeID::kCIcNa1:
    case TypeID::kCCiNa1:
    case TypeID::kCRpNa1:
      p.value = std::int64_t{e[0]};
      break;
    case TypeID::kCCsNa1:
      p.time = DecodeCP56(e.first(7));
      p.value = p.time->UnixMilli();
      break;
    case TypeID::kCTsNa1:
      p.value = std::int64_t{Le16(e)};
      break;
    case TypeID::kCRdNa1:
      break;
  }
  return p;
}

base::Result<ASDU> DecodeASDU(ByteView data) {
  if (data.size() < 6) {
    return base::Failf("iec104: ASDU of {} bytes is shorter than its header", data.size());
  }
  ASDU a;
  a.type = static_cast<TypeID>(data[0]);
  a.sequence = (data[1] & 0x80) != 0;
  const int count = data[1] & 0x7F;
  a.cause = data[2] & 0x3F;
  a.negative = (data[2] & 0x40) != 0;
  a.test = (data[2] & 0x80) != 0;
  a.originator = data[3];
  a.commonAddr = Le16(data.subspan(4));
  const auto size = ElementSize(a.type);
  if (!size) return a;
  const std::string cause = CauseName(a.cause);
  ByteView rest = data.subspan(6);
  std::uint32_t ioa = 0;
  a.points.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (!a.sequence || i == 0) {
      if (rest.size() < 3) {
        return base::Failf("iec104: {}: object {} has no address", String(a.type), i);
      }
      ioa = rest[0] | (rest[1] << 8) | (static_cast<std::uint32_t>(rest[2]) << 16);
      rest = rest.subspan(3);
    } else {
      ioa = (ioa + 1) & 0xFFFFFF;
    }
    if (rest.size() < *size) {
      return base::Failf("iec104: {}: object {} is truncated", String(a.type), i);
    }
    Point p = DecodeElement(a.type, rest.first(*size));
    rest = rest.subspan(*size);
    p.ioa = ioa;
    p.cause = cause;
    a.points.push_back(std::move(p));
  }
  return a;
}

Bytes EncodeCP56(base::Time t) {
  const base::Time::Civil c = t.Fields();
  const int ms = c.second * 1000 + t.Nanosecond() / 1'000'000;
  Bytes out;
  out.reserve(7);
  PutLe16(out, static_cast<std::uint16_t>(ms));
  out.push_back(static_cast<std::uint8_t>(c.minute));
  out.push_back(static_cast<std::uint8_t>(c.hour));
  const int weekday = c.weekday == 0 ? 7 : c.weekday;
  out.push_back(static_cast<std::uint8_t>(c.day | (weekday << 5)));
  out.push_back(static_cast<std::uint8_t>(c.month));
  out.push_back(static_cast<std::uint8_t>(((c.year % 100) + 100) % 100));
  return out;
}

base::Time DecodeCP56(ByteView b) {
  const int ms = Le16(b);
  const int minute = b[2] & 0x3F;
  const int hour = b[3] & 0x1F;
  int day = b[4] & 0x1F;
  if (day == 0) day = 1;
  int month = b[5] & 0x0F;
  if (month == 0) month = 1;
  int year = 2000 + (b[6] & 0x7F);
  // Months 13 to 15 and days past the month's end roll over into the next ones.
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  const std::int64_t days = base::DaysFromCivil(year, month, 1) + (day - 1);
  const std::int64_t wall = days * 86400 + hour * 3600 + minute * 60 + ms / 1000;
  // The offset at the wall time read as UTC, then at the instant it names (right across a change).
  const int guess = base::LocalOffsetAt(wall);
  const int offset = base::LocalOffsetAt(wall - guess);
  return base::Time::FromUnix(wall - offset, std::int64_t{ms % 1000} * 1'000'000,
                              base::Time::Zone::kLocal);
}

std::int16_t Normalized(double x) {
  if (std::isnan(x)) return 0;
  const double scaled = std::round(std::clamp(x, -1.0, 1.0) * 32768.0);
  if (scaled > 32767.0) return 32767;
  return static_cast<std::int16_t>(scaled);
}

Bytes EncodeASDU(const Outgoing& head, ByteView element) {
  Bytes out;
  out.reserve(9 + element.size());
  out.push_back(static_cast<std::uint8_t>(head.type));
  out.push_back(0x01);
  out.push_back(head.cause & 0x3F);
  out.push_back(head.originator);
  PutLe16(out, head.commonAddr);
  out.push_back(static_cast<std::uint8_t>(head.ioa));
  out.push_back(static_cast<std::uint8_t>(head.ioa >> 8));
  out.push_back(static_cast<std::uint8_t>(head.ioa >> 16));
  out.insert(out.end(), element.begin(), element.end());
  return out;
}

std::uint8_t EncSCO(bool on, int qualifier, bool select) {
  return static_cast<std::uint8_t>(((qualifier << 2) & 0x7F) | (on ? 1 : 0) | (select ? 0x80 : 0));
}

std::uint8_t EncDCO(bool on, int qualifier, bool select) {
  return static_cast<std::uint8_t>(((qualifier & 0x1F) << 2) | (on ? 2 : 1) | (select ? 0x80 : 0));
}

std::uint8_t EncQOS(int qualifier, bool select) {
  return static_cast<std::uint8_t>((qualifier & 0x7F) | (select ? 0x80 : 0));
}

Bytes EncSetFloat(float v, int qualifier, bool select) {
  Bytes out;
  PutLe32(out, std::bit_cast<std::uint32_t>(v));
  out.push_back(EncQOS(qualifier, select));
  return out;
}

Bytes EncSetScaled(std::int64_t v, int qualifier, bool select) {
  Bytes out;
  PutLe16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  out.push_back(EncQOS(qualifier, select));
  return out;
}

Bytes EncBitstring(std::uint32_t bits) {
  Bytes out;
  PutLe32(out, bits);
  return out;
}

}  // namespace tarveloquin::protocols::iec104
