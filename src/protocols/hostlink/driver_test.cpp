#include "protocols/hostlink/driver.hpp"

#include <gtest/gtest.h>

#include "protocols/linkstream/test_writes.hpp"

namespace tarveloquin::protocols::hostlink {
namespace {

using namespace std::chrono_literals;

TEST(HostLinkDriver, DeviceSettings) {
  struct Case {
    std::string parity, letter;
  };
  const Case cases[] = {{"odd", "O"}, {"none", "N"}, {"even", "E"}, {"", "E"}, {"N", "E"}};
  for (const Case& c : cases) EXPECT_EQ(ParityLetter(c.parity), c.letter) << c.parity;

  project::Device serial;
  serial.serialPort = "/dev/ttyS1";
  serial.unitId = 7;
  auto sc = Driver().config(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->node, 7);
  EXPECT_EQ(sc->parity, "E");
  EXPECT_EQ(sc->timeout, base::Duration(3s));
  EXPECT_EQ(Driver().link(serial), "/dev/ttyS1 0");

  project::Device gateway;
  gateway.host = "10.0.0.5";
  gateway.port = 4001;
  gateway.limits.timeoutMs = 750;
  auto gc = Driver().config(gateway);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->mode, "tcp");
  EXPECT_EQ(gc->timeout, base::Duration(750ms));
  EXPECT_EQ(Driver().link(gateway), "10.0.0.5:4001");
}

TEST(HostLinkDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = {"D", 0}, .words = 1},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return Driver().write(ctx, client, item, request);
                                  });
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::hostlink
