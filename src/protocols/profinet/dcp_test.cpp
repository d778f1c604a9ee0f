// The DCP codec: requests byte for byte, answers into station records, and tshark's PN-DCP
// dissector reading our frames.
#include "protocols/profinet/dcp.hpp"

#include <gtest/gtest.h>

#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using tarveloquin::testing::BytesFromHex;

Bytes IdentifyAbc() {
  return EncodeDCP(DcpHeader{kIdentifyRequestId, kServiceIdentify, kRequest, 1, 120},
                   {Block{2, 2, 0, {'a', 'b', 'c'}}}, false);
}

Bytes GetSixSelectors() {
  return EncodeDCP(
      DcpHeader{kGetSetId, kServiceGet, kRequest, 2, 0},
      {{1, 2, 0, {}}, {2, 1, 0, {}}, {2, 2, 0, {}}, {2, 3, 0, {}}, {2, 4, 0, {}}, {2, 7, 0, {}}},
      false);
}

TEST(ProfinetDcp, RequestsByteForByte) {
  EXPECT_EQ(IdentifyAbc(), BytesFromHex("fefe 05 00 00000001 0078 0008 0202 0003 616263 00"));
  EXPECT_EQ(GetSixSelectors(),
            BytesFromHex("fefd 03 00 00000002 0000 0018 01020000 02010000 02020000 02030000 "
                         "02040000 02070000"));
  // A Set block carries its qualifier inside the block length.
  EXPECT_EQ(EncodeDCP(DcpHeader{kGetSetId, kServiceSet, kRequest, 3, 0},
                      {Block{2, 2, 1, {'p', 'l', 'c'}}}, true),
            BytesFromHex("fefd 04 00 00000003 0000 000a 0202 0005 0001 706c63 00"));
}

TEST(ProfinetDcp, DecodeReadsBackWhatEncodeWrote) {
  auto f = DecodeDCP(IdentifyAbc());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.xid, 1u);
  EXPECT_EQ(f->header.responseDelay, 120);
  ASSERT_EQ(f->blocks.size(), 1u);
  EXPECT_EQ(f->blocks[0].data, (Bytes{'a', 'b', 'c'}));  // a request block has no info word
  auto set = DecodeDCP(
      EncodeDCP(DcpHeader{kGetSetId, kServiceSet, kRequest, 3, 0}, {Block{2, 2, 1, {'p'}}}, true));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->blocks[0].info, 1);
  EXPECT_EQ(set->blocks[0].data, (Bytes{'p'}));
  // A Set answer's control block keeps all its bytes as data.
  auto setAnswer = DecodeDCP(BytesFromHex("fefd 04 01 00000003 0000 0008 0504 0003 020200 00"));
  ASSERT_TRUE(setAnswer);
  EXPECT_EQ(setAnswer->blocks[0].data, (Bytes{2, 2, 0}));

  auto shortFrame = DecodeDCP(BytesFromHex("fefe 05 00 00000001 0078 00"));
  ASSERT_FALSE(shortFrame);
  EXPECT_EQ(shortFrame.error().Message(), "profinet: short DCP frame");
  // Lengths past the end are cut to what is there; bytes past the data length are ignored.
  auto cut = DecodeDCP(BytesFromHex("feff 05 01 00000001 0000 0040 0202 0030 0000 6162"));
  ASSERT_TRUE(cut);
  ASSERT_EQ(cut->blocks.size(), 1u);
  EXPECT_EQ(cut->blocks[0].data, (Bytes{'a', 'b'}));
  auto padded = DecodeDCP(BytesFromHex("feff 05 01 00000001 0000 0000 0202 0004 0000 6162"));
  ASSERT_TRUE(padded);
  EXPECT_TRUE(padded->blocks.empty());
}

// One answer block of an Identify or Get answer, with its info word.
Block AnswerBlock(std::uint8_t option, std::uint8_t sub, std::uint16_t info, std::string_view hex) {
  return Block{option, sub, info, BytesFromHex(hex)};
}

TEST(ProfinetDcp, StationRecordFromBlocks) {
  const Mac src = {0x00, 0x1b, 0x1b, 0xAA, 0xbb, 0x01};
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    Device want;
  };
  Device ip;
  ip.ip = "192.168.0.5";
  ip.mask = "255.255.255.0";
  ip.gateway = "192.168.0.1";
  ip.ipSet = true;
  ip.ipConflict = true;
  Device ipNotSet = ip;
  ipNotSet.ipSet = false;
  ipNotSet.ipConflict = false;
  Device named;
  named.station = "plc-1";
  Device unnamed;
  unnamed.notYetNamed = true;
  Device ids;
  ids.vendorId = 0x002A;
  ids.deviceId = 0x0101;
  ids.instance = 0x0102;
  ids.vendor = "ET 200SP";
  ids.alias = "port-001.sw";
  Device roles;
  roles.role = "device,controller";
  Device none;
  none.role = "none";
  const Case cases[] = {
      {"IP block, info 0x0081", {AnswerBlock(1, 2, 0x0081, "c0a80005 ffffff00 c0a80001")}, ip},
      {"IP block, info 0x0002",
       {AnswerBlock(1, 2, 0x0002, "c0a80005 ffffff00 c0a80001")},
       ipNotSet},
      {"an 11-byte IP block", {AnswerBlock(1, 2, 0x0081, "c0a80005 ffffff00 c0a800")}, {}},
      {"a name with NULs", {AnswerBlock(2, 2, 0, "706c632d31 0000")}, named},
      {"an empty name", {AnswerBlock(2, 2, 0, "")}, unnamed},
      {"ids, type, alias, instance",
       {AnswerBlock(2, 3, 0, "002a 0101"), AnswerBlock(2, 7, 0, "0102"),
        AnswerBlock(2, 1, 0, "455420323030535020"), AnswerBlock(2, 6, 0, "706f72742d3030312e7377"),
        AnswerBlock(2, 3, 0, "002a"), AnswerBlock(2, 7, 0, "01")},
       ids},
      {"role 0x03", {AnswerBlock(2, 4, 0, "0300")}, roles},
      {"role 0xF0", {AnswerBlock(2, 4, 0, "f000")}, none},
      {"unknown blocks", {AnswerBlock(2, 5, 0, "0202"), AnswerBlock(5, 4, 0, "0202")}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device want = c.want;
    want.mac = "00:1b:1b:aa:bb:01";
    const Device got = DeviceFromBlocks(src, c.blocks);
    EXPECT_EQ(got.mac, want.mac);
    EXPECT_EQ(got.ip, want.ip);
    EXPECT_EQ(got.mask, want.mask);
    EXPECT_EQ(got.gateway, want.gateway);
    EXPECT_EQ(got.ipSet, want.ipSet);
    EXPECT_EQ(got.ipConflict, want.ipConflict);
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.notYetNamed, want.notYetNamed);
    EXPECT_EQ(got.vendorId, want.vendorId);
    EXPECT_EQ(got.deviceId, want.deviceId);
    EXPECT_EQ(got.instance, want.instance);
    EXPECT_EQ(got.vendor, want.vendor);
    EXPECT_EQ(got.alias, want.alias);
    EXPECT_EQ(got.role, want.role);
  }
  EXPECT_EQ(RoleWords(0x0F), "device,controller,multidevice,supervisor");
  EXPECT_EQ(RoleWords(0x00), "none");
}

TEST(ProfinetDcp, MacForms) {
  const Mac want = {0x00, 0x1b, 0x1b, 0xaa, 0xbb, 0x01};
  for (const char* text : {"00:1b:1b:aa:bb:01", "00-1B-1B-AA-BB-01", "001b.1baa.bb01"}) {
    auto mac = ParseMAC(text);
    ASSERT_TRUE(mac) << text;
    EXPECT_EQ(*mac, want);
  }
  for (const char* text : {"", "00:1b:1b:aa:bb", "00:1b-1b:aa:bb:01", "00:1b:1b:aa:bb:0g",
                           "001b1baabb01", "00:1b:1b:aa:bb:01:"}) {
    EXPECT_FALSE(ParseMAC(text)) << text;
  }
}

TEST(ProfinetDcp, TsharkReadsTheFramesAsPnDcp) {
  const Mac dst = kDcpMulticast;
  const Mac src = {0x02, 0, 0, 0, 0, 1};
  auto frame = [&](const Mac& to, const Bytes& payload) {
    Bytes f(to.begin(), to.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(0x88);
    f.push_back(0x92);
    f.insert(f.end(), payload.begin(), payload.end());
    f.resize(std::max<std::size_t>(f.size(), 60));
    return tarveloquin::testing::TsharkFrame{f};
  };
  const Mac device = {0x00, 0x1b, 0x1b, 0xaa, 0xbb, 0x01};
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {frame(dst, IdentifyAbc()), frame(device, GetSixSelectors())}, 0, dir.Path(),
      {tarveloquin::testing::TsharkTransport::kEthernet, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("PROFINET DCP") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no PN-DCP dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  EXPECT_NE(decoded.text.find("NameOfStation: abc"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("ResponseDelay"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("Get"), std::string::npos) << decoded.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
