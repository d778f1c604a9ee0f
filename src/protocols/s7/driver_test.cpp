#include "protocols/s7/driver.hpp"

#include <gtest/gtest.h>

#include "project/device.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

TEST(S7Driver, DeviceSettings) {
  project::Device d;
  d.host = "10.0.0.5";
  d.slot = 2;
  d.limits.timeoutMs = 0;
  auto c = ConfigOf(d);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(LinkOf(*c), "10.0.0.5:102 rack 0 slot 2");
  EXPECT_EQ(c->remoteTsap, 0x0102);
  EXPECT_EQ(c->localTsap, 0x0100);
  EXPECT_EQ(c->timeout, std::chrono::seconds(5));
  d.rack = 1;
  d.slot = 3;
  d.limits.timeoutMs = -4;
  c = ConfigOf(d);
  EXPECT_EQ(c->remoteTsap, 0x0123);
  EXPECT_EQ(c->timeout, std::chrono::seconds(5));
  d.rack = 8;
  EXPECT_EQ(ConfigOf(d).error().Message(), "rack must be 0-7");
  d.rack = 0;
  d.slot = 32;
  EXPECT_EQ(ConfigOf(d).error().Message(), "slot must be 0-31");
}

// Writes that would cut a value are refused before anything is sent (the client is never
// connected here).
TEST(S7Driver, WritesNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  struct Case {
    std::string address;
    std::vector<std::uint16_t> words;
    std::string error;
    base::Json value = nullptr;
  };
  const Case cases[] = {
      {"DB1.DBD0",
       {0x4120},
       "the address is 4 bytes wide but the tag's data type gives 2; set "
       "the data type to match"},
      {"DB1.DBW20",
       {0x0001, 0x0002},
       "the address is 2 bytes wide but the tag's data type gives "
       "4; set the data type to match"},
      {"MB10", {0x01FF}, "the address is one byte wide and takes 0-255; the value gives 511"},
      // The value as the tag holds it, printed as %v prints it: no fraction when integral.
      {"MB10",
       {0x012C},
       "the address is one byte wide and takes 0-255; the value gives 300",
       base::Json(300.0)},
      {"MB10",
       {0x0100},
       "the address is one byte wide and takes 0-255; the value gives 256.5",
       base::Json(256.5)},
      {"MB10",
       {0xFFFF},
       "the address is one byte wide and takes 0-255; the value gives -1",
       base::Json(-1)},
      {"MB10",
       {1, 2},
       "the address is 1 bytes wide but the tag's data type gives 4; set the "
       "data type to match"},
      {"T5",
       {1, 2},
       "the address is 2 bytes wide but the tag's data type gives 4; set the data "
       "type to match"},
      {"MW0", {}, "no value to write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    sources::WriteRequest request{.value = c.value, .words = c.words};
    auto written = WriteTag({}, client, ParseAddr(c.address).value(), request);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().Message(), c.error);
  }
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
