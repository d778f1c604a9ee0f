#include "protocols/bacnet/frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "protocols/bacnet/test_datagrams.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

using tarveloquin::testing::BytesFromHex;

std::string FramesHex(ByteView b) { return base::HexSpaced(b); }

TEST(BacnetDatagrams, GoldenTable) {
  for (const GoldenDatagram& d : GoldenDatagrams()) {
    SCOPED_TRACE(d.name);
    const Bytes datagram = BytesFromHex(d.hex);
    auto apdu = UnwrapBVLC(datagram);
    if (!d.unwrap.empty()) {
      ASSERT_FALSE(apdu);
      EXPECT_EQ(apdu.error().Message(), d.unwrap);
      continue;
    }
    ASSERT_TRUE(apdu) << apdu.error().Message();
    EXPECT_EQ(FramesHex(*apdu), d.apduHex);
    if (apdu->empty()) continue;
    const APDU parsed = ParseAPDU(*apdu);
    EXPECT_EQ(parsed.pduType, d.pduType);
    EXPECT_EQ(parsed.invokeId, d.invokeId);
    EXPECT_EQ(parsed.service, d.service);
    EXPECT_EQ(FramesHex(parsed.data), d.dataHex);
    EXPECT_EQ(parsed.error ? parsed.error->Message() : "", d.apduError);
  }
}

// The well-formed datagrams, as a device and a client exchange them, are BACnet to tshark too.
TEST(BacnetDatagrams, TsharkDecodesTheWellFormed) {
  tarveloquin::testing::TempDir dir;
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const GoldenDatagram& d : GoldenDatagrams()) {
    if (d.wellFormed)
      frames.push_back({BytesFromHex(d.hex), d.name.find("request") != d.name.npos});
  }
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, kDefaultPort, dir.Path(), {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  if (decoded.text.find("BACnet Virtual Link Control") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no BACnet dissector";
  }
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"Function: Original-Unicast-NPDU (0x0a)", "Function: Forwarded-NPDU (0x04)",
        "Function: BVLC-Result (0x00)", "Function: Original-Broadcast-NPDU (0x0b)",
        "Destination Network Address: 5", "Source Network Address: 7",
        "Service Choice: readProperty (12)", "Service Choice: i-Am (0)",
        "Service Choice: who-Is (8)", "present-value", "72.5", "unknown-object",
        "unrecognized-service", "segmentation-not-supported"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
  EXPECT_EQ(frames.size(), 14u);
  // The check itself sees a fault: a ComplexACK cut inside its object identifier is noted.
  tarveloquin::testing::TempDir cutDir;
  auto cut = tarveloquin::testing::DecodeWithTshark(
      {{BytesFromHex("81 0A 00 0C 01 00 30 01 0C 0C 00 00"), false}}, kDefaultPort, cutDir.Path(),
      {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  EXPECT_NE(cut.expert.find("Malformed"), std::string::npos) << cut.text;
  // A device's reply travels from the BACnet port to the client's.
  EXPECT_NE(cut.text.find("Src Port: 47808, Dst Port: 40000"), std::string::npos) << cut.text;
}

TEST(BacnetDatagrams, UnwrapRefusals) {
  struct Case {
    const char* hex;
    const char* error;
  };
  const Case cases[] = {
      {"", "bacnet: datagram shorter than a BVLC header"},
      {"81 0A 00", "bacnet: datagram shorter than a BVLC header"},
      {"82 0A 00 06 01 00", "bacnet: not a BACnet/IP datagram (type 0x82)"},
      {"81 0A 00 00", "bacnet: BVLC length 0 is shorter than its header"},
      {"81 05 00 06 01 00", "bacnet: unsupported BVLC function 0x05"},
      {"81 04 00 09 C0 A8 01 0A BA", "bacnet: truncated forwarded NPDU"},
      {"81 0A 00 04", "bacnet: truncated NPDU"},
      {"81 0A 00 06 02 00", "bacnet: unexpected NPDU version 2"},
  };
  for (const Case& c : cases) {
    auto apdu = UnwrapBVLC(BytesFromHex(c.hex));
    ASSERT_FALSE(apdu) << c.hex;
    EXPECT_EQ(apdu.error().Message(), c.error) << c.hex;
  }
  // A result with no code, and a forwarded NPDU with nothing behind its NPDU, unwrap to nothing.
  for (const char* hex : {"81 00 00 04", "81 00 00 05 00", "81 04 00 0C C0 A8 01 0A BA C0 01 00"}) {
    const Bytes wire = BytesFromHex(hex);
    auto apdu = UnwrapBVLC(wire);
    ASSERT_TRUE(apdu) << hex;
    EXPECT_TRUE(apdu->empty()) << hex;
  }
}

TEST(BacnetNpdu, SkipTable) {
  struct Case {
    const char* name;
    const char* hex;
    const char* apdu;   // the APDU behind it
    const char* error;  // else its refusal
  };
  const Case cases[] = {
      {"plain", "01 04 30 01", "30 01", ""},
      {"nothing behind", "01 00", "", ""},
      {"priority and reply bits ignored", "01 07 10 08", "10 08", ""},
      {"destination only", "01 20 00 05 01 09 FF 10 08", "10 08", ""},
      {"broadcast destination (DLEN 0)", "01 20 FF FF 00 FF 10 08", "10 08", ""},
      {"source only", "01 08 00 07 02 0A 0B 20 05 0F", "20 05 0F", ""},
      {"one octet", "01", "", "bacnet: truncated NPDU"},
      {"destination short", "01 20 00 05", "", "bacnet: truncated NPDU destination"},
      {"destination address past the end", "01 20 00 05 06 0A 00", "",
       "bacnet: NPDU header ran past the datagram"},
      {"no hop count", "01 20 00 05 01 09", "", "bacnet: NPDU header ran past the datagram"},
      {"source short", "01 08 00 07", "", "bacnet: truncated NPDU source"},
      {"source after a destination past the end", "01 28 00 05 09 0A", "",
       "bacnet: truncated NPDU source"},
      {"source address past the end", "01 08 00 07 03 0A", "",
       "bacnet: NPDU header ran past the datagram"},
      {"network-layer message", "01 80 01 00 05", "",
       "bacnet: received a network-layer message, not an APDU"},
      {"network-layer message with a destination past the end", "01 A0 00 05 09", "",
       "bacnet: received a network-layer message, not an APDU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = BytesFromHex(c.hex);
    auto apdu = SkipNPDU(wire);
    if (*c.error != 0) {
      ASSERT_FALSE(apdu);
      EXPECT_EQ(apdu.error().Message(), c.error);
    } else {
      ASSERT_TRUE(apdu) << apdu.error().Message();
      EXPECT_EQ(FramesHex(*apdu), c.apdu);
    }
  }
}

TEST(BacnetMac, ParseTable) {
  struct Case {
    const char* text;
    const char* octets;
  };
  const Case cases[] = {
      {"0A:00:00:05:BA:C0", "0A 00 00 05 BA C0"},
      {"0a-0-0-5-ba-c0", "0A 00 00 05 BA C0"},
      {"10.0.0.5", "10 00 00 05"},
      {"abc", "BC"},
      {"::1:: 2", "01 02"},
      {"7", "07"},
      {"", ""},
      {"::-", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FramesHex(ParseMAC(c.text)), c.octets) << c.text;
}

// APDU forms the datagram table does not hold: the short ones and the types never accepted.
TEST(BacnetApdu, HeaderTable) {
  struct Case {
    const char* hex;
    std::uint8_t pduType;
    std::uint8_t invokeId;
    std::uint8_t service;
    const char* data;
    const char* error;
  };
  const Case cases[] = {
      {"10", 0, 0, 0, "", "bacnet: APDU too short"},
      {"10 00", 1, 0, 0, "", ""},
      {"20 05", 2, 0, 0, "", "bacnet: truncated SimpleACK"},
      {"20 05 0F 99", 2, 5, 15, "", ""},
      {"30 05", 3, 0, 0, "", "bacnet: truncated ComplexACK"},
      {"30 05 0C", 3, 5, 12, "", ""},
      {"50 05 0C", 5, 0, 0, "", "bacnet: truncated Error-PDU"},
      {"60 05", 6, 0, 0, "", "bacnet: truncated Reject-PDU"},
      {"70 05", 7, 0, 0, "", "bacnet: truncated Abort-PDU"},
      {"70 05 0B", 7, 5, 0, "", "bacnet: device aborted the request: apdu-too-long"},
      {"70 05 FF", 7, 5, 0, "", "bacnet: device aborted the request: reason-255"},
      {"00 05 01 0C", 0, 0, 0, "", "bacnet: unexpected PDU type 0"},
      {"40 05 00 01", 4, 0, 0, "", "bacnet: unexpected PDU type 4"},
      {"F0 05 00", 15, 0, 0, "", "bacnet: unexpected PDU type 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes wire = BytesFromHex(c.hex);
    const APDU apdu = ParseAPDU(wire);
    EXPECT_EQ(apdu.pduType, c.pduType);
    EXPECT_EQ(apdu.invokeId, c.invokeId);
    EXPECT_EQ(apdu.service, c.service);
    EXPECT_EQ(FramesHex(apdu.data), c.data);
    EXPECT_EQ(apdu.error ? apdu.error->Message() : "", c.error);
    EXPECT_FALSE(apdu.deviceError);
  }
}

TEST(BacnetApdu, ErrorPdu) {
  const APDU apdu = ParseAPDU(BytesFromHex("50 09 0C 91 01 91 1F"));
  ASSERT_TRUE(apdu.error);
  EXPECT_TRUE(base::Is(*apdu.error, kDeviceError));
  ASSERT_TRUE(apdu.deviceError);
  EXPECT_EQ(*apdu.deviceError, (APIError{1, 31}));
  EXPECT_EQ(apdu.invokeId, 9);

  struct Case {
    const char* hex;
    const char* error;
    std::uint32_t errorClass, code;
  };
  const Case cases[] = {
      // Tags are not examined: an unsigned class reads as its number, a real as 0.
      {"21 02 91 20", "bacnet: device returned error property/unknown-property", 2, 32},
      {"44 3F 80 00 00 91 1F", "bacnet: device returned error device/unknown-object", 0, 31},
      {"91",
       "bacnet: device returned an error whose class could not be parsed: bacnet: "
       "enumerated declares 1 bytes, 0 available",
       0, 0},
      {"91 01",
       "bacnet: device returned an error whose code could not be parsed: bacnet: "
       "truncated tag",
       0, 0},
      {"91 01 19 1F",
       "bacnet: device returned an error whose code could not be parsed: bacnet: "
       "expected an application tag, got context tag 1",
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    auto parsed = ParseErrorPDU(BytesFromHex(c.hex));
    if (parsed) {
      EXPECT_EQ(parsed->Message(), c.error);
      EXPECT_EQ(*parsed, (APIError{c.errorClass, c.code}));
    } else {
      EXPECT_EQ(parsed.error().Message(), c.error);
      ASSERT_NE(parsed.error().Cause(), nullptr);  // the decoder's error stays attached
    }
  }
  // An Error-PDU whose class does not parse is still matched to its request.
  const APDU broken = ParseAPDU(BytesFromHex("50 07 0C 91"));
  EXPECT_EQ(broken.pduType, 5);
  EXPECT_EQ(broken.invokeId, 7);
  ASSERT_TRUE(broken.error);
  EXPECT_FALSE(base::Is(*broken.error, kDeviceError));
  EXPECT_FALSE(broken.deviceError);
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnet
