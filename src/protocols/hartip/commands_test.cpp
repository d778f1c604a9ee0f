#include "protocols/hartip/commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "base/json.hpp"
#include "protocols/hartip/client.hpp"
#include "protocols/hartip/test_device.hpp"
#include "protocols/hartip/test_peer.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using namespace std::chrono_literals;
namespace tp = testpeer;

// A field device behind a scripted server, and a client of it.
struct DeviceRig {
  explicit DeviceRig(std::string address = {}, std::uint8_t polling = 3)
      : server([this](const Frame& f) { return device.Answer(f); }),
        client(Config{.host = "127.0.0.1",
                      .port = server.Port(),
                      .pollingAddress = polling,
                      .address = std::move(address),
                      .timeout = 2s}) {}
  tp::FieldDevice device;
  tp::Server server;
  Client client;
};

const base::Context kNoStop;

template <typename R>
std::string ErrorText(const R& result) {
  return result ? std::string() : result.error().Message();
}

TEST(HartCommands, IdentifiesByShortFrameThenLongFramesOnly) {
  DeviceRig rig;
  auto pv = rig.client.ReadPV(kNoStop);
  ASSERT_TRUE(pv) << pv.error().Message();
  EXPECT_EQ(pv->value, 1.5f);
  EXPECT_EQ(pv->units, 7);
  EXPECT_EQ(pv->unit, "bar");
  ASSERT_TRUE(rig.client.ReadPV(kNoStop));

  const auto frames = rig.server.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].delimiter, 0x02);
  EXPECT_EQ(frames[0].command, 0);
  EXPECT_EQ(frames[0].address, (Address{.polling = 3}));
  EXPECT_TRUE(frames[0].master);
  const Address learned{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456};
  for (std::size_t i : {1u, 2u}) {
    EXPECT_EQ(frames[i].delimiter, 0x82);
    EXPECT_EQ(frames[i].command, 1);
    EXPECT_EQ(frames[i].address, learned);
  }
  auto identity = rig.client.KnownIdentity(kNoStop);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->LongAddress(), learned);
  EXPECT_EQ(rig.server.Frames().size(), 3u);  // the stored identity, nothing sent
}

TEST(HartCommands, UniqueAddressSkipsIdentification) {
  DeviceRig rig("26A1-123456");
  ASSERT_TRUE(rig.client.ReadPV(kNoStop));
  ASSERT_TRUE(rig.client.Reach(kNoStop));
  const auto frames = rig.server.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].delimiter, 0x82);
  EXPECT_EQ(frames[1].delimiter, 0x82);  // Reach sends command 0 by long frame
  EXPECT_EQ(frames[1].command, 0);
}

// Bytes 1 and 2 of command 0 are the manufacturer and the device type up to revision 6 and the
// expanded device type from revision 7; the unique address is formed from them by revision.
TEST(HartCommands, DeviceTypeAndUniqueAddressByRevision) {
  for (std::uint8_t revision : {std::uint8_t{7}, std::uint8_t{6}, std::uint8_t{5}}) {
    SCOPED_TRACE(revision);
    DeviceRig rig;
    {
      std::lock_guard lock(rig.device.mu);
      rig.device.hartRevision = revision;
    }
    auto identity = rig.client.Identify(kNoStop);
    ASSERT_TRUE(identity) << identity.error().Message();
    EXPECT_EQ(identity->hartRevision, revision);
    EXPECT_EQ(identity->deviceType, revision >= 7 ? 0x26A1 : 0xA1);
    EXPECT_EQ(identity->manufacturerId, revision >= 7 ? 0 : 0x26);
    ASSERT_TRUE(rig.client.ReadPV(kNoStop));
    EXPECT_EQ(rig.server.Frames().back().address,
              (Address{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456}));
  }
  // Only the low 6 bits of a manufacturer code above 0x3F, or of an expanded device type's high
  // byte, are in the address; the top two bits of that byte are the master and burst bits.
  struct Case {
    std::uint8_t revision, byte1, byte2;
    std::uint16_t deviceType, manufacturerId, addressType;
  };
  const Case cases[] = {
      {5, 0x51, 0x8C, 0x8C, 0x51, 0x118C},
      {6, 0xE6, 0x06, 0x06, 0xE6, 0x2606},
      {7, 0xE1, 0xA5, 0xE1A5, 0, 0x21A5},
      {7, 0x26, 0xA1, 0x26A1, 0, 0x26A1},
  };
  for (const Case& c : cases) {
    const Bytes data = {0xFE, c.byte1, c.byte2, 5, c.revision, 3, 2, 9, 0, 0x12, 0x34, 0x56};
    auto id = DecodeIdentity(data);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->deviceType, c.deviceType) << int{c.revision};
    EXPECT_EQ(id->manufacturerId, c.manufacturerId) << int{c.revision};
    EXPECT_EQ(id->LongAddress(),
              (Address{.isLong = true, .deviceType = c.addressType, .deviceId = 0x123456}))
        << int{c.revision};
  }
}

TEST(HartCommands, IdentityFieldsAndJson) {
  const Bytes twelve = {0xFE, 0x26, 0xA1, 5, 7, 3, 2, 9, 0x01, 0x12, 0x34, 0x56};
  auto id = DecodeIdentity(twelve);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->deviceId, 0x123456u);
  EXPECT_EQ(id->minPreambles, 5);
  EXPECT_EQ(id->deviceRevision, 3);
  EXPECT_EQ(id->softwareRevision, 2);
  EXPECT_EQ(id->hardwareRevision, 9);
  EXPECT_EQ(id->flags, 1);
  EXPECT_EQ(id->maxDeviceVars, 0);
  EXPECT_EQ(id->configChangeCount, 0);
  EXPECT_EQ(id->manufacturerId, 0);
  EXPECT_EQ(id->privateLabel, 0);
  EXPECT_EQ(id->deviceProfile, 0);
  EXPECT_EQ(ToJson(*id).dump(),
            R"({"deviceType":9889,"deviceId":1193046,"manufacturerId":0,"hartRevision":7,)"
            R"("deviceRevision":3,"softwareRevision":2,"hardwareRevision":9,"minPreambles":5,)"
            R"("flags":1})");

  Bytes full = twelve;
  full.insert(full.end(), {0xAA, 4, 0x01, 0x02, 0xBB, 0x60, 0x26, 0x00, 0x37, 0x81});
  id = DecodeIdentity(full);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->maxDeviceVars, 4);
  EXPECT_EQ(id->configChangeCount, 0x0102);
  EXPECT_EQ(id->manufacturerId, 0x6026);
  EXPECT_EQ(id->privateLabel, 0x0037);
  EXPECT_EQ(id->deviceProfile, 0x81);

  auto shortId = DecodeIdentity(Bytes(11, 0));
  ASSERT_FALSE(shortId);
  EXPECT_EQ(shortId.error().Message(), "hart: command 0 answered 11 bytes, 12 at least are needed");
}

TEST(HartCommands, Reads) {
  DeviceRig rig("26A1-123456");
  {
    std::lock_guard lock(rig.device.mu);
    rig.device.longTag = Bytes{'C', 'a', 'f', 0xE9};
    rig.device.longTag.resize(32, 0);
  }
  auto cp = rig.client.ReadCurrentPercent(kNoStop);
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->currentmA, 14.0f);
  EXPECT_EQ(cp->percent, 50.0f);

  auto dyn = rig.client.ReadDynamic(kNoStop);
  ASSERT_TRUE(dyn);
  EXPECT_EQ(dyn->loopCurrentmA, 14.0f);
  ASSERT_EQ(dyn->variables.size(), 2u);
  EXPECT_EQ(dyn->variables[1].value, 25.0f);
  EXPECT_EQ(dyn->variables[1].unit, "degC");

  const std::uint8_t code = 5;
  Status status;
  auto vars = rig.client.ReadDeviceVariables(kNoStop, ByteView(&code, 1), &status);
  ASSERT_TRUE(vars) << vars.error().Message();
  ASSERT_EQ(vars->size(), 1u);
  EXPECT_EQ((*vars)[0].code, 5);
  EXPECT_EQ((*vars)[0].classification, 64);
  EXPECT_EQ((*vars)[0].units, 32);
  EXPECT_EQ((*vars)[0].value, 42.5f);
  EXPECT_EQ((*vars)[0].status, 0xC0);
  EXPECT_EQ(rig.server.Frames().back().data, (Bytes{5}));

  EXPECT_EQ(*rig.client.ReadMessage(kNoStop), "PUMP STATION 4");
  auto tdd = rig.client.ReadTagDescDate(kNoStop);
  ASSERT_TRUE(tdd);
  EXPECT_EQ(tdd->tag, "FT-100");
  EXPECT_EQ(tdd->descriptor, "FLOW METER");
  EXPECT_EQ(tdd->year, 2023);
  EXPECT_EQ(*rig.client.ReadLongTag(kNoStop), "Caf\xC3\xA9");

  for (std::size_t n : {0u, 9u}) {
    const Bytes codes(n, 1);
    auto refused = rig.client.ReadDeviceVariables(kNoStop, codes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "hart: command 9 takes 1 to 8 device variable codes");
  }
  EXPECT_EQ(rig.server.CountOf(kIdTokenPassing), 6);  // the refused ones unsent
}

TEST(HartCommands, ResponseCodes) {
  DeviceRig rig("26A1-123456");
  {
    std::lock_guard lock(rig.device.mu);
    rig.device.statusOverride = Bytes{8, 0x10};
  }
  Status status;
  auto pv = rig.client.ReadPV(kNoStop, &status);
  ASSERT_TRUE(pv) << pv.error().Message();
  EXPECT_EQ(status.responseCode, 8);
  EXPECT_EQ(status.deviceStatus, 0x10);
  {
    std::lock_guard lock(rig.device.mu);
    rig.device.statusOverride = Bytes{64, 0};
  }
  pv = rig.client.ReadPV(kNoStop, &status);
  ASSERT_FALSE(pv);
  EXPECT_EQ(pv.error().Message(), "hart: response code 64: command not implemented");
  EXPECT_EQ(status.responseCode, 64);
  EXPECT_TRUE(rig.client.Connected());  // a refusal keeps the session
}

TEST(HartCommands, ReplyOfAnotherCommand) {
  tp::Server server([](const Frame& req) {
    Frame f{.delimiter = 0x86, .address = req.address, .command = 2, .data = {0, 0}};
    return f.Encode();
  });
  Client client(Config{.host = "127.0.0.1", .port = server.Port(), .address = "26A1-123456"});
  auto pv = client.ReadPV(kNoStop);
  ASSERT_FALSE(pv);
  EXPECT_EQ(pv.error().Message(), "hart: asked command 1, the device answered command 2");
}

TEST(HartCommands, ShortReplies) {
  const struct {
    const char* name;
    std::function<std::string(ByteView)> parse;  // the error text, empty for none
    Bytes data;
    std::string want;
  } cases[] = {
      {"1",
       [](ByteView d) { return ErrorText(ParsePV(d)); },
       {7, 0, 0, 0},
       "hart: command 1 answered fewer than 5 bytes"},
      {"2", [](ByteView d) { return ErrorText(ParseCurrentPercent(d)); }, Bytes(7, 0),
       "hart: command 2 answered fewer than 8 bytes"},
      {"3", [](ByteView d) { return ErrorText(ParseDynamic(d)); }, Bytes(3, 0),
       "hart: command 3 answered no loop current"},
      {"9",
       [](ByteView d) { return ErrorText(ParseDeviceVariables(d)); },
       {},
       "hart: command 9 answered nothing"},
      {"13", [](ByteView d) { return ErrorText(ParseTagDescDate(d)); }, Bytes(20, 0),
       "hart: command 13 answered 20 bytes, 21 are needed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.parse(c.data), c.want) << c.name;
  }
  // Whole groups only, four at most; a rest shorter than a slot is ignored.
  Bytes four(4 + 5 * 5, 0);
  EXPECT_EQ(ParseDynamic(four)->variables.size(), 4u);
  EXPECT_EQ(ParseDynamic(Bytes(4 + 2 * 5 + 3, 0))->variables.size(), 2u);
  EXPECT_EQ(ParseDeviceVariables(Bytes{0})->size(), 0u);
  EXPECT_EQ(ParseDeviceVariables(Bytes(1 + 8 + 4, 0))->size(), 1u);
}

TEST(HartCommands, VariableJson) {
  Variable v{.units = 32, .unit = "degC", .value = std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(ToJson(v).dump(), R"({"unitsCode":32,"unit":"degC","value":null})");
  v.code = 2;
  v.value = 1.5f;
  v.status = 0xC0;
  EXPECT_EQ(ToJson(v).dump(),
            R"({"code":2,"unitsCode":32,"unit":"degC","value":1.5,"status":192})");
}

TEST(HartCommands, Writes) {
  DeviceRig rig("26A1-123456");
  ASSERT_TRUE(rig.client.WriteMessage(kNoStop, "check valve"));
  EXPECT_EQ(*rig.client.ReadMessage(kNoStop), "CHECK VALVE");

  // The tag changes; descriptor and date stay as read.
  ASSERT_TRUE(rig.client.ReplaceTagText(kNoStop, TextField::kTag, "TT-101"));
  const Frame write = rig.server.Frames().back();
  EXPECT_EQ(write.command, 18);
  Bytes want = PackASCII("TT-101  ", 8);
  const Bytes rest = EncodeTagDescDate(
      {.tag = "", .descriptor = "FLOW METER", .day = 15, .month = 6, .year = 2023});
  want.insert(want.end(), rest.begin() + 6, rest.end());
  EXPECT_EQ(write.data, want);
  EXPECT_EQ(rig.server.Frames()[rig.server.Frames().size() - 2].command, 13);

  const Bytes dated =
      EncodeTagDescDate({.tag = "A", .descriptor = "B", .day = 1, .month = 2, .year = 2024});
  EXPECT_EQ(dated.size(), 21u);
  EXPECT_EQ(dated.back(), 124);

  ASSERT_TRUE(rig.client.WriteLongTag(kNoStop, "abc"));
  Bytes longTag = {'a', 'b', 'c'};
  longTag.resize(32, 0);
  EXPECT_EQ(rig.server.Frames().back().data, longTag);
  ASSERT_TRUE(rig.client.WriteLongTag(kNoStop, "Caf\xC3\xA9"));
  EXPECT_EQ(rig.server.Frames().back().data[3], 0xE9);  // Latin-1 on the wire
  EXPECT_EQ(*rig.client.ReadLongTag(kNoStop), "Caf\xC3\xA9");

  EXPECT_EQ(EncodeDeviceVariable(2, 32, 42.5f), (Bytes{2, 0, 32, 0x42, 0x2A, 0, 0, 0}));
}

TEST(HartCommands, TextsThatDoNotFitAreRefusedUnsent) {
  DeviceRig rig("26A1-123456");
  const struct {
    TextField field;
    std::string text;
    std::string want;
  } cases[] = {
      {TextField::kTag, "TT-101-AB",
       "hart: \"TT-101-AB\" does not fit a tag (8 Packed ASCII characters)"},
      {TextField::kDescriptor, std::string(17, 'D'),
       "hart: \"DDDDDDDDDDDDDDDDD\" does not fit a descriptor (16 Packed ASCII characters)"},
      {TextField::kMessage, std::string(33, 'M'),
       "hart: \"" + std::string(33, 'M') +
           "\" does not fit a message (32 Packed ASCII characters)"},
      {TextField::kTag, "T{1}", "hart: \"T{1}\" does not fit a tag (8 Packed ASCII characters)"},
      {TextField::kMessage, "Caf\xC3\xA9",
       "hart: \"Caf\xC3\xA9\" does not fit a message (32 Packed ASCII characters)"},
      {TextField::kLongTag, std::string(33, 'L'),
       "hart: \"" + std::string(33, 'L') + "\" does not fit a long tag (32 Latin-1 characters)"},
      {TextField::kLongTag, "\xE2\x82\xAC",  // the euro sign is not Latin-1
       "hart: \"\xE2\x82\xAC\" does not fit a long tag (32 Latin-1 characters)"},
  };
  for (const auto& c : cases) {
    base::Status sent;
    switch (c.field) {
      case TextField::kMessage:
        sent = rig.client.WriteMessage(kNoStop, c.text);
        break;
      case TextField::kLongTag:
        sent = rig.client.WriteLongTag(kNoStop, c.text);
        break;
      default:
        sent = rig.client.ReplaceTagText(kNoStop, c.field, c.text);
    }
    ASSERT_FALSE(sent) << c.text;
    EXPECT_EQ(sent.error().Message(), c.want);
  }
  // 32 Latin-1 characters fit although they take 64 bytes of UTF-8.
  std::string wide;
  for (int i = 0; i < 32; ++i) wide += "\xC3\xA9";
  EXPECT_TRUE(CheckText(wide, TextField::kLongTag));
  EXPECT_EQ(rig.server.CountOf(kIdTokenPassing), 0);
  EXPECT_EQ(rig.server.Accepted(), 0);
}

// A tag and a descriptor written at the same time: each change reads the other text after the
// other change was written, so both are kept.
TEST(HartCommands, TagAndDescriptorWrittenAtOnce) {
  DeviceRig rig("26A1-123456");
  {
    std::lock_guard lock(rig.device.mu);
    rig.device.delayMs = 30;
  }
  std::thread other(
      [&] { EXPECT_TRUE(rig.client.ReplaceTagText(kNoStop, TextField::kDescriptor, "COOLANT")); });
  EXPECT_TRUE(rig.client.ReplaceTagText(kNoStop, TextField::kTag, "TT-101"));
  other.join();
  auto tdd = rig.client.ReadTagDescDate(kNoStop);
  ASSERT_TRUE(tdd);
  EXPECT_EQ(tdd->tag, "TT-101");
  EXPECT_EQ(tdd->descriptor, "COOLANT");
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
