#include "protocols/pccc/frames.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

// A file or element number: one byte below 255, else 0xFF and the number in two bytes.
void AppendNumber(Bytes& out, int n) {
  if (n < 0xFF) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  out.push_back(0xFF);
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
}

Bytes TypedCommand(std::uint8_t function, std::uint16_t tns, const Address& a,
                   std::uint8_t byteSize) {
  Bytes out = {
      kCommand, 0x00,    static_cast<std::uint8_t>(tns), static_cast<std::uint8_t>(tns >> 8),
      function, byteSize};
  AppendNumber(out, a.file);
  out.push_back(FileTypeCode(a.letter));
  AppendNumber(out, a.element);
  out.push_back(static_cast<std::uint8_t>(a.sub));
  return out;
}

}  // namespace

Bytes BuildReadCmd(std::uint16_t tns, const Address& a, std::uint8_t byteSize) {
  return TypedCommand(kTypedRead, tns, a, byteSize);
}

Bytes BuildWriteCmd(std::uint16_t tns, const Address& a, ByteView data) {
  Bytes out = TypedCommand(kTypedWrite, tns, a, static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes ExecutePccc(ByteView command) {
  Bytes out = {kExecutePccc, 0x02, 0x20, 0x67, 0x24, 0x01, kRequesterIdSize,
               0x4D,         0x00, 0x01, 0x02, 0x03, 0x04};
  out.insert(out.end(), command.begin(), command.end());
  return out;
}

base::Result<ByteView> ParsePCCCReply(ByteView reply) {
  if (reply.size() < 4) return base::Fail("pccc: CIP reply too short");
  if (reply[2] != 0) return base::Failf("pccc: Execute-PCCC CIP status 0x{:02X}", reply[2]);
  const std::size_t d = 4 + 2 * std::size_t{reply[3]};
  if (reply.size() < d) return base::Fail("pccc: CIP reply truncated");
  if (reply.size() == d || reply[d] == 0 || reply.size() - d < reply[d]) {
    return base::Fail("pccc: malformed requestor id in reply");
  }
  return reply.subspan(d + reply[d]);
}

std::string_view StsText(std::uint8_t sts) {
  switch (sts) {
    case 0x10:
      return "illegal command or format";
    case 0x20:
      return "host has a problem and will not communicate";
    case 0x30:
      return "remote node host is missing, disconnected, or shut down";
    case 0x40:
      return "host could not complete function due to hardware fault";
    default:
      return "see DF1 status table";
  }
}

std::string_view ExtStsText(std::uint8_t ext) {
  switch (ext) {
    case 0x01:
      return "illegal address format: a field has an illegal value";
    case 0x05:
      return "illegal address format: symbol not found (file/element)";
    case 0x06:
      return "illegal address format: symbol is of improper format";
    case 0x0A:
      return "protection violation: attempt to access protected data";
    default:
      return "see DF1 extended status table";
  }
}

base::Result<ByteView> ParseReply(ByteView reply) {
  if (reply.size() < 4) return base::Failf("pccc: reply too short ({} bytes)", reply.size());
  const std::uint8_t sts = reply[1];
  if (sts == 0) return reply.subspan(4);
  if (sts == kExtendedStatus) {
    if (reply.size() < 5) return base::Fail("pccc: reply missing extended status");
    return base::Failf("pccc: error STS 0xF0 EXT 0x{:02X}: {}", reply[4], ExtStsText(reply[4]));
  }
  return base::Failf("pccc: error STS 0x{:02X}: {}", sts, StsText(sts));
}

void FuzzReplies(ByteView input) {
  (void)ParseReply(input);
  auto pccc = ParsePCCCReply(input);
  if (pccc) (void)ParseReply(*pccc);
}

}  // namespace tarveloquin::protocols::pccc
