#include "protocols/memobus/driver.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "sources/driver.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::memobus {
namespace {

TEST(MemobusDriver, DeviceSettings) {
  struct ParityCase {
    std::string parity, letter;
  };
  const ParityCase parities[] = {{"odd", "O"}, {"none", "N"}, {"even", "E"}, {"", "E"},
                                 {"N", "N"},   {"Odd", "O"},  {"mark", "E"}};
  for (const auto& c : parities) {
    project::Device d;
    d.serialPort = "/dev/ttyS1";
    d.parity = c.parity;
    EXPECT_EQ(Driver().config(d)->parity, c.letter) << c.parity;
  }

  project::Device serial;
  serial.serialPort = "/dev/ttyS1";
  serial.parity = "odd";
  serial.unitId = 7;
  auto sc = Driver().config(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->framing, "rtu");
  EXPECT_EQ(sc->baud, 19200);
  EXPECT_EQ(sc->slave, 7);
  EXPECT_EQ(sc->timeoutSec, 3);
  EXPECT_EQ(sc->retries, 2);
  EXPECT_FALSE(sc->extended);
  EXPECT_EQ(Driver().link(serial), "/dev/ttyS1 0 station 7");

  project::Device tcp;
  tcp.host = "10.0.0.5";
  tcp.unitId = 0x105;  // the low 8 bits
  tcp.limits.timeoutMs = 2500;
  tcp.limits.retries = 4;
  auto tc = Driver().config(tcp);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->framing, "tcp");
  EXPECT_EQ(tc->port, 502);
  EXPECT_EQ(tc->slave, 5);
  EXPECT_EQ(tc->timeoutSec, 3);
  EXPECT_EQ(tc->retries, 4);
  EXPECT_EQ(Driver().link(tcp), "10.0.0.5:502 station 261");
  tcp.limits.timeoutMs = 1000;
  EXPECT_EQ(Driver().config(tcp)->timeoutSec, 1);
  tcp.limits.timeoutMs = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(Driver().config(tcp)->timeoutSec, 86'400);

  // A rate the port cannot run is refused, not run at the default.
  project::Device fast = serial;
  fast.baud = 4'000'001;
  EXPECT_EQ(Driver().config(fast).error().Message(), "baud rate must be 1-4000000");
  // A TCP link runs at no rate: a rate left in its settings keeps it deploying.
  project::Device fastTcp = tcp;
  fastTcp.baud = 9'000'000;
  EXPECT_TRUE(Driver().config(fastTcp)) << Driver().config(fastTcp).error().Message();

  // A station number whose low 8 bits are above 63 fails at connect, not at Dial.
  project::Device far;
  far.host = "10.0.0.5";
  far.unitId = 64;
  auto fc = Driver().config(far);
  ASSERT_TRUE(fc);
  Client client(*fc);
  EXPECT_EQ(client.Connect(base::Context()).error().Message(),
            "memobus: slave must be 1-63, got 64");
}

TEST(MemobusDriver, TagsAndRefusedWrites) {
  auto wide = Driver().item(tarveloquin::testing::PolledTag("wide", "mw100", "float64"));
  ASSERT_TRUE(wide) << wide.error().Message();
  EXPECT_EQ(wide->addr.String(), "MW00100");
  EXPECT_EQ(wide->words, 4);
  auto bad = Driver().item(tarveloquin::testing::PolledTag("bad", "MX1", "uint16"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "memobus: \"MX1\" does not start with a register type (MB, MW, ML, MF, IB, IW, IF)");

  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  auto errorOf = [&](std::string_view path, std::vector<std::uint16_t> words, base::Json value) {
    sources::WriteRequest request{.value = std::move(value), .words = std::move(words)};
    Item item{.addr = ParseAddress(path).value(), .words = 1};
    auto st = Driver().write(ctx, client, item, request);
    return st ? base::Error() : st.error();
  };
  EXPECT_EQ(errorOf("MW00001", {}, 1).Message(), "no value to write");
  EXPECT_EQ(errorOf("MW00001", {1, 2}, 1).Message(),
            "the tag's data type is 1 words wide but the value gives 2; set the data type to "
            "match");
  const base::Error iw = errorOf("IW0001", {1}, 1);
  EXPECT_EQ(iw.Message(), "memobus: IW is an input register and is read-only");
  EXPECT_TRUE(base::Is(iw, sources::kReadOnly));
  const base::Error ib = errorOf("IB00013", {1}, true);
  EXPECT_EQ(ib.Message(), "memobus: only MB bits are writable, got IB");
  EXPECT_TRUE(base::Is(ib, sources::kReadOnly));
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::memobus
