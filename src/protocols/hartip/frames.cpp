#include "protocols/hartip/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/text.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

struct CodeText {
  std::uint8_t code;
  std::string_view text;
};

constexpr CodeText kResponseCodes[] = {
    {0, "success"},
    {1, "undefined"},
    {2, "invalid selection"},
    {3, "passed parameter too large"},
    {4, "passed parameter too small"},
    {5, "too few data bytes received"},
    {6, "device-specific command error"},
    {7, "in write protect mode"},
    {8, "warning: update in progress or set to nearest possible value"},
    {9, "lower range value too high"},
    {10, "lower range value too low"},
    {11, "upper range value too high"},
    {12, "upper range value too low"},
    {13, "upper and lower range values out of limits"},
    {14, "span too small"},
    {16, "access restricted"},
    {28, "invalid units code"},
    {29, "invalid device variable code"},
    {32, "busy"},
    {33, "delayed response initiated"},
    {34, "delayed response running"},
    {35, "delayed response dead"},
    {36, "delayed response conflict"},
    {64, "command not implemented"},
};

constexpr CodeText kSessionStatuses[] = {
    {0, "success"},
    {1, "the inactivity timer was adjusted by the server"},
    {2, "a session is already open for this client"},
    {3, "the session initiate carried a bad master type"},
    {4, "the server has no free session"},
    {5, "the server requires a security session"},
    {15, "the request was not understood"},
    {16, "the server is busy"},
};

constexpr CodeText kUnitRows[] = {
    {1, "inH2O"},
    {2, "inHg"},
    {3, "ftH2O"},
    {4, "mmH2O"},
    {5, "mmHg"},
    {6, "psi"},
    {7, "bar"},
    {8, "mbar"},
    {9, "g/cm2"},
    {10, "kg/cm2"},
    {11, "Pa"},
    {12, "kPa"},
    {13, "torr"},
    {14, "atm"},
    {15, "ft3/min"},
    {16, "gal/min"},
    {17, "l/min"},
    {18, "impgal/min"},
    {19, "m3/h"},
    {20, "ft/s"},
    {21, "m/s"},
    {22, "gal/s"},
    {23, "Mgal/d"},
    {24, "l/s"},
    {25, "Ml/d"},
    {26, "ft3/s"},
    {27, "ft3/d"},
    {28, "m3/s"},
    {29, "m3/d"},
    {30, "impgal/h"},
    {31, "impgal/d"},
    {32, "degC"},
    {33, "degF"},
    {34, "degR"},
    {35, "K"},
    {36, "mV"},
    {37, "ohm"},
    {38, "Hz"},
    {39, "mA"},
    {40, "gal"},
    {41, "l"},
    {42, "impgal"},
    {43, "m3"},
    {44, "ft"},
    {45, "m"},
    {46, "bbl"},
    {47, "in"},
    {48, "cm"},
    {49, "mm"},
    {50, "min"},
    {51, "s"},
    {52, "h"},
    {53, "d"},
    {54, "cSt"},
    {55, "cP"},
    {56, "uS"},
    {57, "%"},
    {58, "V"},
    {59, "pH"},
    {60, "g"},
    {61, "kg"},
    {62, "t"},
    {63, "lb"},
    {64, "ston"},
    {65, "lton"},
    {66, "mS/cm"},
    {67, "uS/cm"},
    {68, "N"},
    {69, "Nm"},
    {70, "g/s"},
    {71, "g/min"},
    {72, "g/h"},
    {73, "kg/s"},
    {74, "kg/min"},
    {75, "kg/h"},
    {76, "kg/d"},
    {77, "t/min"},
    {78, "t/h"},
    {79, "t/d"},
    {80, "lb/s"},
    {81, "lb/min"},
    {82, "lb/h"},
    {83, "lb/d"},
    {84, "ston/min"},
    {85, "ston/h"},
    {86, "ston/d"},
    {87, "lton/h"},
    {88, "lton/d"},
    {89, "deka therm"},
    {90, "g/cm3"},
    {91, "kg/m3"},
    {92, "lb/gal"},
    {93, "lb/ft3"},
    {94, "g/ml"},
    {95, "kg/l"},
    {96, "g/l"},
    {97, "lb/in3"},
    {98, "ston/yd3"},
    {99, "degTwad"},
    {100, "degBrix"},
    {101, "degBaumHeavy"},
    {102, "degBaumLight"},
    {103, "degAPI"},
    {104, "%sol/wt"},
    {105, "%sol/vol"},
    {106, "degBall"},
    {107, "proof/vol"},
    {108, "proof/mass"},
    {109, "bu"},
    {110, "yd3"},
    {111, "ft3"},
    {112, "in3"},
    {113, "in/s"},
    {114, "in/min"},
    {115, "ft/min"},
    {116, "deg"},
    {117, "rad"},
    {118, "in/h"},
    {119, "ft/h"},
    {120, "mmHg(0degC)"},
    {121, "m3/min"},
    {122, "bbl/s"},
    {123, "bbl/min"},
    {124, "bbl/h"},
    {125, "bbl/d"},
    {126, "gal/h"},
    {127, "impgal/s"},
    {128, "l/h"},
    {129, "ppm"},
    {130, "MPa"},
    {131, "inH2O(4degC)"},
    {132, "mmH2O(4degC)"},
    {133, "ppb"},
    {134, "lb/d"},
    {135, "Ml"},
    {136, "hl"},
    {137, "Mgal"},
    {138, "kgal"},
    {139, "ft3/h"},
    {140, "Nm3/h"},
    {141, "Nl/h"},
    {142, "Sft3/min"},
    {143, "bbl(liq)"},
    {144, "kW"},
    {145, "MW"},
    {146, "hp"},
    {147, "kWh"},
    {148, "MWh"},
    {149, "Btu"},
    {150, "kcal"},
    {151, "kJ"},
    {152, "GJ"},
    {153, "MJ"},
    {154, "Btu/h"},
    {155, "kcal/h"},
    {156, "kJ/h"},
    {157, "A"},
    {158, "kA"},
    {159, "%"},
    {160, "degC/s"},
    {161, "degF/s"},
    {162, "Nm3"},
    {163, "Nl"},
    {164, "Sft3"},
    {165, "Sm3"},
    {166, "ug/l"},
    {167, "ug/m3"},
    {168, "kcal/kg"},
    {169, "Btu/lb"},
    {170, "um"},
    {171, "cm/s"},
    {172, "m/h"},
    {173, "km/h"},
    {174, "mph"},
    {175, "ft/min"},
    {176, "mm/s"},
    {235, "gal/d"},
    {236, "hl/h"},
    {237, "MPa"},
    {238, "inH2O(4degC)"},
    {239, "mmH2O(4degC)"},
    {240, "Pa"},
    {241, "kPa"},
    {250, "notUsed"},
    {251, "none"},
    {252, "unknown"},
    {253, "special"},
};

// The unit texts by code, built once from the rows.
constexpr std::array<std::string_view, 256> kUnitByCode = [] {
  std::array<std::string_view, 256> table{};
  for (const CodeText& row : kUnitRows) table[row.code] = row.text;
  return table;
}();

constexpr std::array<std::string_view, 256> kResponseByCode = [] {
  std::array<std::string_view, 256> table{};
  for (const CodeText& row : kResponseCodes) table[row.code] = row.text;
  return table;
}();

std::uint8_t XorOf(ByteView bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum ^= b;
  return sum;
}

}  // namespace

std::string Address::String() const {
  if (isLong) return fmt::format("{:04X}-{:06X}", deviceType, deviceId);
  return fmt::format("polling address {}", polling);
}

base::Result<Address> ParseAddress(std::string_view text) {
  auto fail = [&] {
    return base::Failf("hart: address {} is not TTTT-IIIIII (device type and id in hex)",
                       base::Quote(text));
  };
  // Up to `most` hexadecimal digits from `pos`; none is a failure.
  auto scan = [&](std::size_t& pos, std::size_t most, std::uint32_t& value) {
    std::size_t digits = 0;
    value = 0;
    while (pos < text.size() && digits < most) {
      const int d = base::HexDigit(text[pos]);
      if (d < 0) break;
      value = value * 16 + static_cast<std::uint32_t>(d);
      ++pos;
      ++digits;
    }
    return digits > 0;
  };
  std::size_t pos = 0;
  std::uint32_t type = 0;
  std::uint32_t id = 0;
  if (!scan(pos, 4, type) || pos >= text.size() || text[pos] != '-') return fail();
  ++pos;
  if (!scan(pos, 6, id)) return fail();
  return Address{.isLong = true,
                 .polling = 0,
                 .deviceType = static_cast<std::uint16_t>(type & 0x3FFF),
                 .deviceId = id & 0xFFFFFF};
}

Bytes Frame::Encode() const {
  Bytes out;
  out.reserve(9 + data.size());
  out.push_back(delimiter);
  if (address.isLong) {
    out.push_back(static_cast<std::uint8_t>((address.deviceType >> 8) & 0x3F));
    out.push_back(static_cast<std::uint8_t>(address.deviceType & 0xFF));
    out.push_back(static_cast<std::uint8_t>(address.deviceId >> 16));
    out.push_back(static_cast<std::uint8_t>(address.deviceId >> 8));
    out.push_back(static_cast<std::uint8_t>(address.deviceId));
  } else {
    out.push_back(static_cast<std::uint8_t>(address.polling & 0x3F));
  }
  if (master) out[1] |= 0x80;
  if (burst) out[1] |= 0x40;
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(XorOf(out));
  return out;
}

base::Result<Frame> DecodeFrame(ByteView bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && bytes[start] == 0xFF) ++start;
  const ByteView rest = bytes.subspan(start);
  if (rest.size() < 4) return base::Fail("hart: frame too short");
  Frame f;
  f.delimiter = rest[0];
  std::size_t addrLen = 1;
  if ((f.delimiter & 0x80) != 0) {
    if (rest.size() < 9) return base::Fail("hart: long frame too short");
    addrLen = 5;
    f.address.isLong = true;
    f.address.deviceType = static_cast<std::uint16_t>(((rest[1] & 0x3F) << 8) | rest[2]);
    f.address.deviceId = (std::uint32_t{rest[3]} << 16) | (std::uint32_t{rest[4]} << 8) | rest[5];
  } else {
    f.address.polling = rest[1] & 0x3F;
  }
  f.master = (rest[1] & 0x80) != 0;
  f.burst = (rest[1] & 0x40) != 0;
  const std::size_t p = 1 + addrLen + ((f.delimiter >> 5) & 3);
  if (rest.size() < p + 2) return base::Fail("hart: frame truncated before the command");
  f.command = rest[p];
  const std::size_t n = rest[p + 1];
  if (rest.size() < p + n + 3) {
    return base::Failf("hart: frame says {} data bytes, {} are there", n,
                       static_cast<long>(rest.size()) - static_cast<long>(p) - 3);
  }
  const ByteView data = rest.subspan(p + 2, n);
  f.data.assign(data.begin(), data.end());
  const std::uint8_t computed = XorOf(rest.first(p + 2 + n));
  const std::uint8_t received = rest[p + 2 + n];
  if (computed != received) {
    return base::Failf("hart: checksum {:02X}, computed {:02X}", received, computed);
  }
  return f;
}

base::Result<SplitReply> SplitStatus(ByteView data) {
  if (data.size() < 2) return base::Fail("hart: response without status bytes");
  SplitReply out;
  if ((data[0] & 0x80) != 0) {
    out.status.commError = true;
    out.status.commErrorBits = data[0] & 0x7F;
  } else {
    out.status.responseCode = data[0];
  }
  out.status.deviceStatus = data[1];
  out.rest = data.subspan(2);
  return out;
}

std::string_view ResponseCodeText(std::uint8_t code) { return kResponseByCode[code]; }

base::Status Status::Error() const {
  if (commError) {
    return base::Failf("hart: communication error 0x{:02X} ({})", commErrorBits,
                       CommErrorWords(commErrorBits));
  }
  if (responseCode == 0 || responseCode == 8) return {};
  const std::string_view text = ResponseCodeText(responseCode);
  if (!text.empty()) return base::Failf("hart: response code {}: {}", responseCode, text);
  return base::Failf("hart: response code {}", responseCode);
}

std::string CommErrorWords(std::uint8_t bits) {
  static constexpr std::pair<std::uint8_t, std::string_view> kWords[] = {
      {0x40, "vertical parity"},     {0x20, "overrun"},         {0x10, "framing"},
      {0x08, "longitudinal parity"}, {0x02, "buffer overflow"},
  };
  std::string out;
  for (const auto& [bit, word] : kWords) {
    if ((bits & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out.empty() ? std::string("unspecified") : out;
}

Bytes PackASCII(std::string_view text, std::size_t chars) {
  std::string s = base::AsciiUpper(text);
  if (s.size() < chars) s.append(chars - s.size(), ' ');
  s.resize(chars);
  Bytes out;
  out.reserve(chars * 3 / 4);
  for (std::size_t i = 0; i + 4 <= chars; i += 4) {
    const auto a = static_cast<unsigned>(static_cast<unsigned char>(s[i]));
    const auto b = static_cast<unsigned>(static_cast<unsigned char>(s[i + 1]));
    const auto c = static_cast<unsigned>(static_cast<unsigned char>(s[i + 2]));
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i + 3]));
    out.push_back(static_cast<std::uint8_t>((a << 2) | ((b >> 4) & 3)));
    out.push_back(static_cast<std::uint8_t>((b << 4) | ((c >> 2) & 0x0F)));
    out.push_back(static_cast<std::uint8_t>((c << 6) | (d & 0x3F)));
  }
  return out;
}

std::string UnpackASCII(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() / 3 * 4);
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
    const unsigned a = bytes[i];
    const unsigned b = bytes[i + 1];
    const unsigned c = bytes[i + 2];
    const unsigned values[] = {a >> 2, ((a << 4) & 0x3F) | (b >> 4), ((b << 2) & 0x3F) | (c >> 6),
                               c & 0x3F};
    for (unsigned v : values) {
      if ((v & 0x20) == 0) v |= 0x40;
      out.push_back(static_cast<char>(v));
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string TrimLatin1(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b == 0) break;
    base::AppendUtf8(out, b);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

float F32(ByteView four) {
  const std::uint32_t bits = (std::uint32_t{four[0]} << 24) | (std::uint32_t{four[1]} << 16) |
                             (std::uint32_t{four[2]} << 8) | four[3];
  return std::bit_cast<float>(bits);
}

void PutF32(std::uint8_t* out, float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(bits >> 24);
  out[1] = static_cast<std::uint8_t>(bits >> 16);
  out[2] = static_cast<std::uint8_t>(bits >> 8);
  out[3] = static_cast<std::uint8_t>(bits);
}

std::string UnitName(std::uint8_t code) {
  const std::string_view text = kUnitByCode[code];
  if (text.empty()) return fmt::format("unit{}", code);
  return std::string(text);
}

Bytes EncodeMessage(std::uint8_t id, std::uint16_t seq, ByteView body) {
  const std::size_t length = kHeaderSize + body.size();
  Bytes out(length);
  out[0] = 1;
  out[1] = kMsgRequest;
  out[2] = id;
  out[3] = 0;
  out[4] = static_cast<std::uint8_t>(seq >> 8);
  out[5] = static_cast<std::uint8_t>(seq);
  out[6] = static_cast<std::uint8_t>(length >> 8);
  out[7] = static_cast<std::uint8_t>(length);
  std::copy(body.begin(), body.end(), out.begin() + kHeaderSize);
  return out;
}

base::Result<Header> DecodeHeader(ByteView bytes) {
  if (bytes.size() < kHeaderSize) return base::Fail("hartip: short header");
  if (bytes[0] != 1)
    return base::Failf("hartip: version {}, this driver speaks version 1", bytes[0]);
  Header h{.type = bytes[1],
           .id = bytes[2],
           .status = bytes[3],
           .seq = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]),
           .byteCount = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7])};
  if (h.byteCount < kHeaderSize)
    return base::Failf("hartip: byte count {} is shorter than the header", h.byteCount);
  return h;
}

std::string SessionStatusWords(std::uint8_t status) {
  for (const CodeText& row : kSessionStatuses) {
    if (row.code == status) return std::string(row.text);
  }
  return fmt::format("status {}", status);
}

void FuzzFrames(ByteView input) {
  if (auto frame = DecodeFrame(input)) {
    if (auto split = SplitStatus(frame->data)) {
      (void)split->status.Error();
      (void)UnpackASCII(split->rest);
      (void)TrimLatin1(split->rest);
    }
  }
  (void)DecodeHeader(input);
  if (input.size() >= 4) (void)F32(input);
}

}  // namespace tarveloquin::protocols::hartip
