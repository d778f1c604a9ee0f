#include "protocols/canopen/address.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "project/catalogue.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

TEST(CanopenAddress, ParsesAndRefuses) {
  struct Case {
    std::string text;
    Ref want;
    std::string error;
  };
  const Case cases[] = {
      {"0x6401/1", {.index = 0x6401, .sub = 1, .type = "int16"}, ""},
      {"0x6401:1", {.index = 0x6401, .sub = 1, .type = "int16"}, ""},
      {" 0X6401/1 ", {.index = 0x6401, .sub = 1, .type = "int16"}, ""},
      {"0x1000", {.index = 0x1000, .type = "int16"}, ""},
      {"0x1000/", {.index = 0x1000, .type = "int16"}, ""},
      {"6401/1", {.index = 0x1901, .sub = 1, .type = "int16"}, ""},
      {"0o17/0b101", {.index = 15, .sub = 5, .type = "int16"}, ""},
      {"010/0xff", {.index = 8, .sub = 255, .type = "int16"}, ""},
      {"0xFFFF/255", {.index = 0xFFFF, .sub = 255, .type = "int16"}, ""},
      {"tpdo2", {.pdo = 2, .type = "int16"}, ""},
      {"pdo2 byte 7", {.pdo = 2, .byte = 7, .type = "int16"}, ""},
      {"TPDO4  Byte\t3", {.pdo = 4, .byte = 3, .type = "int16"}, ""},
      {"", {}, "canopen: no address (try 0x6401/1 or tpdo1 byte 0)"},
      {" \t", {}, "canopen: no address (try 0x6401/1 or tpdo1 byte 0)"},
      {"tpdo5", {}, "canopen: \"tpdo5\": transmit PDOs are tpdo1 to tpdo4"},
      {"tpdo", {}, "canopen: \"tpdo\": transmit PDOs are tpdo1 to tpdo4"},
      {"pdo0 byte 1", {}, "canopen: \"pdo0 byte 1\": transmit PDOs are tpdo1 to tpdo4"},
      {"tpdox", {}, "canopen: \"tpdox\": transmit PDOs are tpdo1 to tpdo4"},
      {"tpdo1 byte 8", {}, "canopen: \"tpdo1 byte 8\": a PDO has bytes 0-7"},
      {"tpdo1 byte -1", {}, "canopen: \"tpdo1 byte -1\": a PDO has bytes 0-7"},
      {"tpdo1 bit 3", {}, "canopen: \"tpdo1 bit 3\" is not tpdoN or tpdoN byte B"},
      {"tpdo1 byte", {}, "canopen: \"tpdo1 byte\" is not tpdoN or tpdoN byte B"},
      {"tpdo1 byte 1 2", {}, "canopen: \"tpdo1 byte 1 2\" is not tpdoN or tpdoN byte B"},
      {"0x6401 1", {}, "canopen: \"0x6401 1\" is not index/subindex (0x6401/1)"},
      {"0x10000/1",
       {},
       "canopen: \"0x10000/1\": \"0x10000\" is not an object index (hex, 0x1000-0xFFFF)"},
      {"/1", {}, "canopen: \"/1\": \"\" is not an object index (hex, 0x1000-0xFFFF)"},
      {"0x/1", {}, "canopen: \"0x/1\": \"0x\" is not an object index (hex, 0x1000-0xFFFF)"},
      {"08/1", {}, "canopen: \"08/1\": \"08\" is not an object index (hex, 0x1000-0xFFFF)"},
      {"-1/1", {}, "canopen: \"-1/1\": \"-1\" is not an object index (hex, 0x1000-0xFFFF)"},
      {"0x6401/256", {}, "canopen: \"0x6401/256\": subindex \"256\" is not 0-255"},
      {"0x6401/1/2", {}, "canopen: \"0x6401/1/2\": subindex \"1/2\" is not 0-255"},
      {"0x6401:0xg", {}, "canopen: \"0x6401:0xg\": subindex \"0xg\" is not 0-255"},
  };
  for (const Case& c : cases) {
    auto got = ParseRef(c.text, "int16");
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error) << c.text;
    }
  }
}

// The description: a node id outside 1-127 is a warning (only that device fails, at connect), two
// devices on one interface share a link, and the address check reads the address.
TEST(CanopenAddress, Description) {
  struct Report : project::DeviceReport {
    void Error(std::string_view field, std::string message) override {
      notes.push_back(fmt::format("E {}: {}", field, message));
    }
    void Warning(std::string_view field, std::string message) override {
      notes.push_back(fmt::format("W {}: {}", field, message));
    }
    const project::Device* FindDevice(std::string_view) const override { return nullptr; }
    std::vector<std::string> notes;
  };
  const auto description = project::FindProtocol(kProtocol);
  ASSERT_NE(description, nullptr);
  ASSERT_TRUE(description->checkDevice && description->linkKey && description->checkAddress);
  const struct {
    std::int64_t unitId;
    std::vector<std::string> want;
  } cases[] = {
      {1, {}},
      {127, {}},
      {0, {"W unitId: node id must be 1-127"}},
      {128, {"W unitId: node id must be 1-127"}},
  };
  project::Device d;
  d.protocol = std::string(kProtocol);
  for (const auto& c : cases) {
    d.unitId = c.unitId;
    Report report;
    description->checkDevice(d, report);
    EXPECT_EQ(report.notes, c.want) << c.unitId;
  }
  EXPECT_EQ(description->linkKey(d), "can:can0");
  d.interface = " can1 ";
  EXPECT_EQ(description->linkKey(d), "can:can1");

  project::Tag tag;
  tag.source.path = "tpdo1 byte 8";
  auto checked = description->checkAddress(tag);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().Message(), "canopen: \"tpdo1 byte 8\": a PDO has bytes 0-7");
  tag.source.path = "0x6000/1";
  EXPECT_TRUE(description->checkAddress(tag).has_value());
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
