#include "protocols/mbus/telegram.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "tags/codec.hpp"

namespace tarveloquin::protocols::mbus {
namespace {

constexpr std::array<const char*, 4> kFunctionNames = {"instantaneous", "maximum", "minimum",
                                                       "duringError"};
constexpr std::array<const char*, 4> kTimeUnits = {"s", "min", "h", "d"};

struct VifRow {
  std::uint8_t first;
  std::uint8_t last;
  const char* quantity;
  const char* unit;  // null: the time unit by n
  int offset;        // exponent = n + offset
};

constexpr VifRow kVifRows[] = {
    {0x00, 0x07, "energy", "Wh", -3},
    {0x08, 0x0F, "energy", "J", 0},
    {0x10, 0x17, "volume", "m3", -6},
    {0x18, 0x1F, "mass", "kg", -3},
    {0x20, 0x23, "onTime", nullptr, 0},
    {0x24, 0x27, "operatingTime", nullptr, 0},
    {0x28, 0x2F, "power", "W", -3},
    {0x30, 0x37, "power", "J/h", 0},
    {0x38, 0x3F, "volumeFlow", "m3/h", -6},
    {0x40, 0x47, "volumeFlow", "m3/min", -7},
    {0x48, 0x4F, "volumeFlow", "m3/s", -9},
    {0x50, 0x57, "massFlow", "kg/h", -3},
    {0x58, 0x5B, "flowTemperature", "degC", -3},
    {0x5C, 0x5F, "returnTemperature", "degC", -3},
    {0x60, 0x63, "temperatureDifference", "K", -3},
    {0x64, 0x67, "externalTemperature", "degC", -3},
    {0x68, 0x6B, "pressure", "bar", -3},
    {0x70, 0x73, "averagingDuration", nullptr, 0},
    {0x74, 0x77, "actualityDuration", nullptr, 0},
};

struct VifSpecial {
  std::uint8_t code;
  const char* quantity;
};
constexpr VifSpecial kVifSpecials[] = {
    {0x6C, "date"},
    {0x6D, "dateTime"},
    {0x6E, "hcaUnits"},
    {0x78, "fabricationNumber"},
    {0x79, "enhancedIdentification"},
    {0x7A, "busAddress"},
    {0x7C, "plainText"},
    {0x7E, "anyVIF"},
    {0x7F, "manufacturerSpecific"},
};

struct MediumEntry {
  std::uint8_t code;
  const char* name;
};
constexpr MediumEntry kMedia[] = {
    {0x00, "other"},
    {0x01, "oil"},
    {0x02, "electricity"},
    {0x03, "gas"},
    {0x04, "heat (outlet)"},
    {0x05, "steam"},
    {0x06, "hot water"},
    {0x07, "water"},
    {0x08, "heat cost allocator"},
    {0x09, "compressed air"},
    {0x0A, "cooling load (outlet)"},
    {0x0B, "cooling load (inlet)"},
    {0x0C, "heat (inlet)"},
    {0x0D, "heat/cooling"},
    {0x0E, "bus/system"},
    {0x0F, "unknown"},
    {0x15, "hot water"},
    {0x16, "cold water"},
    {0x17, "dual water"},
    {0x18, "pressure"},
    {0x19, "A/D converter"},
};

// Bytes of a data field code; -1 for the variable-length code Dh.
int DataFieldLength(std::uint8_t field) {
  constexpr std::array<int, 16> kLengths = {0, 1, 2, 3, 4, 4, 6, 8, 0, 1, 2, 3, 4, -1, 6, 0};
  return kLengths[field & 0x0F];
}

// A two's complement integer of the bytes' width, least significant byte first.
std::int64_t IntFromLE(ByteView b) {
  std::uint64_t u = 0;
  for (std::size_t i = b.size(); i-- > 0;) u = (u << 8) | b[i];
  if (b.empty() || b.size() >= 8) return static_cast<std::int64_t>(u);
  const unsigned bits = static_cast<unsigned>(b.size()) * 8;
  if ((u >> (bits - 1)) & 1U) u |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(u);
}

// The value times ten to the exponent; powers of ten up to 1e22 are exact, so dividing keeps
// 10000 at exponent -3 exactly 10.
double ApplyExp(double v, int exp) {
  double p = 1;
  for (int i = 0; i < (exp < 0 ? -exp : exp); ++i) p *= 10;
  return exp < 0 ? v / p : v * p;
}

// Texts travel last character first; zero bytes are left out.
std::string ReverseString(ByteView b) {
  std::string s;
  s.reserve(b.size());
  for (std::size_t i = b.size(); i-- > 0;) {
    if (b[i] != 0) s.push_back(static_cast<char>(b[i]));
  }
  return s;
}

int YearOf(int y) { return y <= 80 ? 2000 + y : 1900 + y; }

void DecodeValue(Record& r, ByteView data, int exp) {
  const std::uint8_t field = r.dif & 0x0F;
  switch (field) {
    case 0x0:
    case 0x8:
    case 0xD:
    case 0xF:
      r.numeric = false;
      return;
    case 0x5: {
      std::uint32_t bits = 0;
      for (std::size_t i = 4; i-- > 0;) bits = (bits << 8) | data[i];
      float f;
      std::memcpy(&f, &bits, sizeof f);
      // Shown to the seven digits a float carries, as the register drivers show theirs; rounded
      // after scaling, so the power of ten adds no digits of its own.
      r.value = tags::RoundFloat32(ApplyExp(static_cast<double>(f), exp));
      r.numeric = true;
      return;
    }
    case 0x9:
    case 0xA:
    case 0xB:
    case 0xC:
    case 0xE: {
      double v = 0;
      if (!BcdToFloat(data, v)) {
        r.text = base::HexSpaced(data);
        r.numeric = false;
        return;
      }
      r.value = ApplyExp(v, exp);
      r.numeric = true;
      return;
    }
    default: {
      const std::uint8_t code = r.vif & 0x7F;
      if (code == 0x6C) {
        r.text = DecodeDate(data);
        return;
      }
      if (code == 0x6D) {
        r.text = DecodeDateTime(data);
        return;
      }
      r.value = ApplyExp(static_cast<double>(IntFromLE(data)), exp);
      r.numeric = true;
      return;
    }
  }
}

enum class VariableKind { kText, kBcd, kNegativeBcd, kBinary, kOpaque };

struct VariableField {
  std::size_t bytes;
  VariableKind kind;
};

// What a variable-length record's LVAR byte announces; nothing for a reserved code.
std::optional<VariableField> VariableFieldOf(std::uint8_t lvar) {
  if (lvar <= 0xBF) return VariableField{lvar, VariableKind::kText};
  // BCD lengths count two digits per step, so the step is also the byte count.
  if (lvar >= 0xC0 && lvar <= 0xC9) return VariableField{lvar - 0xC0U, VariableKind::kBcd};
  if (lvar >= 0xD0 && lvar <= 0xD9) return VariableField{lvar - 0xD0U, VariableKind::kNegativeBcd};
  if (lvar >= 0xE0 && lvar <= 0xEF) return VariableField{lvar - 0xE0U, VariableKind::kBinary};
  // Floating point of F0h-F4h has no defined layout yet; F5h and F6h are long binary blocks.
  if (lvar >= 0xF0 && lvar <= 0xF4) return VariableField{lvar - 0xF0U, VariableKind::kOpaque};
  if (lvar == 0xF5) return VariableField{48, VariableKind::kOpaque};
  if (lvar == 0xF6) return VariableField{64, VariableKind::kOpaque};
  return std::nullopt;
}

void DecodeVariableValue(Record& r, VariableKind kind, int exp) {
  switch (kind) {
    case VariableKind::kText:
      r.text = ReverseString(r.raw);
      return;
    case VariableKind::kBcd:
    case VariableKind::kNegativeBcd: {
      // The sign is the length code's; an Fh nibble is no digit here.
      const Bcd bcd = BcdToString(r.raw);
      double v = 0;
      if (bcd.negative || !BcdToFloat(r.raw, v)) {
        r.text = base::HexSpaced(r.raw);
        return;
      }
      r.value = ApplyExp(kind == VariableKind::kNegativeBcd ? -v : v, exp);
      r.numeric = true;
      return;
    }
    case VariableKind::kBinary:
      if (!r.raw.empty() && r.raw.size() <= 8) {
        r.value = ApplyExp(static_cast<double>(IntFromLE(r.raw)), exp);
        r.numeric = true;
        return;
      }
      r.text = base::HexSpaced(r.raw);
      return;
    case VariableKind::kOpaque:
      r.text = base::HexSpaced(r.raw);
      return;
  }
}

}  // namespace

VifInfo DecodeVif(std::uint8_t vif) {
  const std::uint8_t code = vif & 0x7F;
  for (const VifRow& row : kVifRows) {
    if (code < row.first || code > row.last) continue;
    const int n = code - row.first;
    return {.quantity = row.quantity,
            .unit = row.unit != nullptr ? row.unit : kTimeUnits[static_cast<std::size_t>(n)],
            .exponent = row.unit != nullptr ? n + row.offset : 0,
            .known = true};
  }
  for (const VifSpecial& s : kVifSpecials) {
    if (s.code == code) return {.quantity = s.quantity, .known = true};
  }
  return {.quantity = fmt::format("vif-0x{:02X}", code)};
}

Bcd BcdToString(ByteView bytes) {
  Bcd out{.valid = true};
  for (std::size_t i = bytes.size(); i-- > 0;) {
    const int hi = bytes[i] >> 4;
    const int lo = bytes[i] & 0x0F;
    if (i == bytes.size() - 1 && hi == 0xF) {
      out.negative = true;
    } else if (hi > 9) {
      out.valid = false;
    } else {
      out.digits.push_back(static_cast<char>('0' + hi));
    }
    if (lo > 9) {
      out.valid = false;
    } else {
      out.digits.push_back(static_cast<char>('0' + lo));
    }
  }
  return out;
}

bool BcdToFloat(ByteView bytes, double& value) {
  const Bcd bcd = BcdToString(bytes);
  if (!bcd.valid) return false;
  double v = 0;
  for (char c : bcd.digits) v = v * 10 + (c - '0');
  value = bcd.negative ? -v : v;
  return true;
}

std::string DecodeDate(ByteView b) {
  if (b.size() < 2) return {};
  const int day = b[0] & 0x1F;
  const int month = b[1] & 0x0F;
  const int y = (b[0] >> 5) | ((b[1] >> 4) << 3);
  return fmt::format("{:04d}-{:02d}-{:02d}", YearOf(y), month, day);
}

std::string DecodeDateTime(ByteView b) {
  if (b.size() < 4) return {};
  const int minute = b[0] & 0x3F;
  const int hour = b[1] & 0x1F;
  const int day = b[2] & 0x1F;
  const int month = b[3] & 0x0F;
  const int y = (b[2] >> 5) | ((b[3] >> 4) << 3);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", YearOf(y), month, day, hour, minute);
}

std::string DecodeManufacturer(std::uint16_t m) {
  std::string s(3, ' ');
  s[0] = static_cast<char>(0x40 + ((m >> 10) & 0x1F));
  s[1] = static_cast<char>(0x40 + ((m >> 5) & 0x1F));
  s[2] = static_cast<char>(0x40 + (m & 0x1F));
  return s;
}

std::string MediumName(std::uint8_t medium) {
  for (const MediumEntry& e : kMedia) {
    if (e.code == medium) return e.name;
  }
  return fmt::format("medium-0x{:02X}", medium);
}

std::vector<std::string> StatusFlags(const Header& h) {
  std::vector<std::string> flags;
  if ((h.status & 3) != 0) flags.push_back(fmt::format("applicationError-{}", h.status & 3));
  if ((h.status & 0x04) != 0) flags.emplace_back("powerLow");
  if ((h.status & 0x08) != 0) flags.emplace_back("permanentError");
  if ((h.status & 0x10) != 0) flags.emplace_back("temporaryError");
  return flags;
}

std::string RecordString(const Record& r) {
  if (r.numeric && !r.unit.empty()) {
    return fmt::format("{} = {} {}", r.quantity, base::FormatFloat(r.value, 'g', -1), r.unit);
  }
  if (r.numeric) return fmt::format("{} = {}", r.quantity, base::FormatFloat(r.value, 'g', -1));
  return fmt::format("{} = {}", r.quantity, r.text);
}

base::Status ParseRecords(ByteView data, std::vector<Record>& records) {
  std::size_t p = 0;
  while (p < data.size()) {
    const std::uint8_t dif = data[p];
    if (dif == 0x0F || dif == 0x1F) return {};  // manufacturer-specific data follows
    if (dif == 0x2F) {
      ++p;  // idle filler
      continue;
    }
    Record r;
    r.dif = dif;
    r.function = kFunctionNames[(dif >> 4) & 3];
    r.storageNumber = (dif >> 6) & 1U;
    ++p;
    std::uint8_t last = dif;
    for (unsigned k = 0; (last & 0x80) != 0; ++k) {
      if (p >= data.size()) return base::Fail("mbus: record ended inside a DIFE");
      const std::uint8_t dife = data[p++];
      r.dife.push_back(dife);
      const unsigned storageShift = 1 + 4 * k;
      const unsigned tariffShift = 2 * k;
      if (storageShift < 32)
        r.storageNumber |= static_cast<std::uint32_t>(dife & 0x0F) << storageShift;
      if (tariffShift < 32) r.tariff |= static_cast<std::uint32_t>((dife >> 4) & 3) << tariffShift;
      if (k < 32) r.subunit |= static_cast<std::uint32_t>((dife >> 6) & 1) << k;
      last = dife;
    }
    if (p >= data.size()) return base::Fail("mbus: record ended before its VIF");
    r.vif = data[p++];
    last = r.vif;
    while ((last & 0x80) != 0) {
      if (p >= data.size()) return base::Fail("mbus: record ended inside a VIFE");
      last = data[p++];
      r.vife.push_back(last);
    }
    VifInfo info = DecodeVif(r.vif);
    r.quantity = std::move(info.quantity);
    r.unit = std::move(info.unit);
    if ((r.vif & 0x7F) == 0x7C) {
      // A unit the tables lack travels as text (a length byte, the characters last first) after
      // the VIF and its VIFEs; the data the DIF declares follows it as for any other VIF.
      if (p >= data.size()) return base::Fail("mbus: plain-text VIF has no length byte");
      const std::size_t n = data[p++];
      const std::size_t left = data.size() - p;
      if (left < n) {
        return base::Failf("mbus: plain-text VIF declares {} characters, {} left", n, left);
      }
      r.unit = ReverseString(data.subspan(p, n));
      r.quantity = r.unit;
      p += n;
    }
    const int length = DataFieldLength(dif);
    if (length < 0) {
      if (p >= data.size()) return base::Fail("mbus: variable-length record has no length byte");
      const std::uint8_t lvar = data[p++];
      const std::optional<VariableField> field = VariableFieldOf(lvar);
      if (!field) {
        // The length of a reserved code is unknown, so nothing after it can be framed.
        return base::Failf("mbus: variable-length record has reserved length code 0x{:02X}", lvar);
      }
      const std::size_t left = data.size() - p;
      if (left < field->bytes) {
        return base::Failf("mbus: variable-length record declares {} bytes, {} left", field->bytes,
                           left);
      }
      r.raw.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                   data.begin() + static_cast<std::ptrdiff_t>(p + field->bytes));
      p += field->bytes;
      DecodeVariableValue(r, field->kind, info.exponent);
    } else {
      const auto n = static_cast<std::size_t>(length);
      const std::size_t left = data.size() - p;
      if (left < n) return base::Failf("mbus: record declares {} data bytes, {} left", n, left);
      r.raw.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                   data.begin() + static_cast<std::ptrdiff_t>(p + n));
      p += n;
      DecodeValue(r, r.raw, info.exponent);
    }
    records.push_back(std::move(r));
  }
  return {};
}

base::Result<Telegram> ParseVariableData(ByteView d) {
  if (d.size() < 12) {
    return base::Failf("mbus: variable data header needs 12 bytes, got {}", d.size());
  }
  Telegram t;
  const Bcd id = BcdToString(d.first(4));
  if (!id.valid) {
    return base::Failf("mbus: identification number is not valid BCD ({})",
                       base::HexSpaced(d.first(4)));
  }
  t.header.id = id.digits;
  t.header.manufacturer = DecodeManufacturer(static_cast<std::uint16_t>(d[4] | (d[5] << 8)));
  t.header.version = d[6];
  t.header.medium = d[7];
  t.header.mediumName = MediumName(d[7]);
  t.header.accessNo = d[8];
  t.header.status = d[9];
  t.header.signature = static_cast<std::uint16_t>(d[10] | (d[11] << 8));
  if (auto st = ParseRecords(d.subspan(12), t.records); !st) {
    if (t.records.empty()) return base::Fail(std::move(st.error()));
    t.cut = std::move(st.error());
  }
  return t;
}

}  // namespace tarveloquin::protocols::mbus
