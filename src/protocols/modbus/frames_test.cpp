#include "protocols/modbus/frames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/text.hpp"
#include "platform/tcp.hpp"
#include "protocols/modbus/config.hpp"
#include "protocols/modbus/error.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

// "01 03 00 0A" -> bytes.
Bytes H(std::string_view hex) { return testing::BytesFromHex(hex); }

std::string Show(ByteView b) { return base::HexSpaced(b); }

Bytes S(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Every byte example: what a builder, parser or framing gives for a fixed input, or which error
// (kind and sentence) it refuses it with.
struct Case {
  std::string name;
  std::function<Result<Bytes>()> run;
  std::string want;  // hex of the result when it succeeds
  ErrorKind kind{};  // otherwise the error
  std::string message;
};

Result<Bytes> Words(Result<std::vector<std::uint16_t>> r) {
  if (!r) return std::unexpected(r.error());
  Bytes out;
  for (auto v : *r) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Result<Bytes> Echo(std::string_view req, std::string_view resp) {
  auto st = CheckWriteEcho(H(req), H(resp));
  if (!st) return std::unexpected(st.error());
  return Bytes{};
}

Result<Bytes> Matches(std::string_view req, std::string_view resp) {
  auto st = CheckResponse(H(req), H(resp));
  if (!st) return std::unexpected(st.error());
  return Bytes{};
}

Result<Bytes> Ascii(std::string_view frame) {
  auto r = DecodeASCII(S(frame));
  if (!r) return std::unexpected(r.error());
  Bytes out{r->first};
  out.insert(out.end(), r->second.begin(), r->second.end());
  return out;
}

TEST(Frames, ByteExamples) {
  const std::vector<std::uint16_t> one{7};
  const std::vector<std::uint16_t> two{7, 0x1234};
  const std::vector<std::uint16_t> many(124, 1);
  const std::vector<std::uint16_t> none;
  const std::vector<std::uint16_t> max(123, 0xABCD);
  const Case cases[] = {
      // Read requests.
      {"FC03 at the last address", [] { return BuildRead(3, 65535, 1); }, "03 FF FF 00 01"},
      {"FC03 past the end", [] { return BuildRead(3, 65535, 2); }, "", ErrorKind::kInvalid,
       "quantity 2 out of range for FC03"},
      {"FC01 takes 2000", [] { return BuildRead(1, 0, 2000); }, "01 00 00 07 D0"},
      {"FC01 refuses 2001", [] { return BuildRead(1, 0, 2001); }, "", ErrorKind::kInvalid,
       "quantity 2001 out of range for FC01"},
      {"FC04 refuses 126", [] { return BuildRead(4, 0, 126); }, "", ErrorKind::kInvalid,
       "quantity 126 out of range for FC04"},
      {"quantity 0", [] { return BuildRead(2, 5, 0); }, "", ErrorKind::kInvalid,
       "quantity 0 out of range for FC02"},
      {"FC05 is no read", [] { return BuildRead(5, 0, 1); }, "", ErrorKind::kInvalid,
       "function code 5 is not a read function"},
      {"address -1", [] { return BuildRead(3, -1, 1); }, "", ErrorKind::kInvalid,
       "address -1 out of range"},
      {"address 65536", [] { return BuildRead(3, 65536, 1); }, "", ErrorKind::kInvalid,
       "address 65536 out of range"},
      // Writes.
      {"FC06 one value", [&] { return BuildWriteRegisters(10, one); }, "06 00 0A 00 07"},
      {"FC16 two values", [&] { return BuildWriteRegisters(10, two); },
       "10 00 0A 00 02 04 00 07 12 34"},
      {"FC16 124 values", [&] { return BuildWriteRegisters(10, many); }, "", ErrorKind::kInvalid,
       "cannot write 124 registers at 10"},
      {"FC16 no value", [&] { return BuildWriteRegisters(10, none); }, "", ErrorKind::kInvalid,
       "cannot write 0 registers at 10"},
      {"FC16 past the end", [&] { return BuildWriteRegisters(65500, max); }, "",
       ErrorKind::kInvalid, "cannot write 123 registers at 65500"},
      {"FC06 bad address", [&] { return BuildWriteRegisters(-3, one); }, "", ErrorKind::kInvalid,
       "address -3 out of range"},
      {"FC05 on", [] { return BuildWriteCoil(0, true); }, "05 00 00 FF 00"},
      {"FC05 off", [] { return BuildWriteCoil(0, false); }, "05 00 00 00 00"},
      {"FC05 bad address", [] { return BuildWriteCoil(70000, true); }, "", ErrorKind::kInvalid,
       "address 70000 out of range"},
      // Write echoes.
      {"echo matches", [] { return Echo("06 00 0A 00 07", "06 00 0A 00 07"); }, ""},
      {"FC16 echo", [] { return Echo("10 00 0A 00 02 04 00 07 12 34", "10 00 0A 00 02"); }, ""},
      {"echo of another value", [] { return Echo("06 00 0A 00 07", "06 00 0A 00 08"); }, "",
       ErrorKind::kInvalid, "the device acknowledged a different write (00 0A 00 08)"},
      {"echo of 3 bytes", [] { return Echo("06 00 0A 00 07", "06 00 0A"); }, "",
       ErrorKind::kInvalid, "unexpected write response 06 00 0A"},
      {"echo of another function", [] { return Echo("06 00 0A 00 07", "05 00 0A 00 07"); }, "",
       ErrorKind::kInvalid, "unexpected write response 05 00 0A 00 07"},
      // A reply against its request: what a serial frame, without a transaction id, must match.
      {"reply to ten coils", [] { return Matches("01 00 00 00 0A", "01 02 FF 03"); }, ""},
      {"reply to two registers", [] { return Matches("03 00 0A 00 02", "03 04 00 01 AB CD"); }, ""},
      {"reply to eight inputs", [] { return Matches("02 00 00 00 08", "02 01 05"); }, ""},
      {"exception reply", [] { return Matches("04 00 00 00 01", "84 02"); }, ""},
      {"FC05 echo", [] { return Matches("05 00 01 FF 00", "05 00 01 FF 00"); }, ""},
      {"FC16 echo", [] { return Matches("10 00 0A 00 02 04 00 07 12 34", "10 00 0A 00 02"); }, ""},
      {"FC15 echo", [] { return Matches("0F 00 13 00 0A 02 CD 01", "0F 00 13 00 0A"); }, ""},
      {"unchecked function", [] { return Matches("2B 0E 01 00", "2B 0E 01 01 00 00 00"); }, ""},
      {"reply of another function", [] { return Matches("03 00 00 00 01", "04 02 00 01"); }, "",
       ErrorKind::kCrc, "response to FC03 has function code 04"},
      {"exception of another function", [] { return Matches("03 00 00 00 01", "84 02"); }, "",
       ErrorKind::kCrc, "response to FC03 has function code 84"},
      {"exception too long", [] { return Matches("03 00 00 00 01", "83 02 00"); }, "",
       ErrorKind::kCrc, "exception response to FC03 is 3 bytes long, 2 expected"},
      {"reply for more registers", [] { return Matches("03 00 00 00 01", "03 04 00 01 00 02"); },
       "", ErrorKind::kCrc, "response to FC03 of 1 items has byte count 4, 2 expected"},
      {"reply for fewer coils", [] { return Matches("01 00 00 00 09", "01 01 FF"); }, "",
       ErrorKind::kCrc, "response to FC01 of 9 items has byte count 1, 2 expected"},
      {"reply without byte count", [] { return Matches("04 00 00 00 01", "04"); }, "",
       ErrorKind::kCrc, "response to FC04 of 1 items has byte count 0, 2 expected"},
      {"reply longer than its count", [] { return Matches("03 00 00 00 01", "03 02 00 01 00"); },
       "", ErrorKind::kCrc, "response to FC03 is 5 bytes long, 4 expected"},
      {"FC06 echo of another value", [] { return Matches("06 00 0A 00 07", "06 00 0A 00 08"); }, "",
       ErrorKind::kCrc, "response to FC06 echoes 00 0A 00 08, 00 0A 00 07 expected"},
      {"FC05 echo of another coil", [] { return Matches("05 00 01 FF 00", "05 00 02 FF 00"); }, "",
       ErrorKind::kCrc, "response to FC05 echoes 00 02 FF 00, 00 01 FF 00 expected"},
      {"FC16 echo of another quantity",
       [] { return Matches("10 00 0A 00 02 04 00 07 12 34", "10 00 0A 00 01"); }, "",
       ErrorKind::kCrc, "response to FC16 echoes 00 0A 00 01, 00 0A 00 02 expected"},
      {"FC06 echo cut short", [] { return Matches("06 00 0A 00 07", "06 00 0A"); }, "",
       ErrorKind::kCrc, "response to FC06 is 3 bytes long, 5 expected"},
      {"empty reply", [] { return Matches("03 00 00 00 01", ""); }, "", ErrorKind::kCrc,
       "empty response to FC03"},
      // Read responses.
      {"ten coils", [] { return Words(ParseRead(1, 10, H("01 02 FF 03"))); },
       "0001 0001 0001 0001 0001 0001 0001 0001 0001 0001"},
      {"bits LSB first", [] { return Words(ParseRead(2, 4, H("02 01 05"))); },
       "0001 0000 0001 0000"},
      {"registers", [] { return Words(ParseRead(3, 2, H("03 04 00 01 AB CD"))); }, "0001 ABCD"},
      {"longer byte count is fine", [] { return Words(ParseRead(4, 1, H("04 04 00 01 00 02"))); },
       "0001"},
      {"register response short", [] { return Words(ParseRead(3, 2, H("03 02 00 01"))); }, "",
       ErrorKind::kInvalid, "register response shorter than requested"},
      {"bit response short", [] { return Words(ParseRead(1, 9, H("01 01 FF"))); }, "",
       ErrorKind::kInvalid, "bit response shorter than requested"},
      {"wrong function", [] { return Words(ParseRead(3, 1, H("04 02 00 01"))); }, "",
       ErrorKind::kInvalid, "unexpected function code 4 in response to FC03"},
      {"too short", [] { return Words(ParseRead(3, 1, H("03"))); }, "", ErrorKind::kInvalid,
       "response too short"},
      {"shorter than byte count", [] { return Words(ParseRead(3, 1, H("03 04 00 01"))); }, "",
       ErrorKind::kInvalid, "response shorter than its byte count"},
      // RTU and ASCII framing.
      {"RTU frame and CRC", [] { return Result<Bytes>(EncodeRTU(1, H("03 00 00 00 0A"))); },
       "01 03 00 00 00 0A C5 CD"},
      {"ASCII frame and LRC", [] { return Result<Bytes>(EncodeASCII(1, H("03 00 00 00 0A"))); },
       Show(S(":01030000000AF2\r\n"))},
      {"ASCII decodes", [] { return Ascii(":01030000000AF2\r\n"); }, "01 03 00 00 00 0A"},
      {"ASCII lower case", [] { return Ascii(":01030000000af2\r\n"); }, "01 03 00 00 00 0A"},
      {"ASCII only to the first CR LF", [] { return Ascii(":010300F2\r\n:zz\r\n"); }, "",
       ErrorKind::kCrc, "LRC error in response frame"},
      {"ASCII too short", [] { return Ascii(":01\r\n"); }, "", ErrorKind::kInvalid,
       "ASCII frame is too short"},
      {"ASCII wrong LRC", [] { return Ascii(":01030000000AF3\r\n"); }, "", ErrorKind::kCrc,
       "LRC error in response frame"},
      {"ASCII no colon", [] { return Ascii("01030000000AF2\r\n"); }, "", ErrorKind::kInvalid,
       "ASCII frame does not start with ':'"},
      {"ASCII two bytes", [] { return Ascii(":\r"); }, "", ErrorKind::kInvalid,
       "ASCII frame does not start with ':'"},
      {"ASCII no CR LF", [] { return Ascii(":01030000000AF2\n"); }, "", ErrorKind::kInvalid,
       "ASCII frame is not terminated by CR LF"},
      {"ASCII odd hex", [] { return Ascii(":0103F\r\n"); }, "", ErrorKind::kInvalid,
       "ASCII frame has an odd number of hex characters"},
      {"ASCII bad hex", [] { return Ascii(":01G3\r\n"); }, "", ErrorKind::kInvalid,
       "ASCII frame is not valid hex: invalid byte: U+0047 'G'"},
      // MBAP.
      {"MBAP frame", [] { return Result<Bytes>(EncodeMBAP(0x1234, 0x11, H("03 00 00 00 0A"))); },
       "12 34 00 00 00 06 11 03 00 00 00 0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.run();
    if (c.message.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(Show(*got), Show(H(c.want)));
    } else {
      ASSERT_FALSE(got) << Show(*got);
      EXPECT_EQ(got.error().kind, c.kind) << KindName(got.error().kind);
      EXPECT_EQ(got.error().msg, c.message);
      EXPECT_EQ(got.error().exception, 0);
    }
  }
}

TEST(Frames, CrcCheck) {
  EXPECT_EQ(Crc16(H("01 03 00 00 00 0A")), 0xCDC5);
  EXPECT_TRUE(CheckCRC(H("01 03 00 00 00 0A C5 CD")));
  EXPECT_FALSE(CheckCRC(H("01 03 00 00 00 0A CD C5")));  // byte order matters
  EXPECT_FALSE(CheckCRC(H("01 03 00 00 00 0B C5 CD")));
  EXPECT_FALSE(CheckCRC(H("01 83 02")));  // shorter than 4 bytes
  EXPECT_EQ(Lrc(H("01 03 00 00 00 0A")), 0xF2);
}

TEST(Frames, MbapHeaderValidity) {
  struct {
    const char* header;
    bool valid;
  } cases[] = {
      {"00 01 00 00 00 02 01", true},   // unit and one PDU byte
      {"00 01 00 00 00 FE 01", true},   // 254
      {"00 01 00 00 00 01 01", false},  // length 1
      {"00 01 00 00 00 FF 01", false},  // length 255
      {"00 01 00 01 00 06 01", false},  // protocol id 1
      {"00 01 00 00 00 06", false},     // cut short
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseMBAPHeader(H(c.header)).has_value(), c.valid) << c.header;
  }
  auto h = ParseMBAPHeader(H("AB CD 00 00 00 06 11"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->transaction, 0xABCD);
  EXPECT_EQ(h->unit, 0x11);
  EXPECT_EQ(h->PduSize(), 5u);
}

TEST(Frames, ExceptionNames) {
  const std::pair<int, const char*> cases[] = {
      {0x01, "01 Illegal Function"},
      {0x02, "02 Illegal Data Address"},
      {0x03, "03 Illegal Data Value"},
      {0x04, "04 Slave Device Failure"},
      {0x05, "05 Acknowledge"},
      {0x06, "06 Slave Device Busy"},
      {0x08, "08 Memory Parity Error"},
      {0x0A, "0A Gateway Path Unavailable"},
      {0x0B, "0B Gateway Target Failed to Respond"},
      {0x07, "07 Unknown Exception"},
      {0xFF, "FF Unknown Exception"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(ExceptionName(static_cast<std::uint8_t>(code)), name);
  }
}

TEST(Frames, SpacesAndLimits) {
  EXPECT_EQ(FunctionFor("coil"), 1);
  EXPECT_EQ(FunctionFor("discrete"), 2);
  EXPECT_EQ(FunctionFor("holding"), 3);
  EXPECT_EQ(FunctionFor("input"), 4);
  EXPECT_FALSE(FunctionFor("Holding"));
  EXPECT_EQ(ReadLimit(1), 2000);
  EXPECT_EQ(ReadLimit(2), 2000);
  EXPECT_EQ(ReadLimit(3), 125);
  EXPECT_EQ(ReadLimit(16), 125);
}

TEST(Frames, DeviceIdentification) {
  // 2B 0E, code 01, conformity 01, more 00, next 00, objects, then id/len/text.
  auto id = ParseDeviceID(H("2B 0E 01 01 00 00 03 00 04 41 43 4D 45 01 02 58 31 02 02 76 31"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "ACME");
  EXPECT_EQ(id->productCode, "X1");
  EXPECT_EQ(id->revision, "v1");
  EXPECT_EQ(base::WriteJson(ToJson(*id)),
            R"({"vendor":"ACME","productCode":"X1","revision":"v1"})");

  // The second object runs past the end: only the vendor survives; non-printable bytes vanish.
  id = ParseDeviceID(H("2B 0E 01 01 00 00 02 00 05 41 07 42 0A 43 01 09 58"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->vendor, "ABC");
  EXPECT_EQ(id->productCode, "");
  EXPECT_EQ(base::WriteJson(ToJson(*id)), R"({"vendor":"ABC"})");

  EXPECT_FALSE(ParseDeviceID(H("2B 0E 01 01 00 00 00")));           // zero objects
  EXPECT_FALSE(ParseDeviceID(H("2B 0E 01 01 00 00")));              // too short
  EXPECT_FALSE(ParseDeviceID(H("2B 0D 01 01 00 00 01 00 01 41")));  // another MEI type
}

TEST(Frames, SilentInterval) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(SilentInterval(9600, 8, 1, "none"), nanoseconds(3'645'833));
  EXPECT_EQ(SilentInterval(9600, 8, 1, "even"), nanoseconds(4'010'416));
  EXPECT_EQ(SilentInterval(4800, 8, 1, "N"), nanoseconds(7'291'666));
  EXPECT_EQ(SilentInterval(0, 0, 0, "n"), nanoseconds(3'645'833));  // 9600 8N1 by default
  EXPECT_EQ(SilentInterval(19200, 8, 1, "none"), nanoseconds(1'822'916));
  // Above 19200 baud the standard fixes it at 1.75 ms.
  EXPECT_EQ(SilentInterval(115200, 8, 1, "odd"), nanoseconds(1'750'000));
}

TEST(Frames, RtuResponseCompletion) {
  // The wire bytes are noise + the response frame + what follows it, fed in chunks of the given
  // sizes; the frame is complete after the last chunk and not before.
  struct Case {
    std::string name;
    std::uint8_t function;  // of the request
    std::string noise, pdu, after;
    std::vector<std::size_t> chunks;
    bool needsQuiet = false;
  };
  const Case cases[] = {
      {"register read, byte by byte", 3, "", "03 02 00 2A", "", {1, 1, 1, 1, 1, 1, 1}},
      {"leading noise is dropped", 3, "FF 00", "03 02 00 2A", "", {9}},
      {"exception after 5 bytes whatever the request", 16, "", "90 02", "", {3, 2}},
      {"exception to a read", 3, "", "83 02", "", {2, 3}},
      {"write echo is 8 bytes", 6, "", "06 00 0A 00 07", "", {7, 1}},
      {"FC16 answer is 8 bytes", 16, "", "10 00 0A 00 02", "", {4, 4}},
      {"bytes after the frame stay", 3, "", "03 02 00 2A", "01", {8}},
      {"unknown length waits for silence", 43, "", "2B 0E 01", "", {6}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes wire = H(c.noise);
    Bytes frame = EncodeRTU(1, H(c.pdu));
    wire.insert(wire.end(), frame.begin(), frame.end());
    Bytes after = H(c.after);
    wire.insert(wire.end(), after.begin(), after.end());
    Bytes buf;
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      buf.insert(buf.end(), wire.begin() + at, wire.begin() + at + c.chunks[i]);
      at += c.chunks[i];
      const bool last = i + 1 == c.chunks.size();
      if (c.needsQuiet) {
        auto r = TakeRTUResponse(buf, 1, c.function, false);
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_FALSE(*r);
      }
      auto r = TakeRTUResponse(buf, 1, c.function, c.needsQuiet);
      ASSERT_TRUE(r) << r.error().msg;
      if (!last) {
        EXPECT_FALSE(*r) << "complete after " << at << " bytes";
        continue;
      }
      ASSERT_TRUE(*r);
      EXPECT_EQ(Show((*r)->pdu), Show(H(c.pdu)));
      EXPECT_EQ(Show((*r)->raw), Show(frame));
    }
    EXPECT_EQ(Show(buf), Show(after));
  }
  // A bad CRC fails at once, without waiting for more bytes.
  Bytes buf = H("01 03 02 00 2A 38 44");
  auto r = TakeRTUResponse(buf, 1, 3, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kCrc);
  EXPECT_EQ(r.error().msg, "CRC error in response frame");
}

TEST(Frames, AsciiResponseSearch) {
  // Noise, a frame from unit 2 (dropped), then ours.
  Bytes buf = S("xx:0203000000");
  auto r = TakeASCIIResponse(buf, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  auto more = S("0AF1\r\n:01030200");
  buf.insert(buf.end(), more.begin(), more.end());
  r = TakeASCIIResponse(buf, 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  more = S("2AD0\r\n");
  buf.insert(buf.end(), more.begin(), more.end());
  r = TakeASCIIResponse(buf, 1);
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_TRUE(*r);
  EXPECT_EQ(Show((*r)->pdu), "03 02 00 2A");
  EXPECT_EQ(Show((*r)->raw), Show(S(":010302002AD0\r\n")));
  EXPECT_TRUE(buf.empty());

  buf = S(":01030200\r\n");
  r = TakeASCIIResponse(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kCrc);
  // Garbled on the line: a bad frame as well, so that it is tried again.
  buf = S(":01G3\r\n");
  r = TakeASCIIResponse(buf, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::kCrc);
  EXPECT_EQ(r.error().msg, "ASCII frame is not valid hex: invalid byte: U+0047 'G'");
}

TEST(Frames, LinkKeysAndLabels) {
  LinkConfig tcp{.protocol = "modbus-tcp", .host = "PLC-1.Example", .port = 502};
  EXPECT_EQ(tcp.Key(), "tcp:plc-1.example:502");
  EXPECT_EQ(tcp.Label(), "PLC-1.Example:502");
  LinkConfig other{.protocol = "", .host = "plc-1.example", .port = 502};
  EXPECT_EQ(other.Key(), tcp.Key());  // empty protocol is TCP

  LinkConfig rtu{.protocol = "modbus-rtu", .serialPort = "COM3", .baud = 9600};
  EXPECT_EQ(rtu.Key(), "serial:COM3:modbus-rtu");
  EXPECT_EQ(rtu.Label(), "COM3 9600/N/8/1");
  EXPECT_EQ(rtu.SerialSettings(), "9600/none/8/1");
  LinkConfig ascii{.protocol = "modbus-ascii",
                   .serialPort = "/dev/ttyUSB0",
                   .baud = 19200,
                   .dataBits = 7,
                   .stopBits = 2,
                   .parity = "Even"};
  EXPECT_EQ(ascii.Key(), "serial:/dev/ttyUSB0:modbus-ascii");
  EXPECT_EQ(ascii.Label(), "/dev/ttyUSB0 19200/E/7/2");
  EXPECT_EQ(ascii.SerialSettings(), "19200/even/7/2");
  EXPECT_EQ(
      base::WriteJson(ToJson(ascii)),
      R"({"protocol":"modbus-ascii","serialPort":"/dev/ttyUSB0","baud":19200,"dataBits":7,"stopBits":2,"parity":"Even"})");
  EXPECT_EQ(base::WriteJson(ToJson(tcp)),
            R"({"protocol":"modbus-tcp","host":"PLC-1.Example","port":502})");
}

TEST(Frames, IpToInt) {
  EXPECT_EQ(IPToInt("10.0.0.1"), 0x0A000001u);
  EXPECT_EQ(IPToInt("::ffff:192.168.1.2"), 0xC0A80102u);
  EXPECT_FALSE(IPToInt("::1"));
  EXPECT_FALSE(IPToInt("10.0.0"));
  EXPECT_FALSE(IPToInt("plc"));
}

TEST(Errors, ClassifyNetworkErrors) {
  using base::Error;
  struct Case {
    std::string name;
    Error in;
    ErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"refused", platform::SocketError("dial tcp 127.0.0.1:1", ECONNREFUSED), ErrorKind::kRefused,
       "connection refused: nothing is listening on that port"},
      {"host unreachable", platform::SocketError("dial", EHOSTUNREACH), ErrorKind::kUnreachable,
       "host unreachable"},
      {"network unreachable", platform::SocketError("dial", ENETUNREACH), ErrorKind::kUnreachable,
       "host unreachable"},
      {"host down", platform::SocketError("dial", EHOSTDOWN), ErrorKind::kUnreachable,
       "host unreachable"},
      {"i/o timeout", Error("read tcp x: i/o timeout", &base::kTimeout), ErrorKind::kTimeout,
       "connection timed out"},
      {"deadline", Error("context deadline exceeded", &base::kDeadlineExceeded),
       ErrorKind::kTimeout, "connection timed out"},
      {"reset", platform::SocketError("read", ECONNRESET), ErrorKind::kClosed,
       "connection closed by the device"},
      {"broken pipe", platform::SocketError("write", EPIPE), ErrorKind::kClosed,
       "connection closed by the device"},
      {"end of stream", Error("read tcp x: EOF", &platform::kConnectionClosed), ErrorKind::kClosed,
       "connection closed by the device"},
      {"name", Error("lookup plc: Name or service not known", &platform::kNameNotResolved),
       ErrorKind::kUnreachable, "host name could not be resolved"},
      {"refused in text", Error("proxy: request refused"), ErrorKind::kRefused,
       "connection refused: nothing is listening on that port"},
      {"anything else", Error("disk on fire"), ErrorKind::kUnknown, "disk on fire"},
      {"a modbus error stays", base::Wrapf(ToError({ErrorKind::kCrc, 0, "CRC error"}), "read"),
       ErrorKind::kCrc, "CRC error"},
  };
  for (const auto& c : cases) {
    modbus::Error got = Classify(c.in);
    EXPECT_EQ(got.kind, c.kind) << c.name;
    EXPECT_EQ(got.msg, c.message) << c.name;
  }
}

TEST(Errors, SurviveWrapping) {
  Error exc{ErrorKind::kException, 2, "modbus exception 02 Illegal Data Address"};
  base::Error wrapped = base::Wrapf(ToError(exc), "device {}", "pump");
  EXPECT_EQ(wrapped.Message(), "device pump: modbus exception 02 Illegal Data Address");
  Error back = FromError(wrapped);
  EXPECT_EQ(back.kind, ErrorKind::kException);
  EXPECT_EQ(back.exception, 2);
  EXPECT_EQ(back.msg, exc.msg);

  base::Error timeout = ToError({ErrorKind::kTimeout, 0, "no response within 1000 ms"});
  EXPECT_TRUE(base::IsTimeout(timeout));
  EXPECT_EQ(timeout.Message(), "no response within 1000 ms");
  EXPECT_TRUE(base::IsLostConnection(ToError({ErrorKind::kRefused, 0, "x"})));
  EXPECT_FALSE(base::IsLostConnection(ToError({ErrorKind::kCrc, 0, "x"})));

  Error plain = FromError(base::Error("something"));
  EXPECT_EQ(plain.kind, ErrorKind::kUnknown);
  EXPECT_EQ(plain.msg, "something");
  EXPECT_EQ(KindName(ErrorKind::kUnreachable), "unreachable");
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
