#include "protocols/fetchwrite/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "project/catalogue.hpp"
#include "protocols/fetchwrite/test_cp.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::fetchwrite {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PolledTag;

TEST(FetchWriteDriver, DeviceSettingsAndItems) {
  project::Device d;
  d.host = " 10.0.0.9 ";
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->host, "10.0.0.9");
  EXPECT_EQ(c->port, 102);
  EXPECT_EQ(c->mode, "iso");
  EXPECT_EQ(c->timeout, base::Duration(5s));
  EXPECT_EQ(c->localTsap, 0x0100);
  EXPECT_EQ(c->remoteTsap, 0x0200);
  d.host = "cp";
  d.port = 2000;
  d.limits.timeoutMs = 750;
  EXPECT_EQ(ConfigOf(d)->timeout, base::Duration(750ms));
  EXPECT_EQ(LinkOf(d), "cp:2000");
  d.host = " ";
  EXPECT_EQ(ConfigOf(d).error().Message(), "host / IP is required");

  struct Case {
    std::string path, type;
    int count, width;
  };
  const Case cases[] = {
      {"Z3", "int16", 2, 2},       // bytes
      {"DB3.DW3", "int16", 1, 2},  // words
      {"M10", "float32", 4, 4},    // four bytes from flag byte 10
      {"DB2.DW10", "float64", 4, 8}, {"E0", "bool", 2, 2}, {"A1", "ascii", 2, 2},
  };
  for (const Case& k : cases) {
    auto item = ItemOf(PolledTag("t", k.path, k.type));
    ASSERT_TRUE(item.has_value()) << k.path;
    EXPECT_EQ(item->count, k.count) << k.path;
    EXPECT_EQ(item->Width(), k.width) << k.path;
  }
  EXPECT_EQ(ItemOf(PolledTag("t", "DB256.DW0", "int16")).error().Message(),
            "fetchwrite: \"DB256.DW0\": data block number must be 0-255");
}

// Writes that would cut a value are refused before anything is sent.
TEST(FetchWriteDriver, WritesNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  struct Case {
    std::string path, type;
    std::vector<std::uint16_t> words;
    std::string error;
  };
  const Case cases[] = {
      {"DB1.DW0",
       "int32",
       {5},
       "the address is 4 bytes wide but the tag's data type gives 2; set the data type to match"},
      {"M0",
       "int16",
       {1, 2},
       "the address is 2 bytes wide but the tag's data type gives 4; set the data type to match"},
      {"M0", "int16", {}, "no value to write"},
  };
  for (const Case& c : cases) {
    const Item item = ItemOf(PolledTag("t", c.path, c.type)).value();
    sources::WriteRequest request{.value = 1, .words = c.words};
    auto wrote = WriteTag({}, client, item, request);
    ASSERT_FALSE(wrote.has_value()) << c.path;
    EXPECT_EQ(wrote.error().Message(), c.error);
  }
  EXPECT_FALSE(client.Connected());
}

// The registered kind on the generic poller against a scripted CP: a float from a data block and
// a counter read, a write through the driver, a PLC error as a bad tag and a reply in the wrong
// form as a disconnected device.
TEST(FetchWriteDriver, PollsAndWritesThroughThePoller) {
  std::atomic<bool> s7{false};
  std::atomic<int> written{-1};
  ScriptedCp cp([&](const Bytes& req) -> Bytes {
    if (s7) {
      Bytes b = FwAck(kOpFetchAck, 0, {0, 0});
      b[1] = '7';
      return b;
    }
    if (req[5] == kOpWrite) {
      written = (req[16] << 8) | req[17];
      return FwAck(kOpWriteAck, 0);
    }
    if (req[8] == kDataBlock) return FwAck(kOpFetchAck, 0, {0x41, 0x20, 0x00, 0x00});  // 10.0
    if (req[8] == kFlags) return FwAck(kOpFetchAck, 0x03);
    return FwAck(kOpFetchAck, 0, {0x00, 0x07});
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, cp.Port(), 2000);
  project::Project project;
  project.tags = {PolledTag("level", "DB1.DW10", "float32"), PolledTag("count", "Z3", "uint16"),
                  PolledTag("flag", "M0", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver = tarveloquin::testing::NewPolledDriver(PolledFetchWrite(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto count = emitted.Last("count");
    auto flag = emitted.Last("flag");
    return level && level->Number() == 10.0 && count && count->Number() == 7.0 && flag &&
           flag->quality == tags::kBad;
  }));
  EXPECT_EQ(emitted.Last("flag")->error,
            "fetchwrite: PLC error 0x03: wrong ORG format / area not allowed");
  EXPECT_EQ((*driver)->Status().at(0).link, "127.0.0.1:" + std::to_string(cp.Port()));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[1], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(written.load(), 0x1234);

  s7 = true;
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(emitted.mu);
    return std::ranges::any_of(emitted.values, [](const tags::Value& v) {
      return v.quality == tags::kDisconnected && v.error == "fetchwrite: bad response id 0x5337";
    });
  }));
  (*driver)->Close();
}

// The design check refuses the addresses the driver refuses, in the same words.
TEST(FetchWriteDriver, DescriptionChecksAddresses) {
  auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(static_cast<bool>(description->checkAddress));
  EXPECT_TRUE(description->checkAddress(PolledTag("t", "DB1.DW0", "int16")).has_value());
  auto refused = description->checkAddress(PolledTag("t", "DB256.DW0", "int16"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "fetchwrite: \"DB256.DW0\": data block number must be 0-255");
}

}  // namespace
}  // namespace tarveloquin::protocols::fetchwrite
