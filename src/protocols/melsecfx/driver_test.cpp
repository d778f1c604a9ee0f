#include "protocols/melsecfx/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_writes.hpp"
#include "sources/registry.hpp"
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
  auto sc = Driver().config(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->parity, "E");
  EXPECT_EQ(sc->dataBits, 0);  // 7 when the line opens
  EXPECT_EQ(sc->timeout, base::Duration(3s));
  EXPECT_EQ(Driver().link(serial), "COM3 19200");

  project::Device gateway;
  gateway.host = "gw";
  gateway.port = 5001;
  gateway.limits.timeoutMs = 400;
  auto gc = Driver().config(gateway);
  ASSERT_TRUE(gc);
  EXPECT_EQ(gc->mode, "tcp");
  EXPECT_EQ(gc->timeout, base::Duration(400ms));
  EXPECT_EQ(Driver().link(gateway), "gw:5001");

  gateway.dataBits = 6;
  EXPECT_FALSE(Driver().config(gateway));
}

TEST(FxDriver, TagReadsAndWritesOnTheLine) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  project::Device d;
  d.serialPort = pty.Path();
  d.limits.timeoutMs = 500;
  Client client(Driver().config(d).value());
  auto item = [](std::string path, std::string type) {
    return Driver()
        .item(tarveloquin::testing::PolledTag("t", std::move(path), std::move(type)))
        .value();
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
  EXPECT_EQ(*Driver().read(ctx, client, d10), (std::vector<std::uint16_t>{0x0002, 0x0001}));
  EXPECT_EQ(*Driver().read(ctx, client, x7), (std::vector<std::uint16_t>{1}));
  sources::WriteRequest on{.value = 7, .words = {7}};
  EXPECT_TRUE(Driver().write(ctx, client, y10, on));
  sources::WriteRequest two{.value = 1, .words = {0x0002, 0x00F0}};
  EXPECT_TRUE(Driver().write(ctx, client, d10, two));
  plc.join();

  linkstream::ExpectRefusedWrites(d10, [&](const Item& item, const sources::WriteRequest& request) {
    return Driver().write(ctx, client, item, request);
  });
}

// Two devices on one programming port, each polling its own tags of the one PLC, built as a run
// builds them (the registered driver, the run's services): they share the port's line and each
// exchange holds it, so neither loses its link and each tag reads its own word.
TEST(FxPoll, TwoDevicesShareTheirPort) {
  linkstream::TestPty pty;
  ASSERT_TRUE(pty.Ready());
  std::atomic<bool> stop{false};
  std::thread plc([&] {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    while (!stop) {
      // STX "0", four hex digits of address, two of count, ETX, two of sum.
      std::string request = pty.ReadUntil(kEtx, 200ms);
      if (request.empty()) continue;
      request += pty.Read(2);
      if (request.size() != 11 || request[1] != '0') continue;
      const int addr = std::stoi(request.substr(2, 4), nullptr, 16);
      std::this_thread::sleep_for(20ms);  // the PLC's scan and the line's few characters
      const std::string digits = addr == 0x1000 ? "3412" : addr == 0x1002 ? "7856" : "0000";
      unsigned sum = 0x03;
      for (char c : digits) sum += static_cast<unsigned char>(c);
      pty.Send("\x02" + digits + "\x03" + kDigits[(sum >> 4) & 0xF] + kDigits[sum & 0xF]);
    }
  });
  project::Device a = tarveloquin::testing::PolledDevice(std::string(kProtocol), 1000);
  a.serialPort = pty.Path();
  auto line = linkstream::TwoStationsOnOneLine(a, "plc2", 0);
  project::Project project;
  project.devices = project::List<project::Device>(line.devices);
  project.tags = {tarveloquin::testing::PolledTag("first", "D0", "uint16"),
                  tarveloquin::testing::PolledTag("second", "D1", "uint16")};
  project.tags[1].source.deviceId = "plc2";
  sources::Deps deps;
  sources::FileRunServices(deps.services);
  auto built = sources::BuildAll(project, deps);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  sources::Driver& driver = *built->front().driver;
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  driver.Start(base::Context(), emitted.Fn());
  auto count = [&](std::string_view id) {
    std::lock_guard lock(emitted.mu);
    return std::ranges::count_if(emitted.values,
                                 [&](const tags::Value& v) { return v.tagId == id; });
  };
  // Several rounds of each device, every one of them a good reading of its own word.
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return count("first") >= 10 && count("second") >= 10; }));
  driver.Close();
  stop = true;
  plc.join();
  std::lock_guard lock(emitted.mu);
  for (const tags::Value& v : emitted.values) {
    ASSERT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
    EXPECT_EQ(v.Number(), v.tagId == "first" ? 0x1234 : 0x5678) << v.tagId;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
