#include "protocols/modbus/frames.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"

namespace tarveloquin::protocols::modbus {

namespace {

std::uint16_t Be16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::string Hex(ByteView b) { return base::HexSpaced(b); }

}  // namespace

// --- PDUs ---------------------------------------------------------------------------------------

int ReadLimit(std::uint8_t function) { return function == 1 || function == 2 ? 2000 : 125; }

std::optional<std::uint8_t> FunctionFor(std::string_view space) {
  if (space == "coil") return 1;
  if (space == "discrete") return 2;
  if (space == "holding") return 3;
  if (space == "input") return 4;
  return std::nullopt;
}

Result<Bytes> BuildRead(std::uint8_t function, int address, int quantity) {
  if (function < 1 || function > 4) {
    return Failk(ErrorKind::kInvalid, "function code {} is not a read function", function);
  }
  if (address < 0 || address > 65535) {
    return Failk(ErrorKind::kInvalid, "address {} out of range", address);
  }
  if (quantity < 1 || quantity > ReadLimit(function) || address + quantity > 65536) {
    return Failk(ErrorKind::kInvalid, "quantity {} out of range for FC{:02d}", quantity, function);
  }
  Bytes pdu;
  pdu.reserve(5);
  pdu.push_back(function);
  PutBe16(pdu, static_cast<std::uint32_t>(address));
  PutBe16(pdu, static_cast<std::uint32_t>(quantity));
  return pdu;
}

Result<Bytes> BuildWriteCoil(int address, bool on) {
  if (address < 0 || address > 65535) {
    return Failk(ErrorKind::kInvalid, "address {} out of range", address);
  }
  Bytes pdu;
  pdu.reserve(5);
  pdu.push_back(0x05);
  PutBe16(pdu, static_cast<std::uint32_t>(address));
  pdu.push_back(on ? 0xFF : 0x00);
  pdu.push_back(0x00);
  return pdu;
}

Result<Bytes> BuildWriteRegisters(int address, std::span<const std::uint16_t> values) {
  if (address < 0 || address > 65535) {
    return Failk(ErrorKind::kInvalid, "address {} out of range", address);
  }
  const auto count = static_cast<long long>(values.size());
  if (count < 1 || count > 123 || address + count > 65536) {
    return Failk(ErrorKind::kInvalid, "cannot write {} registers at {}", count, address);
  }
  Bytes pdu;
  if (count == 1) {
    pdu.reserve(5);
    pdu.push_back(0x06);
    PutBe16(pdu, static_cast<std::uint32_t>(address));
    PutBe16(pdu, values[0]);
    return pdu;
  }
  pdu.reserve(6 + values.size() * 2);
  pdu.push_back(0x10);
  PutBe16(pdu, static_cast<std::uint32_t>(address));
  PutBe16(pdu, static_cast<std::uint32_t>(count));
  pdu.push_back(static_cast<std::uint8_t>(count * 2));
  for (auto v : values) PutBe16(pdu, v);
  return pdu;
}

Status CheckWriteEcho(ByteView request, ByteView response) {
  if (response.size() > 4 && !request.empty() && response[0] == request[0]) {
    if (request.size() < 5 ||
        !std::equal(response.begin() + 1, response.begin() + 5, request.begin() + 1)) {
      return Failk(ErrorKind::kInvalid, "the device acknowledged a different write ({})",
                   Hex(response.subspan(1, 4)));
    }
    return {};
  }
  return Failk(ErrorKind::kInvalid, "unexpected write response {}", Hex(response));
}

Status CheckResponse(ByteView request, ByteView response) {
  if (request.empty() || response.empty()) {
    return Failk(ErrorKind::kCrc, "empty response to FC{:02d}", request.empty() ? 0 : request[0]);
  }
  const std::uint8_t function = request[0];
  if (response[0] == (function | 0x80)) {
    if (response.size() != 2) {
      return Failk(ErrorKind::kCrc, "exception response to FC{:02d} is {} bytes long, 2 expected",
                   function, response.size());
    }
    return {};
  }
  if (response[0] != function) {
    return Failk(ErrorKind::kCrc, "response to FC{:02d} has function code {:02X}", function,
                 response[0]);
  }
  if (function >= 1 && function <= 4 && request.size() >= 5) {
    const std::size_t quantity = Be16(request, 3);
    const std::size_t want = function <= 2 ? (quantity + 7) / 8 : 2 * quantity;
    if (response.size() < 2 || response[1] != want) {
      return Failk(ErrorKind::kCrc,
                   "response to FC{:02d} of {} items has byte count {}, {} expected", function,
                   quantity, response.size() < 2 ? 0 : response[1], want);
    }
    if (response.size() != want + 2) {
      return Failk(ErrorKind::kCrc, "response to FC{:02d} is {} bytes long, {} expected", function,
                   response.size(), want + 2);
    }
    return {};
  }
  if ((function == 5 || function == 6 || function == 15 || function == 16) && request.size() >= 5) {
    if (response.size() != 5) {
      return Failk(ErrorKind::kCrc, "response to FC{:02d} is {} bytes long, 5 expected", function,
                   response.size());
    }
    // FC 05 and 06 echo address and value, 15 and 16 address and quantity: the same four bytes
    // of the request.
    if (!std::equal(response.begin() + 1, response.end(), request.begin() + 1)) {
      return Failk(ErrorKind::kCrc, "response to FC{:02d} echoes {}, {} expected", function,
                   Hex(response.subspan(1)), Hex(request.subspan(1, 4)));
    }
  }
  return {};
}

Result<std::vector<std::uint16_t>> ParseRead(std::uint8_t function, int quantity,
                                             ByteView response) {
  if (response.size() < 2) return Failk(ErrorKind::kInvalid, "response too short");
  if (response[0] != function) {
    return Failk(ErrorKind::kInvalid, "unexpected function code {} in response to FC{:02d}",
                 response[0], function);
  }
  const std::size_t byteCount = response[1];
  if (response.size() < byteCount + 2) {
    return Failk(ErrorKind::kInvalid, "response shorter than its byte count");
  }
  const ByteView data = response.subspan(2, byteCount);
  const auto n = static_cast<std::size_t>(std::max(quantity, 0));
  std::vector<std::uint16_t> out;
  if (function == 1 || function == 2) {
    if (byteCount < (n + 7) / 8) {
      return Failk(ErrorKind::kInvalid, "bit response shorter than requested");
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back((data[i / 8] >> (i % 8)) & 1);
    return out;
  }
  if (function == 3 || function == 4) {
    if (byteCount < 2 * n) {
      return Failk(ErrorKind::kInvalid, "register response shorter than requested");
    }
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(Be16(data, 2 * i));
    return out;
  }
  return Failk(ErrorKind::kInvalid, "function code {} is not a read function", function);
}

base::Json ToJson(const Identity& id) {
  base::Json j = base::Json::object();
  if (!id.vendor.empty()) j["vendor"] = id.vendor;
  if (!id.productCode.empty()) j["productCode"] = id.productCode;
  if (!id.revision.empty()) j["revision"] = id.revision;
  return j;
}

std::optional<Identity> ParseDeviceID(ByteView pdu) {
  if (pdu.size() < 7 || pdu[0] != 0x2B || pdu[1] != 0x0E) return std::nullopt;
  const std::size_t objects = pdu[6];
  std::map<std::uint8_t, std::string> found;
  std::size_t at = 7;
  for (std::size_t i = 0; i < objects; ++i) {
    if (at + 2 > pdu.size()) break;
    const std::uint8_t id = pdu[at];
    const std::size_t len = pdu[at + 1];
    at += 2;
    if (at + len > pdu.size()) break;
    std::string text;
    for (std::size_t k = 0; k < len; ++k) {
      const std::uint8_t c = pdu[at + k];
      if (c >= 0x20 && c <= 0x7E) text.push_back(static_cast<char>(c));
    }
    found[id] = std::move(text);
    at += len;
  }
  if (found.empty()) return std::nullopt;
  Identity out;
  if (auto it = found.find(0); it != found.end()) out.vendor = it->second;
  if (auto it = found.find(1); it != found.end()) out.productCode = it->second;
  if (auto it = found.find(2); it != found.end()) out.revision = it->second;
  return out;
}

// --- Framings ---------------------------------------------------------------------------------

Result<std::pair<std::uint8_t, Bytes>> DecodeASCII(ByteView frame) {
  auto decoded = serialframe::DecodeASCII(frame);
  if (decoded) return std::move(*decoded);
  using serialframe::AsciiFault;
  switch (decoded.error().fault) {
    case AsciiFault::kNoStart:
      return Failk(ErrorKind::kInvalid, "ASCII frame does not start with ':'");
    case AsciiFault::kNoEnd:
      return Failk(ErrorKind::kInvalid, "ASCII frame is not terminated by CR LF");
    case AsciiFault::kOdd:
      return Failk(ErrorKind::kInvalid, "ASCII frame has an odd number of hex characters");
    case AsciiFault::kNotHex: {
      const std::uint8_t bad = decoded.error().bad;
      std::string shown = bad >= 0x20 && bad < 0x7F ? std::string(1, static_cast<char>(bad))
                                                    : fmt::format("\\x{:02x}", bad);
      return Failk(ErrorKind::kInvalid, "ASCII frame is not valid hex: invalid byte: U+{:04X} '{}'",
                   bad, shown);
    }
    case AsciiFault::kTooShort:
      return Failk(ErrorKind::kInvalid, "ASCII frame is too short");
    case AsciiFault::kLrc:
      break;
  }
  return Failk(ErrorKind::kCrc, "LRC error in response frame");
}

// --- Finding a response on a serial line --------------------------------------------------------

Result<std::optional<FoundFrame>> TakeRTUResponse(Bytes& buf, std::uint8_t unit,
                                                  std::uint8_t requestFunction, bool quiet) {
  auto first = std::find(buf.begin(), buf.end(), unit);
  buf.erase(buf.begin(), first);
  if (buf.size() < 2) return std::nullopt;
  std::size_t expected = 0;
  if ((buf[1] & 0x80) != 0) {
    expected = 5;
  } else if (requestFunction >= 1 && requestFunction <= 4) {
    if (buf.size() < 3) return std::nullopt;
    expected = std::size_t{buf[2]} + 5;
  } else if (requestFunction == 5 || requestFunction == 6 || requestFunction == 15 ||
             requestFunction == 16) {
    expected = 8;
  } else {
    if (buf.size() < 5 || !quiet) return std::nullopt;
    expected = buf.size();
  }
  if (buf.size() < expected) return std::nullopt;
  FoundFrame f;
  f.raw.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(expected));
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(expected));
  if (!CheckCRC(f.raw)) return Failk(ErrorKind::kCrc, "CRC error in response frame");
  f.pdu.assign(f.raw.begin() + 1, f.raw.end() - 2);
  return f;
}

Result<std::optional<FoundFrame>> TakeASCIIResponse(Bytes& buf, std::uint8_t unit) {
  for (;;) {
    auto colon = std::find(buf.begin(), buf.end(), static_cast<std::uint8_t>(':'));
    buf.erase(buf.begin(), colon);
    if (buf.empty()) return std::nullopt;
    std::size_t end = 0;
    for (std::size_t i = 1; i + 1 < buf.size(); ++i) {
      if (buf[i] == '\r' && buf[i + 1] == '\n') {
        end = i + 2;
        break;
      }
    }
    if (end == 0) return std::nullopt;
    FoundFrame f;
    f.raw.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(end));
    auto decoded = DecodeASCII(f.raw);
    if (!decoded) {
      // Garbled on the line: a bad frame like one whose LRC does not check, tried again.
      Error err = std::move(decoded.error());
      err.kind = ErrorKind::kCrc;
      return std::unexpected(std::move(err));
    }
    if (decoded->first != unit) continue;
    f.pdu = std::move(decoded->second);
    return f;
  }
}

}  // namespace tarveloquin::protocols::modbus
