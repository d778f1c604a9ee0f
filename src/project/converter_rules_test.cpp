#include "project/converter_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarveloquin::project {
namespace {

TEST(ConverterRules, NormalizeFillsEveryDefaultAndThenPasses) {
  Converter c;
  c.serialPort = "COM3";
  Normalize(c);
  EXPECT_EQ(c.transport, "tcp");
  EXPECT_EQ(c.bind, "0.0.0.0");
  EXPECT_EQ(c.listenPort, 502);
  EXPECT_EQ(c.maxClients, 8);
  EXPECT_EQ(c.framing, "modbus-rtu");
  EXPECT_EQ(c.baud, 9600);
  EXPECT_EQ(c.dataBits, 8);
  EXPECT_EQ(c.stopBits, 1);
  EXPECT_EQ(c.parity, "none");
  EXPECT_EQ(c.timeoutMs, 1000);
  EXPECT_EQ(c.id, "");
  EXPECT_TRUE(c.unitMap.IsNull());
  EXPECT_TRUE(Validate(c).has_value());
  EXPECT_EQ(Address(c), "0.0.0.0:502");
}

TEST(ConverterRules, NormalizeKeepsWhatIsSet) {
  Converter c{.id = "c1",
              .name = "line 1",
              .enabled = true,
              .transport = "udp",
              .bind = "10.0.0.1",
              .listenPort = 1502,
              .maxClients = 2,
              .framing = "modbus-ascii",
              .serialPort = "/dev/ttyS1",
              .baud = 19200,
              .dataBits = 7,
              .stopBits = 2,
              .parity = "even",
              .unitMap = {{1, 2}},
              .allowWrites = true,
              .timeoutMs = 250,
              .retries = 0,
              .minRequestIntervalMs = 0};
  Converter before = c;
  Normalize(c);
  EXPECT_EQ(c, before);

  // Below-zero values: the client limit and time-out are filled, a negative port is left for
  // the check to refuse.
  c.maxClients = -1;
  c.timeoutMs = -5;
  c.listenPort = -1;
  Normalize(c);
  EXPECT_EQ(c.maxClients, 8);
  EXPECT_EQ(c.timeoutMs, 1000);
  EXPECT_EQ(c.listenPort, -1);
  ASSERT_FALSE(Validate(c).has_value());
  EXPECT_EQ(Validate(c).error().Message(), "line 1: listen port -1 is not between 1 and 65535");
}

TEST(ConverterRules, Validate) {
  struct Case {
    std::string name;
    std::function<void(Converter&)> change;
    std::string want;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"defaults", [](Converter&) {}, ""},
      {"empty words pass", [](Converter& c) { c.transport = c.bind = c.framing = c.parity = ""; },
       ""},
      {"udp", [](Converter& c) { c.transport = "udp"; }, ""},
      {"transport in capitals, no name",
       [](Converter& c) {
         c.name = "";
         c.transport = "TCP";
       },
       "converter: transport \"TCP\" is neither tcp nor udp"},
      {"port 0", [](Converter& c) { c.listenPort = 0; },
       "gw: listen port 0 is not between 1 and 65535"},
      {"port 65536", [](Converter& c) { c.listenPort = 65536; },
       "gw: listen port 65536 is not between 1 and 65535"},
      {"port 65535", [](Converter& c) { c.listenPort = 65535; }, ""},
      {"bind ::", [](Converter& c) { c.bind = "::"; }, ""},
      {"bind ::1", [](Converter& c) { c.bind = "::1"; }, ""},
      {"bind IPv4", [](Converter& c) { c.bind = "192.168.1.10"; }, ""},
      {"bind host name", [](Converter& c) { c.bind = "plc.local"; },
       "gw: bind address \"plc.local\" is not an IP address"},
      {"bind with port", [](Converter& c) { c.bind = "10.0.0.1:502"; },
       "gw: bind address \"10.0.0.1:502\" is not an IP address"},
      {"bind IPv4 out of range", [](Converter& c) { c.bind = "10.0.0.256"; },
       "gw: bind address \"10.0.0.256\" is not an IP address"},
      {"framing", [](Converter& c) { c.framing = "rtu"; },
       "gw: framing \"rtu\" is neither modbus-rtu nor modbus-ascii"},
      {"ascii framing", [](Converter& c) { c.framing = "modbus-ascii"; }, ""},
      {"no serial port", [](Converter& c) { c.serialPort = ""; },
       "gw: no serial port, so there is nothing to convert"},
      {"blank serial port", [](Converter& c) { c.serialPort = " \t\u00a0"; },
       "gw: no serial port, so there is nothing to convert"},
      {"parity", [](Converter& c) { c.parity = "mark"; },
       "gw: parity \"mark\" is not none, even or odd"},
      {"parity odd", [](Converter& c) { c.parity = "odd"; }, ""},
      {"unit map ok",
       [](Converter& c) {
         c.unitMap = {{0, 1}, {255, 247}};
       },
       ""},
      {"from above 255",
       [](Converter& c) {
         c.unitMap = {{256, 1}};
       },
       "gw: incoming Unit ID 256 is not between 0 and 255"},
      {"from below 0",
       [](Converter& c) {
         c.unitMap = {{-1, 1}};
       },
       "gw: incoming Unit ID -1 is not between 0 and 255"},
      {"to 248",
       [](Converter& c) {
         c.unitMap = {{0, 248}};
       },
       "gw: slave ID 248 is not between 1 and 247"},
      {"to 0",
       [](Converter& c) {
         c.unitMap = {{3, 0}};
       },
       "gw: slave ID 0 is not between 1 and 247"},
      {"mapped twice",
       [](Converter& c) {
         c.unitMap = {{1, 10}, {1, 11}};
       },
       "gw: Unit ID 1 is mapped twice"},
      {"range checked before duplicates",
       [](Converter& c) {
         c.unitMap = {{1, 10}, {1, 0}};
       },
       "gw: slave ID 0 is not between 1 and 247"},
      {"first failure wins",
       [](Converter& c) {
         c.transport = "serial";
         c.listenPort = 0;
         c.serialPort = "";
       },
       "gw: transport \"serial\" is neither tcp nor udp"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Converter c;
    c.name = "gw";
    c.serialPort = "/dev/ttyUSB0";
    Normalize(c);
    tc.change(c);
    auto st = Validate(c);
    if (tc.want.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Message(), tc.want);
    }
  }
}

TEST(ConverterRules, Address) {
  struct Case {
    std::string bind;
    std::int64_t port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"::1", 502, "[::1]:502"},
      {"192.168.1.10", 502, "192.168.1.10:502"},
      {"0.0.0.0", 1502, "0.0.0.0:1502"},
      {"::", 502, "[::]:502"},
      {"fe80::1", 65535, "[fe80::1]:65535"},
  };
  for (const Case& tc : cases) {
    Converter c;
    c.bind = tc.bind;
    c.listenPort = tc.port;
    EXPECT_EQ(Address(c), tc.want) << tc.bind;
  }
}

TEST(ConverterRules, MapUnit) {
  struct Case {
    List<UnitMapping> map;
    std::uint8_t unit;
    std::optional<std::uint8_t> want;
  };
  const std::vector<Case> cases = {
      {List<UnitMapping>(), 6, 6},
      {List<UnitMapping>::Empty(), 0, 0},
      {List<UnitMapping>::Empty(), 255, 255},
      {{{5, 17}}, 5, 17},
      {{{5, 17}}, 6, std::nullopt},
      {{{5, 17}, {5, 18}}, 5, 17},  // the first entry wins
      {{{0, 1}, {255, 247}}, 255, 247},
      {{{0, 1}, {255, 247}}, 0, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Converter c;
    c.unitMap = cases[i].map;
    EXPECT_EQ(MapUnit(c, cases[i].unit), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace tarveloquin::project
