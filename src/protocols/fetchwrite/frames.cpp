#include "protocols/fetchwrite/frames.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

namespace tarveloquin::protocols::fetchwrite {
namespace {

struct PlcError {
  std::uint8_t number;
  std::string_view text;
};

constexpr std::array<PlcError, 5> kPlcErrors = {{
    {0x01, "no data / area does not exist"},
    {0x02, "requested block too small / length error"},
    {0x03, "wrong ORG format / area not allowed"},
    {0x04, "no valid ORG block"},
    {0x05, "PLC not in a state to respond"},
}};

}  // namespace

Bytes BuildHeader(std::uint8_t op, std::uint8_t area, int db, int start, int length) {
  return {0x53,
          0x35,
          0x10,
          0x01,
          0x03,
          op,
          0x03,
          0x08,
          area,
          static_cast<std::uint8_t>(db),
          static_cast<std::uint8_t>(start >> 8),
          static_cast<std::uint8_t>(start),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(length),
          0xFF,
          0x02};
}

Bytes BuildWrite(std::uint8_t area, int db, int start, int length, ByteView data) {
  Bytes out = BuildHeader(kOpWrite, area, db, start, length);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<Ack> ParseAck(ByteView reply) {
  if (reply.size() < kHeaderSize) {
    return base::Failf("fetchwrite: response header too short ({} bytes)", reply.size());
  }
  if (reply[0] != 'S' || reply[1] != '5') {
    return base::Failf("fetchwrite: bad response id 0x{:02X}{:02X}", reply[0], reply[1]);
  }
  return Ack{.op = reply[5], .error = reply[8]};
}

base::Error AckError(std::uint8_t number) {
  for (const PlcError& e : kPlcErrors) {
    if (e.number == number)
      return base::Errorf("fetchwrite: PLC error 0x{:02X}: {}", number, e.text);
  }
  return base::Errorf("fetchwrite: PLC error 0x{:02X}", number);
}

void FuzzReplies(ByteView input) {
  auto ack = ParseAck(input);
  if (!ack) {
    if (ack.error().Message().empty()) std::abort();
    return;
  }
  if (input.size() < kHeaderSize || ack->op != input[5] || ack->error != input[8]) std::abort();
  if (ack->error != 0 && AckError(ack->error).Message().empty()) std::abort();
}

}  // namespace tarveloquin::protocols::fetchwrite
