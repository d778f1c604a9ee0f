// The Modbus source against pymodbus with a sparse register map, on the real clock.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "protocols/modbus/fake_device.hpp"
#include "protocols/modbus/source.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::modbus {
namespace {

using namespace std::chrono_literals;

project::Device Device(std::string id, int port, int unit) {
  return testing::TcpDevice(std::move(id), port, unit);
}

project::Tag Holding(std::string device, int address, int quantity = 1,
                     std::string type = "uint16") {
  project::Tag t;
  t.tagId = device + "-h" + std::to_string(address);
  t.name = t.tagId;
  t.enabled = true;
  t.source = {
      .deviceId = device, .registerType = "holding", .address = address, .quantity = quantity};
  t.dataType = type;
  t.pollIntervalMs = 100;
  return t;
}

struct Reads {
  std::mutex mu;
  std::vector<std::pair<int, int>> sent;  // address, quantity of every read request sent
  std::map<std::string, tags::Value> last;

  std::vector<std::pair<int, int>> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  tags::Value Last(const std::string& id) {
    std::lock_guard lock(mu);
    return last[id];
  }
};

TEST(SourcePeer, SparseMapMergesRetriesAloneWritesAndLosesTheLink) {
  tarveloquin::testing::PeerProcess peer(
      {tarveloquin::testing::kPython, testing::PeerScript(), "tcp", "--sparse"});
  auto portText = peer.ReadLine();
  ASSERT_TRUE(portText) << peer.Stderr();
  const int port = std::stoi(*portText);

  project::Project project;
  // The peer's unit answers well within 2 s even on a loaded machine; the ghost is given up on
  // after 300 ms.
  project.devices = {Device("plc", port, 1), Device("ghost", port, 9)};
  project.devices[0].limits.timeoutMs = 2000;
  // Holes at 10..19 and 25..39 of the peer's map; 30 is one of them.
  project.tags = {Holding("plc", 0, 2, "uint32"),
                  Holding("plc", 5),
                  Holding("plc", 9),
                  Holding("plc", 20),
                  Holding("plc", 24),
                  Holding("plc", 30),
                  Holding("plc", 40),
                  Holding("ghost", 0)};
  Manager manager;
  Reads reads;
  manager.SetTraffic([&](const TrafficEvent& ev) {
    if (!ev.tx || ev.function != 3 || ev.unit != 1) return;
    std::lock_guard lock(reads.mu);
    reads.sent.emplace_back(ev.address, ev.quantity);
  });
  std::vector<std::string> logs;
  std::mutex logMu;
  auto source = NewSource(manager, project, [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(logMu);
    logs.push_back(std::string(level) + " " + std::string(msg));
  });
  source->Start({}, [&](tags::Value v) {
    std::lock_guard lock(reads.mu);
    reads.last[v.tagId] = std::move(v);
  });

  // Round one: seven tags in three reads; the middle one covers a hole and is refused.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return reads.Sent().size() >= 3; }));
  const std::vector<std::pair<int, int>> first = {{0, 10}, {20, 11}, {40, 1}};
  auto sent = reads.Sent();
  EXPECT_EQ(std::vector(sent.begin(), sent.begin() + 3), first);
  // From round two on, the tags of the refused block are read alone and those that exist read.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return reads.Last("plc-h40").quality == tags::kGood && reads.Sent().size() >= 8; }));
  const std::vector<std::pair<int, int>> second = {{20, 1}, {24, 1}, {30, 1}, {0, 10}, {40, 1}};
  sent = reads.Sent();
  ASSERT_GE(sent.size(), 8u);
  EXPECT_EQ(std::vector(sent.begin() + 3, sent.begin() + 8), second);
  EXPECT_EQ(reads.Last("plc-h0").value, tags::AnyValue(double{1000 * 65536 + 1001}));
  EXPECT_EQ(reads.Last("plc-h20").value, tags::AnyValue(double{1020}));
  EXPECT_EQ(reads.Last("plc-h30").quality, tags::kBad);
  EXPECT_EQ(reads.Last("plc-h30").error, "modbus exception 02 Illegal Data Address");
  EXPECT_EQ(reads.Last("plc-h40").value, tags::AnyValue(double{1040}));

  // A unit the peer does not serve stays silent, on the same link.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return reads.Last("ghost-h0").quality == tags::kTimeout; }));
  EXPECT_EQ(reads.Last("ghost-h0").error, "no response within 300 ms");
  auto status = source->Status();
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0].state, "connected");
  EXPECT_EQ(status[0].link, "127.0.0.1:" + *portText);
  EXPECT_GE(status[0].exceptions, 1u);
  EXPECT_EQ(status[1].state, "error");
  EXPECT_EQ(status[1].lastError, "device is not responding: no response within 300 ms");

  // Writes land in the simulator.
  project::Tag written = Holding("plc", 7);
  ASSERT_TRUE(source->Write({}, {.tag = written, .words = {4242}}));
  project::Tag pair = Holding("plc", 21, 2);
  ASSERT_TRUE(source->Write({}, {.tag = pair, .words = {7, 8}}));
  project::Tag coil = written;
  coil.source.registerType = "coil";
  coil.source.address = 1;
  ASSERT_TRUE(source->Write({}, {.tag = coil, .words = {1}}));
  {
    auto bus = manager.Acquire({.protocol = "modbus-tcp", .host = "127.0.0.1", .port = port});
    ASSERT_TRUE(bus);
    auto r = (*bus)->Read({}, 1, 3, 7, 1, {.timeout = 2s});
    ASSERT_TRUE(r.Ok()) << r.error->msg;
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{4242}));
    r = (*bus)->Read({}, 1, 3, 21, 2, {.timeout = 2s});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{7, 8}));
    r = (*bus)->Read({}, 1, 1, 1, 1, {.timeout = 2s});
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.values, (std::vector<std::uint16_t>{1}));
    manager.Release(*bus);
  }

  // The peer goes away: the link is lost, and reconnecting is refused and backs off.
  peer.Stop();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return reads.Last("plc-h0").quality == tags::kDisconnected &&
           reads.Last("plc-h0").error.starts_with("link is down, next connection attempt in");
  })) << reads.Last("plc-h0").error;
  status = source->Status();
  EXPECT_EQ(status[0].state, "disconnected");
  EXPECT_NE(status[0].lastError, "");
  {
    std::lock_guard lock(logMu);
    int down = 0;
    for (const auto& line : logs) down += line.starts_with("warning device plc: link down") ? 1 : 0;
    EXPECT_EQ(down, 1);
  }
  source->Close();
  EXPECT_TRUE(manager.Buses().empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::modbus
