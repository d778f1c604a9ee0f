#include "protocols/dnp3/driver.hpp"

#include <gtest/gtest.h>

#include <string>

#include "project/catalogue.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

project::Device Dnp3Device(std::string host, std::string serialPort, std::int64_t unitId) {
  project::Device d;
  d.name = "rtu";
  d.protocol = "dnp3";
  d.host = std::move(host);
  d.serialPort = std::move(serialPort);
  d.unitId = unitId;
  return d;
}

TEST(Dnp3Driver, DeviceSettings) {
  project::Device tcp = Dnp3Device("10.0.0.5", "", 0);
  tcp.limits.timeoutMs = 900;  // not consulted: stored projects keep the 5 s
  auto c = ConfigOf(tcp);
  ASSERT_TRUE(c);
  const Config t = WithDefaults(*c);
  EXPECT_EQ(t.mode, "tcp");
  EXPECT_EQ(t.port, 20000);
  EXPECT_EQ(t.outstation, 10);  // unit 0 still means 10
  EXPECT_EQ(t.master, 1);
  EXPECT_EQ(t.timeout, std::chrono::seconds(5));
  EXPECT_EQ(LinkOf(tcp), "10.0.0.5:20000 outstation 0");

  struct ParityCase {
    std::string word;
    std::string letter;
  };
  for (const ParityCase& p : std::initializer_list<ParityCase>{
           {"even", "E"}, {"odd", "O"}, {"none", "N"}, {"", ""}, {"E", "E"}, {"ODD", "O"}}) {
    project::Device serial = Dnp3Device("", "/dev/ttyS0", 4);
    serial.parity = p.word;
    serial.baud = 19200;
    auto s = ConfigOf(serial);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->mode, "serial");
    EXPECT_EQ(s->parity, p.letter) << p.word;
    EXPECT_EQ(s->outstation, 4);
    EXPECT_EQ(LinkOf(serial), "/dev/ttyS0 19200 outstation 4");
  }
  EXPECT_EQ(ConfigOf(Dnp3Device("h", "", 70000)).error().Message(),
            "outstation address must be 0-65535");
}

TEST(Dnp3Driver, RegisteredReadOnlyWithItsAddressCheck) {
  EXPECT_TRUE(sources::Supported("dnp3"));
  auto d = project::FindProtocol("dnp3");
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(d->awaitingDriver);
  project::Tag tag;
  tag.source.path = "XY3";
  auto st = d->checkAddress(tag);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "XY3: unknown point class \"XY\" (use AI, AO, BI, BO or CO)");
  tag.source.path = "g30v5 idx0";
  EXPECT_TRUE(d->checkAddress(tag));
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
