// Record reads: the request bytes, the response and record parsers, the tag addresses and the
// words a tag takes from the data.
#include "protocols/profinet/rpc.hpp"

#include <gtest/gtest.h>

#include "protocols/profinet/driver.hpp"
#include "protocols/profinet/test_station.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"
#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using tarveloquin::testing::BytesFromHex;

const Uuid kActivity = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes FirstRead() {
  Bytes d =
      RpcHeader(0, ObjectUuid(0x002A, 0x0101, 1), kActivity, 1, kOpReadImplicit, kReadRequestSize);
  const Bytes body = ReadImplicitRequest(1, 0, 1, 1, kIndexInputs, kRecordLength);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

TEST(ProfinetRpc, RequestBytes) {
  const Uuid object = ObjectUuid(0x002A, 0x0101, 1);
  EXPECT_EQ(Bytes(object.begin(), object.end()),
            BytesFromHex("0000A0DE 976C D111 8271 0001 0101 002A"));
  const Bytes d = FirstRead();
  ASSERT_EQ(d.size(), 164u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 80),
            BytesFromHex("04 00 20 00 100000 00"
                         "0000a0de976cd111827100010101002a"
                         "0100a0de976cd111827100a02442df7d"
                         "0102030405060708090a0b0c0d0e0f10"
                         "00000000 01000000 01000000 0500 ffff ffff 5400 0000 00 00"));
  EXPECT_EQ(Bytes(d.begin() + 80, d.end()),
            BytesFromHex("40100000 40000000 40100000 00000000 40000000"
                         "0009 003c 01 00 0001 00000000000000000000000000000000"
                         "00000000 0001 0001 0000 8028 00001000"
                         "000000000000000000000000000000000000000000000000"));
  // The second read numbers both places 2.
  const Bytes second = RpcHeader(0, object, kActivity, 2, kOpReadImplicit, kReadRequestSize);
  EXPECT_EQ(second[64], 2);
  EXPECT_EQ(ReadImplicitRequest(2, 0, 1, 1, kIndexInputs, kRecordLength)[27], 2);
}

TEST(ProfinetRpc, TsharkReadsTheRequestAsReadImplicit) {
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {{FirstRead(), true}}, 34964, dir.Path(), {tarveloquin::testing::TsharkTransport::kUdp, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("PROFINET IO") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no PN-IO dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  EXPECT_NE(decoded.text.find("Read Implicit"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("0x8028"), std::string::npos) << decoded.text;
}

TEST(ProfinetRpc, ResponseParser) {
  const Bytes ok = BytesFromHex("00000000");
  const Bytes rec = BytesFromHex("0015 000a 0100 01 80 01 80 0002 1234");
  struct Case {
    const char* name;
    Bytes datagram;
    std::string want;  // the error; empty: the record
    Bytes record;
  };
  Bytes wrongVersion = ReadImplicitReply(2, 0x10, 1, ok, 12, rec);
  wrongVersion[0] = 5;
  Bytes noHeader = ReadImplicitReply(2, 0x10, 1, ok, 12, rec);
  noHeader[100] = 0;
  const Case cases[] = {
      {"the record", ReadImplicitReply(2, 0x10, 1, ok, 14, rec), "", rec},
      {"a short datagram", Bytes(99, 4), "profinet: short RPC response", {}},
      {"RPC version 5", wrongVersion, "profinet: RPC version 5", {}},
      {"another sequence",
       ReadImplicitReply(2, 0x10, 2, ok, 12, rec),
       "profinet: RPC response for another request",
       {}},
      {"fault",
       ReadImplicitReply(3, 0x10, 1, ok, 12, rec),
       "profinet: the device rejected the RPC (packet type 3)",
       {}},
      {"reject",
       ReadImplicitReply(6, 0x10, 1, ok, 12, rec),
       "profinet: the device rejected the RPC (packet type 6)",
       {}},
      {"a request",
       ReadImplicitReply(0, 0x10, 1, ok, 12, rec),
       "profinet: unexpected RPC packet type 0",
       {}},
      {"status little-endian",
       ReadImplicitReply(2, 0x10, 1, BytesFromHex("00B080DE"), 0, {}),
       "profinet: the device refused the record access: invalid index (PNIOStatus 0xDE80B000)",
       {}},
      {"status big-endian",
       ReadImplicitReply(2, 0x00, 1, BytesFromHex("DE80B000"), 0, {}),
       "profinet: the device refused the record access: invalid index (PNIOStatus 0xDE80B000)",
       {}},
      {"a code without text",
       ReadImplicitReply(2, 0x00, 1, BytesFromHex("DE80BB00"), 0, {}),
       "profinet: the device refused the record access (PNIOStatus 0xDE80BB00)",
       {}},
      {"no read response header", noHeader, "profinet: no IODReadResHeader in the response", {}},
      {"a record length past the datagram", ReadImplicitReply(2, 0x10, 1, ok, 500, rec), "", rec},
      {"a record length short of the record", ReadImplicitReply(2, 0x10, 1, ok, 4, rec), "",
       Bytes(rec.begin(), rec.begin() + 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseReadImplicitResponse(c.datagram, 1);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.record);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  auto refused =
      ParseReadImplicitResponse(ReadImplicitReply(2, 0, 1, BytesFromHex("DE80B000"), 0, {}), 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kPNIOError));
}

// An output data record as a device sends it: the substitute-active flag, LengthIOCS 1,
// LengthIOPS 1, LengthData 2, IOCS 0x20, the data 56 78, IOPS 0x80, then the substitute value
// block (mode 0, IOCS 0x80, substitute data 00 00, IOPS 0x80).
constexpr const char* kOutputRecord =
    "0016 0018 0100 0000 01 01 0002 20 5678 80 0014 0008 0100 0000 80 0000 80";

// A read implicit response carrying `record`, answering FirstRead-style request `request`.
Bytes ReadResponse(const Bytes& request, std::uint16_t index, const Bytes& record) {
  Bytes body;
  const std::uint32_t args = 64 + static_cast<std::uint32_t>(record.size());
  for (std::uint32_t v : {0u, args, args, 0u, args}) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes header = BytesFromHex(
      "8009 003c 0100 0001 00000000000000000000000000000000 00000000 "
      "0001 0001 0000");
  header.push_back(static_cast<std::uint8_t>(index >> 8));
  header.push_back(static_cast<std::uint8_t>(index));
  for (int i = 3; i >= 0; --i)
    header.push_back(static_cast<std::uint8_t>(record.size() >> (8 * i)));
  header.resize(64, 0);  // AdditionalValue1, AdditionalValue2 and padding
  body.insert(body.end(), header.begin(), header.end());
  body.insert(body.end(), record.begin(), record.end());
  Uuid object{}, activity{};
  std::copy(request.begin() + 8, request.begin() + 24, object.begin());
  std::copy(request.begin() + 40, request.begin() + 56, activity.begin());
  Bytes d =
      RpcHeader(2, object, activity, 1, kOpReadImplicit, static_cast<std::uint16_t>(body.size()));
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

// The output record fixture is the form tshark's PN-IO dissector reads: no expert note, and
// every field where it decodes it.
TEST(ProfinetRpc, TsharkReadsTheOutputRecord) {
  Bytes request =
      RpcHeader(0, ObjectUuid(0x002A, 0x0101, 1), kActivity, 1, kOpReadImplicit, kReadRequestSize);
  const Bytes body = ReadImplicitRequest(1, 0, 1, 1, kIndexOutputs, kRecordLength);
  request.insert(request.end(), body.begin(), body.end());
  const Bytes record = BytesFromHex(kOutputRecord);
  const Bytes response = ReadResponse(request, kIndexOutputs, record);
  ASSERT_EQ(ParseReadImplicitResponse(response, 1).value_or(Bytes{}), record);

  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {{request, true}, {response, false}}, 34964, dir.Path(),
      {tarveloquin::testing::TsharkTransport::kUdp, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("PROFINET IO") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no PN-IO dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  for (const char* field : {"RecordOutputDataObjectElement", "LengthData: 2", "IOCS: 0x20",
                            "IOPS: 0x80 (good)", "SubstituteValue"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
  auto io = DecodeIOData(record, true);
  ASSERT_TRUE(io) << io.error().Message();
  EXPECT_EQ(io->hex, "5678");
  EXPECT_EQ(io->iocs, 0x20);
  EXPECT_EQ(io->iops, 0x80);
}

TEST(ProfinetRpc, RecordDecoders) {
  // I&M0 of a device, the body 54 bytes.
  const Bytes im0 = BytesFromHex(
      "002000380100002a36455337203135352d36415530312020202020205320432d58345534323133303230"
      "32000003560401000000000000050101001e");
  auto m0 = DecodeIM0(im0);
  ASSERT_TRUE(m0) << m0.error().Message();
  EXPECT_EQ(m0->vendorId, 0x002A);
  EXPECT_EQ(m0->orderId, "6ES7 155-6AU01");
  EXPECT_EQ(m0->hardwareRevision, 3);
  EXPECT_EQ(m0->softwareRevision, "V4.1.0");
  EXPECT_EQ(m0->profileType, 5);
  EXPECT_EQ(m0->imVersion, "1.1");
  EXPECT_EQ(m0->imSupported, 0x1E);

  struct Case {
    const char* name;
    std::string hex;
    bool outputs;
    std::string want;  // the error, or the state and hex
  };
  const Case cases[] = {
      {"good inputs", "0015 000a 0100 01 80 01 80 0002 1234", false, "good 1234 80"},
      {"bad by device", "0015 000a 0100 01 80 01 40 0002 1234", false, "bad by device 1234 40"},
      {"bad by controller", "0015 000a 0100 01 80 01 60 0002 1234", false,
       "bad by controller 1234 60"},
      // Outputs: flag, LengthIOCS, LengthIOPS, LengthData, IOCS, data, IOPS, substitute block.
      {"outputs", kOutputRecord, true, "good 5678 80"},
      {"outputs bad by controller", "0016 000c 0100 0000 01 01 0002 80 5678 60", true,
       "bad by controller 5678 60"},
      {"outputs with wider status fields", "0016 000e 0100 0000 02 02 0002 80 00 5678 40 00", true,
       "bad by device 5678 40"},
      {"output data past the record", "0016 000c 0100 0000 01 01 0009 80 5678 80", true,
       "profinet: the output data record says more than its 16 bytes hold"},
      {"output IOPS past the record", "0016 000b 0100 0000 01 01 0002 80 5678", true,
       "profinet: the output data record says more than its 15 bytes hold"},
      {"no output IOCS", "0016 000c 0100 0000 00 01 0002 80 5678 80", true,
       "profinet: the output data record says more than its 16 bytes hold"},
      {"no output IOPS", "0016 000c 0100 0000 01 00 0002 80 5678 80", true,
       "profinet: the output data record says more than its 16 bytes hold"},
      {"output lengths cut short", "0016 0007 0100 0000 01 01 00", true,
       "profinet: short output data record"},
      {"data past the record", "0015 000a 0100 01 80 01 80 0009 1234", false,
       "profinet: the input data record says more than its 14 bytes hold"},
      {"IOPS past the record", "0015 0006 0100 01 80 09 80", false,
       "profinet: short IO data record"},
      {"IOCS length past the record", "0015 0008 0100 09 80 01 80 00 00", false,
       "profinet: the input data record says more than its 12 bytes hold"},
      {"a block length under 2", "0015 0001 0100 01 80 01 80 0002 1234", false,
       "profinet: the 0x0015 record says more than its 14 bytes hold"},
      {"a short output record", "0016 0003 0100 00", true, "profinet: short output data record"},
      {"a wrong block", kOutputRecord, false,
       "profinet: record block type 0x0016, expected 0x0015"},
      {"no block header", "0015 00", false, "profinet: record shorter than a block header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = DecodeIOData(BytesFromHex(c.hex), c.outputs);
    if (!io) {
      EXPECT_EQ(io.error().Message(), c.want);
      continue;
    }
    EXPECT_EQ(fmt::format("{} {} {:02x}", io->state, io->hex, io->iops), c.want);
    EXPECT_EQ(io->good, io->state == "good");
  }

  // Two APIs announced, the bytes of one.
  auto subs = DecodeRealIdentification(
      BytesFromHex("0013 001e 0100 0002 00000000 0001 0001 00000010 0002 0001 00000101 8000 "
                   "00000102"));
  ASSERT_TRUE(subs) << subs.error().Message();
  ASSERT_EQ(subs->size(), 2u);
  EXPECT_EQ((*subs)[1].slot, 1);
  EXPECT_EQ((*subs)[1].subslot, 0x8000);
  EXPECT_EQ((*subs)[1].moduleIdent, 0x10u);
  EXPECT_EQ((*subs)[1].submoduleIdent, 0x102u);
  EXPECT_EQ(DecodeRealIdentification(BytesFromHex("0013 0003 0100 00")).error().Message(),
            "profinet: empty real identification");
  EXPECT_EQ(DecodeIM1(BytesFromHex("0021 0004 0100 4142")).error().Message(),
            "profinet: I&M1 of 2 bytes, 54 expected");
}

TEST(ProfinetRpc, TagAddresses) {
  struct Case {
    const char* address;
    const char* dataType;
    int words;
    std::string want;  // "slot subslot byte in/out bytes", or the error
  };
  const Case cases[] = {
      {"slot 1 subslot 1 byte 0", "int16", 1, "1 1 0 in 2"},
      {"slot 1 subslot 1 byte 0", "float64", 4, "1 1 0 in 8"},
      {"slot 1 subslot 1 byte 0", "BOOL", 1, "1 1 0 in 1"},
      {"  Slot 2 SubSlot 3 Out Offset 4 ", "int16", 1, "2 3 4 out 2"},
      {"slot +7 subslot 1 input", "int16", 1, "7 1 0 in 2"},
      {"slot 1", "int16", 1,
       "profinet: \"slot 1\" needs slot and subslot (slot 1 subslot 1 byte 0)"},
      {"slot 1 subslot", "int16", 1, "profinet: \"slot 1 subslot\": subslot needs a value"},
      {"slot 1 subslot x", "int16", 1,
       "profinet: \"slot 1 subslot x\": subslot \"x\" is not a whole number"},
      {"slot 1 subslot 1 bit 3", "int16", 1,
       "profinet: \"slot 1 subslot 1 bit 3\": unknown word \"bit\" (slot, subslot, byte, outputs)"},
      {"slot -1 subslot 1", "int16", 1,
       "profinet: \"slot -1 subslot 1\": slot \"-1\" is not a whole number"},
      {"slot 40000 subslot 1", "int16", 1,
       "profinet: \"slot 40000 subslot 1\": slot \"40000\" is not a whole number"},
      {"   ", "int16", 1, "profinet: no address (try slot 1 subslot 1 byte 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = ParseRef(c.address, c.dataType, c.words);
    const std::string got = r ? fmt::format("{} {} {} {} {}", r->slot, r->subslot, r->byte,
                                            r->outputs ? "out" : "in", r->bytes)
                              : r.error().Message();
    EXPECT_EQ(got, c.want);
  }
}

// Every spelling of a type that validation accepts (case, white space, aliases) reads as its
// canonical name does.
TEST(ProfinetRpc, EverySpellingOfATypeGivesItsSize) {
  tarveloquin::testing::ExpectEverySpellingAlike(
      [](std::string_view t) { return ParseRef("slot 1 subslot 1 byte 0", t, 2).value().bytes; });
}

TEST(ProfinetRpc, WordsFromTheData) {
  IOData io;
  io.data = {0x12, 0x34, 0x56, 0x78};
  struct Case {
    int byte, bytes;
    std::vector<std::uint16_t> words;
    std::string error;
  };
  const Case cases[] = {
      {1, 2, {0x3456}, ""},
      {3, 1, {0x0078}, ""},
      {1, 3, {0x3456, 0x7800}, ""},
      {0, 4, {0x1234, 0x5678}, ""},
      {3, 2, {}, "profinet: slot 1 subslot 1 has 4 bytes of data; byte 3 is past them"},
  };
  for (const Case& c : cases) {
    Ref ref{1, 1, c.byte, false, c.bytes};
    auto w = WordsOf(io, ref);
    if (c.error.empty()) {
      ASSERT_TRUE(w);
      EXPECT_EQ(*w, c.words);
    } else {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), c.error);
    }
  }
}

TEST(ProfinetRpc, DeviceSettings) {
  project::Device d;
  d.host = "10.0.0.5";
  auto c = ConfigOf(d);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->interface, "eth0");
  EXPECT_EQ(c->rpcPort, 34964);
  EXPECT_EQ(c->timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(LinkOf(d), "10.0.0.5 on eth0");
  d.station = " plc-1 ";
  d.interface = " eth1 ";
  EXPECT_EQ(LinkOf(d), "plc-1 on eth1");
  project::Device none;
  none.station = "  ";
  auto unnamed = ConfigOf(none);
  ASSERT_TRUE(unnamed);
  auto dialed = PolledProfinet().spec.dial({none, *unnamed});
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error().Message(), "profinet: the device needs a station name, a MAC or an IP");
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
