#include "protocols/melsecfx/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "protocols/linkstream/test_lines.hpp"
#include "protocols/linkstream/test_pty.hpp"
#include "protocols/linkstream/test_station.hpp"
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

// A PLC on the programming port, from the protocol's published layout: a read is STX, "0", four
// hex digits of byte address, two of count, ETX and the two hex digits of the sum of what follows
// STX up to ETX; D0 holds 0x1234 and D1 0x5678. A request starts at its STX, so what another
// protocol's device on the line is sent is passed over.
class FxPlc {
 public:
  explicit FxPlc(const linkstream::TestPty& pty) : thread_([this, &pty] { Serve(pty); }) {}
  ~FxPlc() {
    stop_ = true;
    thread_.join();
  }

 private:
  void Serve(const linkstream::TestPty& pty) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    while (!stop_) {
      std::string request = pty.ReadUntil(kEtx, 200ms);
      if (request.empty()) continue;
      request += pty.Read(2, 200ms);
      if (const auto stx = request.rfind(kStx); stx != std::string::npos) request.erase(0, stx);
      if (request.size() != 11 || request[1] != '0') continue;
      const int addr = std::stoi(request.substr(2, 4), nullptr, 16);
      const std::string digits = addr == 0x1000 ? "3412" : addr == 0x1002 ? "7856" : "0000";
      unsigned sum = 0x03;
      for (char c : digits) sum += static_cast<unsigned char>(c);
      std::this_thread::sleep_for(2ms);
      pty.Send("\x02" + digits + "\x03" + kDigits[(sum >> 4) & 0xF] + kDigits[sum & 0xF]);
    }
  }
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A PLC on the port beside a MEMOBUS station that is not there (the line at 9600 8N1 for both):
// the station gives the line back and is backed off, and after its second silence (at 0 s and
// 3 s) it is not asked again before the PLC has had nine times what its silence cost (its 1 s
// time-out and the 2 s settle after it, which the PLC's reads wait for in full: their replies
// name no station). From then on the PLC keeps at least 0.9 of its readings alone.
TEST(FxPoll, ASilentNeighbourCostsThePlcLittle) {
  using Steady = std::chrono::steady_clock;
  auto run = [](bool withSilent) {
    linkstream::TestPty pty;
    EXPECT_TRUE(pty.Ready());
    FxPlc plc(pty);
    project::Device fx = tarveloquin::testing::PolledDevice(std::string(kProtocol), 100);
    fx.serialPort = pty.Path();
    fx.baud = 9600;
    fx.dataBits = 8;
    fx.parity = "none";
    fx.limits.reconnectIntervalMs = 250;
    fx.limits.maxBackoffMs = 2000;
    project::Device station = fx;
    station.id = station.name = "quiet";
    station.protocol = "yaskawa-memobus";
    station.unitId = 4;
    station.limits.timeoutMs = 1000;  // its time-out is in whole seconds
    project::Project project;
    project.tags = {tarveloquin::testing::PolledTag("live", "D0", "uint16"),
                    tarveloquin::testing::PolledTag("silent", "MW00100", "uint16")};
    for (auto& t : project.tags) t.pollIntervalMs = 50;
    project.tags[1].source.deviceId = "quiet";
    project.devices = project::List<project::Device>({fx});
    if (withSilent) {
      project.devices = project::List<project::Device>({fx, station});
    } else {
      project.tags.pop_back();
    }
    sources::Deps deps;
    sources::FileRunServices(deps.services);
    auto built = sources::BuildAll(project, deps);
    EXPECT_TRUE(built.has_value()) << built.error().Message();
    if (!built) return 0;
    EXPECT_EQ(built->size(), withSilent ? 2u : 1u);
    tarveloquin::testing::Emitted emitted;  // outlives the drivers
    const auto start = Steady::now();
    for (auto& b : *built) b.driver->Start(base::Context(), emitted.Fn());
    // Sleeping spans the measurement; it synchronises nothing.
    std::this_thread::sleep_until(start + 6500ms);
    const int before = linkstream::GoodCount(emitted, "live");
    std::this_thread::sleep_until(start + 10700ms);
    const int readings = linkstream::GoodCount(emitted, "live") - before;
    for (auto& b : *built) b.driver->Close();
    linkstream::ExpectOnlyRightValues(emitted, {{"live", 0x1234}});
    return readings;
  };
  const int alone = run(false);
  const int beside = run(true);
  std::cout << "live readings: " << alone << " alone, " << beside << " beside a silent device\n";
  EXPECT_GE(alone, 20);
  EXPECT_GE(beside * 10, alone * 9) << beside << " good readings beside, " << alone << " alone";
}

}  // namespace
}  // namespace tarveloquin::protocols::melsecfx
