#include "protocols/memobus/frames.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

void MemobusPut16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t MemobusBe16(ByteView b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

}  // namespace

std::string ExceptionText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "illegal function";
    case 2:
      return "illegal data address";
    case 3:
      return "illegal data value";
    case 4:
      return "slave device failure";
    case 5:
      return "acknowledge";
    case 6:
      return "slave device busy";
    case 8:
      return "memory parity error";
    case 10:
      return "gateway path unavailable";
    case 11:
      return "gateway target device failed to respond";
    default:
      return fmt::format("code {}", code);
  }
}

base::Error ExceptionError(std::uint8_t function, std::uint8_t code) {
  return base::Error(fmt::format("memobus: controller rejected function 0x{:02X}: {}", function,
                                 ExceptionText(code)),
                     &kRejected);
}

// --- Request PDUs -------------------------------------------------------------------------------

Bytes ReadWordsPdu(std::uint8_t function, int word, int count) {
  Bytes pdu{function};
  MemobusPut16(pdu, static_cast<std::uint32_t>(word));
  pdu.push_back(0x00);
  pdu.push_back(static_cast<std::uint8_t>(count));
  return pdu;
}

Bytes ReadBitsPdu(std::uint8_t function, int bitAddress, int count) {
  Bytes pdu{function};
  MemobusPut16(pdu, static_cast<std::uint32_t>(bitAddress));
  MemobusPut16(pdu, static_cast<std::uint32_t>(count));
  return pdu;
}

Bytes WriteRegisterPdu(int word, std::uint16_t value) {
  Bytes pdu{kWriteRegister};
  MemobusPut16(pdu, static_cast<std::uint32_t>(word));
  MemobusPut16(pdu, value);
  return pdu;
}

Bytes WriteRegistersPdu(std::uint8_t function, int word, std::span<const std::uint16_t> values) {
  Bytes pdu{function};
  MemobusPut16(pdu, static_cast<std::uint32_t>(word));
  pdu.push_back(0x00);
  pdu.push_back(static_cast<std::uint8_t>(values.size()));
  pdu.push_back(static_cast<std::uint8_t>(2 * values.size()));
  for (auto v : values) MemobusPut16(pdu, v);
  return pdu;
}

Bytes WriteBitPdu(int bitAddress, bool on) {
  Bytes pdu{kWriteBit};
  MemobusPut16(pdu, static_cast<std::uint32_t>(bitAddress));
  pdu.push_back(on ? 0xFF : 0x00);
  pdu.push_back(0x00);
  return pdu;
}

Bytes LoopbackPdu(std::uint16_t value) {
  Bytes pdu{kLoopback, 0x00, 0x00};
  MemobusPut16(pdu, value);
  return pdu;
}

// --- Framings -----------------------------------------------------------------------------------

std::optional<std::size_t> ExpectedReplyLen(std::uint8_t function, std::uint8_t byteCount) {
  if ((function & 0x80) != 0) return 5;
  switch (function) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x09:
    case 0x0A:
    case 0x0D:
      return 5 + std::size_t{byteCount};
    case 0x05:
    case 0x06:
    case 0x08:
    case 0x0B:
    case 0x0E:
    case 0x0F:
    case 0x10:
      return 8;
    default:
      return std::nullopt;
  }
}

base::Error CannotSize(std::uint8_t function) {
  return base::Error(fmt::format("memobus: cannot size a reply to function 0x{:02X}", function));
}

base::Result<Reply> ParseRTU(ByteView frame) {
  if (frame.size() < 4) {
    return base::Failf("memobus: RTU reply of {} bytes is too short", frame.size());
  }
  const std::uint16_t got = serialframe::CarriedCRC(frame);
  const std::uint16_t want = serialframe::Crc16(frame.first(frame.size() - 2));
  if (got != want) return base::Failf("memobus: RTU CRC 0x{:04X}, want 0x{:04X}", got, want);
  return Reply{.station = frame[0], .pdu = Bytes(frame.begin() + 1, frame.end() - 2)};
}

base::Result<Reply> ParseASCII(ByteView line) {
  const std::string_view text =
      base::TrimSpace(std::string_view(reinterpret_cast<const char*>(line.data()), line.size()));
  if (text.empty() || text[0] != ':') {
    return base::Fail("memobus: ASCII reply does not start with ':'");
  }
  const std::string_view hex = text.substr(1);
  if (hex.size() % 2 != 0 || hex.size() < 6) {
    return base::Fail("memobus: ASCII reply has an odd or short payload");
  }
  auto raw = serialframe::DecodeHexPairs(
      ByteView(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
  if (!raw) return base::Fail("memobus: ASCII reply contains non-hex characters");
  const std::uint8_t got = raw->back();
  const std::uint8_t want = serialframe::Lrc(ByteView(*raw).first(raw->size() - 1));
  if (got != want) return base::Failf("memobus: ASCII LRC 0x{:02X}, want 0x{:02X}", got, want);
  return Reply{.station = (*raw)[0], .pdu = Bytes(raw->begin() + 1, raw->end() - 1)};
}

base::Result<Reply> ParseTCP(ByteView frame) {
  if (frame.size() < 8) {
    return base::Failf("memobus: TCP reply of {} bytes is too short", frame.size());
  }
  const auto h = serialframe::ReadMBAPHeader(frame);
  if (h->protocol != 0) {
    return base::Failf("memobus: protocol identifier is {}, want 0", h->protocol);
  }
  if (h->length == 0 || h->length > frame.size() - 6) {
    return base::Failf("memobus: MBAP length {} does not fit the {} bytes received", h->length,
                       frame.size());
  }
  const auto from = frame.begin() + serialframe::kMbapHeaderSize;
  return Reply{.station = h->unit,
               .transaction = h->transaction,
               .pdu = Bytes(from, from + static_cast<std::ptrdiff_t>(h->PduSize()))};
}

// --- Reply PDUs ---------------------------------------------------------------------------------

base::Status CheckAnswers(ByteView request, ByteView reply) {
  if (request.empty() || reply.size() <= 1 || (reply[0] & 0x80) != 0) return {};
  std::size_t want = 0;    // the data bytes of a read
  std::size_t echoed = 0;  // the bytes after the function code a write's reply repeats
  switch (request[0]) {
    case kReadHolding:
    case kReadInput:
    case kReadHoldingExt:
      if (request.size() < 5) return {};
      want = 2 * std::size_t{request[4]};
      break;
    case kReadCoils:
    case kReadInputBits:
    case kReadInputBitsExt:
      if (request.size() < 5) return {};
      want = (std::size_t{MemobusBe16(request, 3)} + 7) / 8;
      break;
    case kWriteBit:
    case kWriteRegister:
    case kWriteRegisters:
    case kWriteRegistersExt:
      echoed = 4;
      break;
    case kLoopback:
      echoed = 2;  // the echoed value is the caller's to compare
      break;
    default:
      return {};
  }
  if (echoed == 0) {
    if (reply[1] != want || reply.size() != 2 + want) {
      const std::size_t got = reply[1] != want ? reply[1] : reply.size() - 2;
      return base::Failf("memobus: reply carries {} data bytes, the request asks for {}", got,
                         want);
    }
    return {};
  }
  if (request.size() < 1 + echoed) return {};
  const ByteView sent = request.subspan(1, echoed);
  if (reply.size() < 1 + echoed || !std::ranges::equal(reply.subspan(1, echoed), sent)) {
    return base::Failf("memobus: reply echoes {}, the request sent {}",
                       base::HexSpaced(reply.subspan(1, std::min(reply.size() - 1, echoed))),
                       base::HexSpaced(sent));
  }
  return {};
}

base::Status CheckException(ByteView pdu) {
  if (pdu.size() <= 1) {
    return base::Failf("memobus: reply PDU of {} bytes is too short", pdu.size());
  }
  if ((pdu[0] & 0x80) != 0) return base::Fail(ExceptionError(pdu[0] & 0x7F, pdu[1]));
  return {};
}

base::Result<std::vector<std::uint16_t>> ParseWordsReply(ByteView pdu, int count) {
  if (pdu.size() < 2) return base::Fail("memobus: short read reply");
  const std::size_t byteCount = pdu[1];
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  if (pdu.size() < byteCount + 2 || byteCount < 2 * n) {
    return base::Failf("memobus: read reply declares {} bytes for {} registers", byteCount, count);
  }
  std::vector<std::uint16_t> words;
  words.reserve(n);
  for (std::size_t i = 0; i < n; ++i) words.push_back(MemobusBe16(pdu, 2 + 2 * i));
  return words;
}

base::Result<std::vector<bool>> ParseBitsReply(ByteView pdu, int count) {
  if (pdu.size() < 2) return base::Fail("memobus: short bit read reply");
  const std::size_t byteCount = pdu[1];
  if (pdu.size() < byteCount + 2) {
    return base::Failf("memobus: bit reply declares {} bytes but is shorter", byteCount);
  }
  const auto n = static_cast<std::size_t>(std::max(count, 0));
  if (byteCount < (n + 7) / 8) {
    return base::Failf("memobus: bit reply declares {} bytes for {} bits", byteCount, count);
  }
  std::vector<bool> bits(n);
  for (std::size_t i = 0; i < n; ++i) bits[i] = ((pdu[2 + i / 8] >> (i % 8)) & 1) != 0;
  return bits;
}

base::Result<std::uint16_t> ParseLoopbackReply(ByteView pdu) {
  if (pdu.size() < 5) return base::Fail("memobus: short loopback reply");
  return MemobusBe16(pdu, 3);
}

}  // namespace tarveloquin::protocols::memobus
