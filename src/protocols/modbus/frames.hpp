// The wire level of the Modbus master: request and response PDUs (function codes 01 to 06, 16 and
// 43/14), the three framings that carry them (MBAP over TCP, RTU and ASCII on a serial line), and
// how a master finds a complete response in what the line delivered. Everything here is pure: no
// locks, no I/O, no state. A frame or PDU that fails a check is never partly used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "protocols/modbus/error.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols::modbus {

using serialframe::Bytes;
using serialframe::ByteView;

// --- PDUs ---------------------------------------------------------------------------------------

// The read request PDU for function code 1 to 4.
Result<Bytes> BuildRead(std::uint8_t function, int address, int quantity);
// FC 05: FF 00 for on, 00 00 for off.
Result<Bytes> BuildWriteCoil(int address, bool on);
// FC 06 for one value, FC 16 for 2 to 123 values.
Result<Bytes> BuildWriteRegisters(int address, std::span<const std::uint16_t> values);
// Nothing when the device confirmed exactly the write that was sent.
Status CheckWriteEcho(ByteView request, ByteView response);
// Nothing when `response` can be the answer to `request` as far as its frame tells: the same
// function (or its exception, of 2 bytes), a read's byte count for the quantity asked (FC 01 to
// 04) and nothing after it, a write's echo of its address and value or quantity (FC 05, 06, 15,
// 16). On a serial line a reply carries no transaction id, so this is what keeps the reply to
// another request (a late one, noise that checks) from being taken. One that cannot be the answer
// fails with kind "crc": a bad frame, retried like one.
Status CheckResponse(ByteView request, ByteView response);
// As many values as `quantity`: 0 or 1 per coil or input, the contents of each register.
Result<std::vector<std::uint16_t>> ParseRead(std::uint8_t function, int quantity,
                                             ByteView response);

// The read function of a register space ("coil" 01, "discrete" 02, "holding" 03, "input" 04).
std::optional<std::uint8_t> FunctionFor(std::string_view space);
// Most items in one read: 2000 for 01 and 02, 125 for every other code.
int ReadLimit(std::uint8_t function);

// Basic device identification (FC 43 / MEI 14).
struct Identity {
  std::string vendor;
  std::string productCode;
  std::string revision;
};
base::Json ToJson(const Identity& id);
inline constexpr std::uint8_t kDeviceIdRequest[] = {0x2B, 0x0E, 0x01, 0x00};
// Nothing when the PDU is not a device-identification response or holds no object.
std::optional<Identity> ParseDeviceID(ByteView pdu);

// --- Framings (the shared serial-line framings) --------------------------------------------------

using serialframe::CheckCRC;
using serialframe::Crc16;
using serialframe::EncodeASCII;
using serialframe::EncodeMBAP;
using serialframe::EncodeRTU;
using serialframe::kMbapHeaderSize;
using serialframe::Lrc;
using serialframe::MbapHeader;
using serialframe::ParseMBAPHeader;
using serialframe::SilentInterval;

// The unit id and PDU of one ASCII frame (':' up to and including the first CR LF); a bad LRC
// fails with kind "crc".
Result<std::pair<std::uint8_t, Bytes>> DecodeASCII(ByteView frame);

// --- Finding a response on a serial line --------------------------------------------------------

// One complete response frame taken from a receive buffer.
struct FoundFrame {
  Bytes raw;  // the frame as on the wire
  Bytes pdu;
};

// Takes a complete RTU response to `requestFunction` from unit `unit` off the front of `buf`.
// Leading bytes that do not begin with the unit id are dropped. Nothing while more bytes are
// needed. A frame of unknown length (an unusual request function) is the whole buffer once it
// holds 5 bytes and `quiet` is true (the line has been silent long enough). A frame with a bad
// CRC fails with kind "crc" at once.
Result<std::optional<FoundFrame>> TakeRTUResponse(Bytes& buf, std::uint8_t unit,
                                                  std::uint8_t requestFunction, bool quiet);

// Takes an ASCII response from unit `unit` off the front of `buf`: bytes before ':' are dropped,
// a frame ends at the first CR LF, a frame from another unit is dropped and the search goes on.
// A frame that does not decode fails with the decoder's sentence and kind "crc" (a bad frame).
Result<std::optional<FoundFrame>> TakeASCIIResponse(Bytes& buf, std::uint8_t unit);

}  // namespace tarveloquin::protocols::modbus
