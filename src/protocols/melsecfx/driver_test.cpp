#include "protocols/melsecfx/driver.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_writes.hpp"
#include "support/emitted.hpp"

namespace tarveloquin::protocols::melsecfx {
namespace {

using namespace std::chrono_literals;

std::string FxRequestOn(const linkstream::TestPty& pty) {
  std::string frame = pty.ReadUntil(kEtx);
  return frame + pty.Read(2);
}

TEST(FxDriver, DeviceSettings) {
  struct ParityCase {
    std::string parity, letter;
  };
  const ParityCase parities[] = {{"odd", "O"}, {"none", "N"}, {"even", "E"}, {"", "E"}};
  for (const ParityCase& c : parities) EXPECT_EQ(ParityLetter(c.parity), c.letter) << c.parity;

  project::Device serial;
  serial.serialPort = "COM3";
  serial.baud = 19200;
  auto sc = ConfigOf(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->parity, "E");
  EXPECT_EQ(sc->dataBits, 0);  // 7 when the line opens
  EXPECT_EQ(sc->timeout, base::Duration(3s));
  EXPECT_EQ(LinkOf(serial), "COM3 19200");

  project::Device gateway;
  gateway.host = "gw";
  gateway.port = 5001;
  gateway.limits.timeoutMs = 400;
  auto gc = ConfigOf(gateway);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->mode, "tcp");
  EXPECT_EQ(gc->timeout, base::Duration(400ms));
  EXPECT_EQ(LinkOf(gateway), "gw:5001");

  gateway.dataBits = 6;
  EXPECT_FALSE(ConfigOf(gateway));
}

TEST(FxDriver, TagReadsAndWritesOnTheLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  project::Device d;
  d.serialPort = pty.Path();
  d.limits.timeoutMs = 500;
  Client client(ConfigOf(d).value());
  auto item = [](std::string path, std::string type) {
    return ItemOf(tarveloquin::testing::PolledTag("t", std::move(path), std::move(type))).value();
  };
  const Item d10 = item("D10", "int32"), x7 = item("X7", "bool"), y10 = item("y10", "bool");
  std::thread plc([&] {
    // A 32-bit tag on D10 reads 4 bytes from 0x1014.
    EXPECT_EQ(FxRequestOn(pty), Frame("0101404"));
    pty.Send(Frame("02000100"));
    EXPECT_EQ(FxRequestOn(pty), Frame("0008001"));
    pty.Send(Frame("80"));
    // Y10 is output 8: bit address 0x0508, sent low byte first.
    EXPECT_EQ(FxRequestOn(pty), Frame("70805"));
    pty.Send("\x06");
    EXPECT_EQ(FxRequestOn(pty), Frame("11014040200F000"));
    pty.Send("\x06");
  });
  base::Context ctx;
  EXPECT_EQ(*ReadTag(ctx, client, d10), (std::vector<std::uint16_t>{0x0002, 0x0001}));
  EXPECT_EQ(*ReadTag(ctx, client, x7), (std::vector<std::uint16_t>{1}));
  sources::WriteRequest on{.value = 7, .words = {7}};
  EXPECT_TRUE(WriteTag(ctx, client, y10, on));
  sources::WriteRequest two{.value = 1, .words = {0x0002, 0x00F0}};
  EXPECT_TRUE(WriteTag(ctx, client, d10, two));
  plc.join();

  linkstream::ExpectRefusedWrites(d10, [&](const Item& item, const sources::WriteRequest& request) {
    return WriteTag(ctx, client, item, request);
  });
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
