#include "platform/serial.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

TEST(SerialPort, BytesCrossAPseudoTerminalPair) {
  testing::TempDir dir;
  testing::PtyPair pty(dir.Path());
  ASSERT_TRUE(pty.Ready());
  auto a = SerialPort::Open(pty.A(),
                            {.baud = 19200, .dataBits = 8, .parity = Parity::kEven, .stopBits = 2});
  ASSERT_TRUE(a) << a.error().Message();
  auto b = SerialPort::Open(pty.B(), {.baud = 250000});  // not a standard rate
  ASSERT_TRUE(b) << b.error().Message();

  const std::uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x0A, 0xC5, 0xCD};
  ASSERT_TRUE(a->Write(frame));
  b->SetReadTimeout(2s);
  std::array<std::uint8_t, 64> buf{};
  std::size_t got = 0;
  while (got < sizeof frame) {
    auto n = b->Read(std::span(buf).subspan(got));
    ASSERT_TRUE(n) << n.error().Message();
    ASSERT_GT(*n, 0u) << "nothing within the read time-out";
    got += *n;
  }
  EXPECT_EQ(got, sizeof frame);
  EXPECT_EQ(buf[7], 0xCD);

  // Nothing pending: a read waits out its time-out and gives 0.
  b->SetReadTimeout(20ms);
  auto n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // Input that arrived before a reset is gone after it.
  ASSERT_TRUE(a->Write(frame));
  b->SetReadTimeout(2s);
  ASSERT_TRUE(testing::WaitUntil([&] { return b->InputPending().value_or(0) == sizeof frame; }));
  ASSERT_TRUE(b->ResetInputBuffer());
  EXPECT_EQ(b->InputPending().value_or(99), 0u);
  b->SetReadTimeout(20ms);
  n = b->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  a->Close();
  a->Close();
  EXPECT_FALSE(a->IsOpen());
}

TEST(SerialPort, RefusesBadSettingsAndMissingPorts) {
  testing::TempDir dir;
  struct Case {
    std::string path;
    SerialSettings settings;
    std::string message;
  };
  const Case cases[] = {
      {"/dev/null", {.dataBits = 9}, "9 data bits are not valid (use 5 to 8)"},
      {"/dev/null", {.stopBits = 3}, "3 stop bits are not valid (use 1 or 2)"},
      {"/dev/null", {.baud = -5}, "baud rate -5 is not valid"},
      {(dir / "none").string(), {}, (dir / "none").string() + ": No such file or directory"},
      {"/dev/null", {}, "/dev/null: Inappropriate ioctl for device"},
  };
  for (const auto& c : cases) {
    auto port = SerialPort::Open(c.path, c.settings);
    ASSERT_FALSE(port) << c.path;
    EXPECT_EQ(port.error().Message(), c.message);
  }
}

TEST(SerialPort, ListsOnlyDeviceBackedPorts) {
  auto ports = ListSerialPorts();
  ASSERT_TRUE(ports) << ports.error().Message();
  for (const auto& p : *ports) {
    EXPECT_EQ(p.rfind("/dev/", 0), 0u) << p;
    EXPECT_EQ(p.find("/dev/pts"), std::string::npos) << p;
    EXPECT_NE(p, "/dev/tty") << p;
    EXPECT_NE(p, "/dev/console") << p;
  }
}

}  // namespace
}  // namespace tarveloquin::platform
