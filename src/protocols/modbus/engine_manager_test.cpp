// The engine's test reads and traffic records through this package's bus manager, against
// pymodbus's TCP server.
#include "protocols/modbus/engine_manager.hpp"

#include <gtest/gtest.h>

#include <any>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/testread.hpp"
#include "engine/traffic.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using base::Json;

class EngineManagerTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto port = peer.ReadLine();
    ASSERT_TRUE(port) << peer.Stderr();
    device.protocol = "modbus-tcp";
    device.host = "127.0.0.1";
    device.port = std::stoi(*port);
    device.unitId = 1;
    device.limits = project::kDefaultDeviceLimits;
    device.limits.timeoutMs = 3000;
    tag.source.registerType = "holding";
    tag.source.address = 10;
    tag.source.quantity = 1;
    tag.dataType = "uint16";
    engines.SetTraffic(
        [this](const engine::modbus::TrafficEvent& e) { engine::OnModbusTraffic(traffic, e); });
  }

  engine::TestResult Read() {
    return engine::TestRead({.manager = &engines}, base::Context(), device, tag);
  }

  tarveloquin::testing::PeerProcess peer{
      {tarveloquin::testing::kPython,
       (tarveloquin::testing::SourceDir() / "src/protocols/modbus/testdata/modbus_peer.py")
           .string(),
       "tcp"}};
  Manager manager;
  EngineManager engines{manager};
  diag::Ring<engine::ModbusTraffic> ring{100};
  std::mutex mu;
  std::uint64_t seq = 0;
  engine::TrafficDeps traffic{.ring = &ring, .nextId = [this] {
                                std::lock_guard lock(mu);
                                return ++seq;
                              }};
  project::Device device;
  project::Tag tag;
};

TEST_F(EngineManagerTest, TestReadAndItsTraffic) {
  tag.scale = 0.5;
  engine::TestResult r = Read();
  EXPECT_EQ(r.quality, "GOOD") << r.error;
  EXPECT_EQ(r.raw, std::vector<std::uint16_t>{1010});
  EXPECT_EQ(r.engineering, Json(505.0));
  EXPECT_GT(r.responseMs, 0);
  EXPECT_TRUE(manager.Buses().empty()) << "the test read kept its bus";

  std::vector<engine::ModbusTraffic> frames = ring.Snapshot();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[0].id, 1U);
  EXPECT_EQ(frames[0].direction, "tx");
  EXPECT_EQ(frames[0].status, "sent");
  EXPECT_EQ(frames[0].link, "127.0.0.1:" + std::to_string(device.port));
  EXPECT_EQ(frames[0].function, 3);
  EXPECT_EQ(frames[0].address, 10);
  EXPECT_EQ(frames[0].quantity, 1);
  EXPECT_EQ(frames[1].id, 2U);
  EXPECT_EQ(frames[1].direction, "rx");
  EXPECT_EQ(frames[1].status, "ok");
  EXPECT_EQ(frames[1].transactionId, frames[0].transactionId);
  // The response's PDU: function 3, 2 bytes, 0x03F2 (1010).
  EXPECT_TRUE(frames[1].rawHex.ends_with("03 02 03 F2")) << frames[1].rawHex;
}

TEST_F(EngineManagerTest, ExceptionsAndCoils) {
  tag.source.address = 150;  // the peer holds 0..99
  engine::TestResult r = Read();
  EXPECT_EQ(r.quality, "BAD");
  EXPECT_NE(r.error, "");
  std::vector<engine::ModbusTraffic> frames = ring.Snapshot();
  ASSERT_EQ(frames.size(), 2U);
  EXPECT_EQ(frames[1].status, "exception");
  EXPECT_EQ(frames[1].exception, 2);

  tag.source.registerType = "coil";
  tag.source.address = 3;
  tag.dataType = "int32";  // a coil reads as a bool whatever the type says
  r = Read();
  EXPECT_EQ(r.quality, "GOOD") << r.error;
  EXPECT_EQ(r.decoded, Json(true));
}

TEST_F(EngineManagerTest, NothingListeningIsDisconnected) {
  peer.Stop();
  device.limits.retries = 0;
  engine::TestResult r = Read();
  EXPECT_EQ(r.quality, "DISCONNECTED") << r.error;
  EXPECT_NE(r.error, "");
  EXPECT_TRUE(manager.Buses().empty());
}

// The converters and the object shared with the Modbus source come from the same manager; a
// converter holds its serial bus until it stops.
TEST(EngineManager, ConvertersAndTheSharedManager) {
  Manager manager;
  EngineManager engines(manager, {.listenAddress = "127.0.0.1:0"});
  sources::Services services;
  engines.Provide(services);
  EXPECT_EQ(services.Get<Manager>().get(), &manager);

  project::Converter cfg;
  cfg.name = "line1";
  cfg.enabled = true;
  cfg.transport = "tcp";
  cfg.listenPort = 502;
  cfg.framing = "modbus-rtu";
  cfg.baud = 9600;
  auto bad = engines.NewConverter(cfg, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "line1: no serial port, so there is nothing to convert");

  cfg.serialPort = "/dev/ttyFAKE0";
  auto made = engines.NewConverter(cfg, {});
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_TRUE((*made)->Start(base::Context()));
  EXPECT_EQ(manager.Buses().size(), 1U);
  (*made)->Stop();
  EXPECT_TRUE(manager.Buses().empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
