#include "protocols/canopen/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/canopen/bus.hpp"
#include "support/canopen_node.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::CanopenNode;
using tarveloquin::testing::Emitted;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::WaitUntil;

// A node with the device type (the object the connection probes) and the objects the cases read.
void StockCanopenNode(CanopenNode& node) {
  node.Set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00});
  node.Set(0x1008, 0, {'C', 'A', 'N', 'o', 'p', 'e', 'n', ' ', 'n', 'o', 'd', 'e'});
  node.Set(0x6401, 1, {0x34, 0x12});
  node.Set(0x2000, 1, {0xFF, 0xFF, 0xFF, 0xFF});
  node.Set(0x2000, 2, {0, 0, 0, 0, 0, 0, 0, 0x80});
  node.Set(0x2000, 3, {0x00, 0x00, 0x80, 0x3F});
  node.Set(0x6200, 1, {0x00, 0x00});
}

project::Device CanopenNodeDevice(const std::string& bus, int node, std::int64_t timeoutMs = 500) {
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), timeoutMs);
  d.interface = bus;
  d.unitId = node;
  return d;
}

base::Result<std::unique_ptr<sources::Driver>> StartCanopenDriver(
    const project::Project& project, const project::Device& d, Emitted& emitted,
    base::Clock& clock = base::SystemClock()) {
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d)}};
  auto driver = sources::NewPolled(PolledSpecOn(clock), project, std::move(devices), {});
  if (driver) (*driver)->Start(base::Context(), emitted.Fn());
  return driver;
}

// The SDO download requests the node heard (command specifiers 1: initiate, 0: segment).
std::size_t DownloadRequests(const CanopenNode& node) {
  std::size_t n = 0;
  for (const auto& request : node.Requests()) {
    if (!request.empty() && (request[0] >> 5) <= 1) ++n;
  }
  return n;
}

bool CanopenGoodWith(Emitted& emitted, const char* tag, const tags::AnyValue& want) {
  auto v = emitted.Last(tag);
  return v && v->quality == tags::kGood && v->value == want && v->value.GetKind() == want.GetKind();
}

TEST(CanopenDriver, SettingsDialAndConnect) {
  project::Device d;
  DeviceSettings s = SettingsOf(d);
  EXPECT_EQ(s.iface, "can0");
  EXPECT_EQ(s.timeout, base::Duration(2s));
  EXPECT_EQ(LinkOf(s), "can0 node 0");
  d.interface = " vcan1 ";
  d.unitId = 12;
  d.limits.timeoutMs = 150;
  s = SettingsOf(d);
  EXPECT_EQ(s.timeout, base::Duration(150ms));
  EXPECT_EQ(LinkOf(s), "vcan1 node 12");

  for (std::int64_t bad : {0, 128, -1}) {
    s.node = bad;
    auto conn = Dial(s, base::SystemClock());
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Message(), fmt::format("canopen: node id {} is not 1-127", bad));
  }

  // No bus of that name: the bus's own error, unchanged.
  s.node = 1;
  s.iface = "canopen-test-nowhere";
  auto nowhere = Dial(s, base::SystemClock()).value();
  auto refused = nowhere->Connect({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("canopen: opening canopen-test-nowhere: "))
      << refused.error().Message();
  EXPECT_FALSE(nowhere->Connected());

  // A node that does not answer the probe, and one without a device type.
  TestBus bus("canopen-test-connect");
  CanopenNode node(bus.Wire(), 7);
  s.iface = bus.Name();
  s.timeout = 100ms;
  const struct {
    int node;
    const char* want;
  } cases[] = {
      {9,
       "canopen: node 9 on canopen-test-connect does not answer: canopen: node 9 did not answer "
       "the SDO request"},
      {7,
       "canopen: node 7 on canopen-test-connect does not answer: canopen: node refused 0x1000/0: "
       "the object does not exist in the object dictionary"},
  };
  for (const auto& c : cases) {
    s.node = c.node;
    auto conn = Dial(s, base::SystemClock()).value();
    auto failed = conn->Connect({});
    ASSERT_FALSE(failed) << c.node;
    EXPECT_EQ(failed.error().Message(), c.want);
    EXPECT_FALSE(conn->Connected());
  }
  node.Set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00});
  auto conn = Dial(s, base::SystemClock()).value();
  ASSERT_TRUE(conn->Connect({}));
  EXPECT_TRUE(conn->Connected());
  conn->Close();
  EXPECT_FALSE(conn->Connected());
}

// Reads through the driver's read: SDO objects by type, unsigned values as integers below 2^63
// and floats above, and bytes of the transmit PDO the node last sent.
TEST(CanopenDriver, ReadsObjectsAndPdoBytes) {
  TestBus bus("canopen-test-reads");
  CanopenNode node(bus.Wire(), 5);
  StockCanopenNode(node);
  auto conn = Dial(SettingsOf(CanopenNodeDevice(bus.Name(), 5)), base::SystemClock()).value();
  ASSERT_TRUE(conn->Connect({}));

  auto read = [&](const char* address, const char* dataType) {
    return ReadValue({}, *conn, ParseRef(address, LibType(dataType)).value());
  };
  auto noPdo = read("tpdo1", "uint16");
  ASSERT_FALSE(noPdo);
  EXPECT_EQ(noPdo.error().Message(),
            "canopen: no TPDO1 from node 5 yet (a node sends PDOs in the operational state)");
  EXPECT_FALSE(base::IsTimeout(noPdo.error()));

  const std::uint8_t pdo[] = {0x01, 0x00, 0x10, 0x27, 0xFF};
  node.SendTPDO(1, pdo);
  ASSERT_TRUE(WaitUntil([&] { return conn->Held()->PDO(5, 1).has_value(); }));

  const struct {
    const char* address;
    const char* dataType;
    tags::AnyValue want;
    const char* error;
  } cases[] = {
      {"0x6401/1", "int16", std::int64_t{4660}, ""},
      {"0x2000/1", "uint32", std::int64_t{4294967295}, ""},
      {"0x2000/2", "uint64", std::uint64_t{9223372036854775808u}, ""},
      {"0x2000/3", "float", 1.0, ""},
      {"0x1008", "string", "CANopen node", ""},
      {"0x1008", "hex", "43414e6f70656e206e6f6465", ""},
      {"tpdo1", "bool", true, ""},
      {"tpdo1 byte 2", "int16", std::int64_t{10000}, ""},
      {"tpdo1 byte 4", "int16", {}, "canopen: the object holds 1 bytes, a int16 needs 2"},
      {"tpdo1 byte 6", "uint16", {}, "canopen: TPDO1 of node 5 has 5 bytes, none at 6"},
      {"0x6401/2",
       "int16",
       {},
       "canopen: node refused 0x6401/2: the object does not exist in the object dictionary"},
  };
  for (const auto& c : cases) {
    auto got = read(c.address, c.dataType);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << c.address << ": " << got.error().Message();
      ASSERT_TRUE(got->value.has_value()) << c.address;
      EXPECT_EQ(got->value->GetKind(), c.want.GetKind()) << c.address;
      EXPECT_EQ(*got->value, c.want) << c.address;
    } else {
      ASSERT_FALSE(got) << c.address;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(conn->Connected());
  conn->Close();
}

// The driver on the generic poller: SDO reads and writes, TPDO bytes, a PDO write refused and a
// value that does not fit refused, both with nothing sent.
TEST(CanopenDriver, PollsAndWritesOnTheGenericPoller) {
  TestBus bus("canopen-test-poll");
  CanopenNode node(bus.Wire(), 5);
  StockCanopenNode(node);
  project::Project project;
  project.tags = {
      PolledTag("ai", "0x6401/1", "int16"),    PolledTag("u32", "0x2000/1", "uint32"),
      PolledTag("u64", "0x2000/2", "uint64"),  PolledTag("out", "0x6200/1", "uint16"),
      PolledTag("name", "0x1008/0", "string"), PolledTag("pdo", "tpdo2 byte 2", "int16")};
  Emitted emitted;  // outlives the driver
  auto driver = StartCanopenDriver(project, CanopenNodeDevice(bus.Name(), 5), emitted);
  ASSERT_TRUE(driver) << driver.error().Message();
  // The master hears the node's PDOs once the device connected.
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));
  const std::uint8_t pdo[] = {0x00, 0x00, 0x10, 0x27};
  node.SendTPDO(2, pdo);
  ASSERT_TRUE(WaitUntil([&] {
    return CanopenGoodWith(emitted, "ai", std::int64_t{4660}) &&
           CanopenGoodWith(emitted, "u32", std::int64_t{4294967295}) &&
           CanopenGoodWith(emitted, "u64", std::uint64_t{9223372036854775808u}) &&
           CanopenGoodWith(emitted, "pdo", std::int64_t{10000}) &&
           CanopenGoodWith(emitted, "name", "CANopen node");
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, "canopen-test-poll node 5");

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(writer->CanWrite());
  const auto ctx = base::Context().WithTimeout(5s);
  ASSERT_TRUE(writer->Write(ctx, {.tag = project.tags[3], .value = 513.0}));
  EXPECT_EQ(node.Get(0x6200, 1), (CanopenNode::Bytes{0x01, 0x02}));
  ASSERT_TRUE(writer->Write(ctx, {.tag = project.tags[4], .value = "pump station 7"}));
  EXPECT_EQ(node.Get(0x1008, 0), (CanopenNode::Bytes{'p', 'u', 'm', 'p', ' ', 's', 't', 'a', 't',
                                                     'i', 'o', 'n', ' ', '7'}));
  ASSERT_TRUE(WaitUntil([&] {
    return CanopenGoodWith(emitted, "out", std::int64_t{513}) &&
           CanopenGoodWith(emitted, "name", "pump station 7");
  }));

  const std::size_t downloads = DownloadRequests(node);
  auto refused = writer->Write(ctx, {.tag = project.tags[5], .value = 1.0});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), sources::kReadOnly));
  EXPECT_EQ(refused.error().Message(),
            "read-only: a transmit PDO is what the node sends; write the object by SDO instead");
  auto tooBig = writer->Write(ctx, {.tag = project.tags[3], .value = 70000.0});
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Message(), "canopen: 70000 does not fit a uint16");
  EXPECT_EQ(DownloadRequests(node), downloads);
  for (const auto& frame : node.Heard()) {
    // No receive PDO either: only SDO requests went to the node.
    EXPECT_EQ(frame.id, 0x605u) << fmt::format("{:#x}", frame.id);
  }
  EXPECT_EQ(node.Get(0x6200, 1), (CanopenNode::Bytes{0x01, 0x02}));
  (*driver)->Close();
}

// A node that stops answering gives per-tag time-outs, and a device whose every read fails shows
// the failure rather than "connected"; its tags read again, and it is connected again, when it
// answers.
TEST(CanopenDriver, SilentNodeGivesPerTagErrors) {
  TestBus bus("canopen-test-silent");
  CanopenNode node(bus.Wire(), 3);
  StockCanopenNode(node);
  project::Project project;
  project.tags = {PolledTag("ai", "0x6401/1", "int16")};
  Emitted emitted;
  auto driver = StartCanopenDriver(project, CanopenNodeDevice(bus.Name(), 3, 100), emitted);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));
  node.Silent(true);
  ASSERT_TRUE(emitted.WaitForQuality("ai", tags::kTimeout));
  EXPECT_EQ(emitted.Last("ai")->error, "canopen: node 3 did not answer the SDO request");
  ASSERT_TRUE(WaitUntil([&] { return (*driver)->Status().at(0).state == device::kStateError; }));
  node.Silent(false);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));
  EXPECT_TRUE(
      WaitUntil([&] { return (*driver)->Status().at(0).state == device::kStateConnected; }));
  (*driver)->Close();
}

// A master that failed (its adapter pulled out) is given up: the device dials anew, takes a new
// master of the interface once the adapter is back and reads again.
TEST(CanopenDriver, FailedMasterIsReplacedAfterANewDial) {
  TestBus bus("canopen-test-failed");
  std::optional<CanopenNode> node(std::in_place, bus.Wire(), 4);
  StockCanopenNode(*node);
  project::Project project;
  project.tags = {PolledTag("ai", "0x6401/1", "int16")};
  Emitted emitted;
  auto driver = StartCanopenDriver(project, CanopenNodeDevice(bus.Name(), 4, 100), emitted);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));

  auto held = MasterFor(bus.Name(), 0s);
  ASSERT_TRUE(held);
  const std::shared_ptr<Master> failed = *held;
  failed->Release();
  bus.Wire().Unplug();
  ASSERT_TRUE(WaitUntil([&] { return failed->Failed().has_value(); }));
  ASSERT_TRUE(emitted.WaitForQuality("ai", tags::kDisconnected));
  node.reset();
  node.emplace(bus.Wire(), 4);
  StockCanopenNode(*node);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));
  auto now = MasterFor(bus.Name(), 0s);
  ASSERT_TRUE(now);
  EXPECT_NE(now->get(), failed.get());
  EXPECT_FALSE((*now)->Failed());
  (*now)->Release();
  (*driver)->Close();
}

// Devices on one interface share its master and so the time-out of the device that opened it:
// a silent node behind a 60 s device fails at the first device's 200 ms.
TEST(CanopenDriver, DevicesShareTheFirstTimeout) {
  TestBus bus("canopen-test-shared");
  CanopenNode first(bus.Wire(), 1);
  StockCanopenNode(first);
  CanopenNode second(bus.Wire(), 2);
  second.Silent(true);

  project::Project one;
  one.tags = {PolledTag("a", "0x6401/1", "int16")};
  Emitted emittedOne;
  auto driverOne = StartCanopenDriver(one, CanopenNodeDevice(bus.Name(), 1, 200), emittedOne);
  ASSERT_TRUE(driverOne);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emittedOne, "a", std::int64_t{4660}); }));

  project::Project two;
  two.tags = {PolledTag("b", "0x6401/1", "int16")};
  Emitted emittedTwo;
  const auto started = std::chrono::steady_clock::now();
  auto driverTwo = StartCanopenDriver(two, CanopenNodeDevice(bus.Name(), 2, 60000), emittedTwo);
  ASSERT_TRUE(driverTwo);
  ASSERT_TRUE(emittedTwo.WaitForQuality("b", tags::kDisconnected));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(emittedTwo.Last("b")->error,
            "canopen: node 2 on canopen-test-shared does not answer: canopen: node 2 did not "
            "answer the SDO request");
  auto m = MasterFor(bus.Name(), 60s);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Timeout(), base::Duration(200ms));
  (*m)->Release();
  (*driverTwo)->Close();
  (*driverOne)->Close();
}

// A write (and a read) waits for another device's SDO transfer on the shared master no longer
// than its context allows, and then sends nothing; once the transfer ended it goes through.
TEST(CanopenDriver, WaitsForTheMasterOnlyAsLongAsItsContext) {
  TestBus bus("canopen-test-write-context");
  CanopenNode busy(bus.Wire(), 1);
  StockCanopenNode(busy);
  CanopenNode target(bus.Wire(), 2);
  StockCanopenNode(target);
  // The first device's long time-out is the master's.
  auto first = Dial(SettingsOf(CanopenNodeDevice(bus.Name(), 1, 10000)), base::SystemClock());
  auto second = Dial(SettingsOf(CanopenNodeDevice(bus.Name(), 2)), base::SystemClock());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE((*first)->Connect({}));
  ASSERT_TRUE((*second)->Connect({}));

  const Ref in = ParseRef("0x6401/1", "int16").value();
  const Ref out = ParseRef("0x6200/1", "uint16").value();
  busy.HoldAnswers(true);
  const std::size_t asked = busy.Requests().size();
  std::optional<base::Result<sources::Reading>> slow;
  std::jthread reader([&] { slow = ReadValue({}, **first, in); });
  // The node heard the read's request: the reader's transfer holds the master.
  ASSERT_TRUE(WaitUntil([&] { return busy.Requests().size() > asked; }));

  // Checked without leaving early, so the held answer is released below whatever happens.
  const std::size_t targetAsked = target.Requests().size();
  auto write = WriteValue(base::Context().WithTimeout(100ms), **second, out, {.value = 7.0});
  EXPECT_TRUE(!write && base::Is(write.error(), base::kDeadlineExceeded))
      << (write ? std::string("written") : write.error().Message());
  auto read = ReadValue(base::Context().WithTimeout(100ms), **second, in);
  EXPECT_TRUE(!read && base::Is(read.error(), base::kDeadlineExceeded))
      << (read ? std::string("read") : read.error().Message());
  EXPECT_EQ(target.Requests().size(), targetAsked);

  busy.ReleaseHeld();
  reader.join();
  ASSERT_TRUE(slow.has_value() && slow->has_value());
  EXPECT_EQ(*(*slow)->value, tags::AnyValue(std::int64_t{4660}));
  ASSERT_TRUE(WriteValue(base::Context().WithTimeout(5s), **second, out, {.value = 7.0}));
  EXPECT_EQ(target.Get(0x6200, 1), (CanopenNode::Bytes{0x07, 0x00}));
  (*second)->Close();
  (*first)->Close();
}

// Stopping the driver gives back its devices' holds, and the last closes the master.
TEST(CanopenDriver, StoppingTheDriverClosesTheMaster) {
  TestBus bus("canopen-test-stop");
  CanopenNode node(bus.Wire(), 6);
  StockCanopenNode(node);
  project::Project project;
  project.tags = {PolledTag("ai", "0x6401/1", "int16")};
  Emitted emitted;
  auto driver = StartCanopenDriver(project, CanopenNodeDevice(bus.Name(), 6), emitted);
  ASSERT_TRUE(driver);
  ASSERT_TRUE(WaitUntil([&] { return CanopenGoodWith(emitted, "ai", std::int64_t{4660}); }));
  auto held = MasterFor(bus.Name(), 0s);
  ASSERT_TRUE(held);
  const std::shared_ptr<Master> master = *held;
  master->Release();
  EXPECT_FALSE(master->Failed());
  (*driver)->Close();
  ASSERT_TRUE(master->Failed().has_value());
  EXPECT_EQ(master->Failed()->Message(), "canopen: master closed");
}

// The fake clock, with a wall time that can jump on its own as a time sync moves it.
class CanopenWallJumpClock final : public base::Clock {
 public:
  explicit CanopenWallJumpClock(base::FakeClock& fake) : fake_(fake) {}
  base::Time Now() const override { return fake_.Now().Add(base::Duration(jumpNs_.load())); }
  base::Instant Steady() const override { return fake_.Steady(); }
  base::Wake Sleep(const base::Context& ctx, base::Duration d, base::Signal* signal) override {
    return fake_.Sleep(ctx, d, signal);
  }
  void Jump(base::Duration d) { jumpNs_.fetch_add(d.count()); }

 private:
  base::FakeClock& fake_;
  std::atomic<std::int64_t> jumpNs_{0};
};

// On the fake clock: transmit PDOs count only while the node's heartbeats say it is operational
// and keep coming (none for three of their intervals: stopped); a node that never sent a
// heartbeat keeps its last PDO. A jump of the wall clock neither hides a stop nor makes one.
TEST(CanopenDriver, PdoReadsFollowTheHeartbeat) {
  base::FakeClock fake;
  CanopenWallJumpClock clock(fake);
  TestBus bus("canopen-test-heartbeat", clock);
  CanopenNode node(bus.Wire(), 8);
  StockCanopenNode(node);
  auto conn = Dial(SettingsOf(CanopenNodeDevice(bus.Name(), 8)), clock).value();
  ASSERT_TRUE(conn->Connect({}));
  Master& m = *conn->Held();
  const Ref ref = ParseRef("tpdo1 byte 0", "uint16").value();
  auto read = [&] { return ReadValue({}, *conn, ref); };
  // The node's frames reach the master's receive task; wait until it filed them.
  auto beat = [&](std::uint8_t state) {
    node.Heartbeat(state);
    return WaitUntil([&] {
      auto hb = m.Heartbeat(8);
      return hb && hb->state == (state & 0x7F) && hb->at == clock.Now();
    });
  };

  const std::uint8_t pdo[] = {0x2A, 0x00};
  node.SendTPDO(1, pdo);
  ASSERT_TRUE(WaitUntil([&] { return m.PDO(8, 1).has_value(); }));
  fake.Advance(1h);
  auto noBeats = read();
  ASSERT_TRUE(noBeats) << noBeats.error().Message();
  EXPECT_EQ(*noBeats->value, tags::AnyValue(std::int64_t{42}));

  ASSERT_TRUE(beat(5));
  fake.Advance(1s);
  ASSERT_TRUE(beat(5));
  const struct {
    base::Duration advance;
    base::Duration wallJump;  // of the wall clock alone, after the advance
    int heartbeat;            // sent after the advance; -1: none
    const char* error;
  } steps[] = {
      {2900ms, 0s, -1, ""},
      {200ms, 0s, -1, "canopen: node 8 is not sending TPDO1 (heartbeats stopped)"},
      {10s, 0s, -1, "canopen: node 8 is not sending TPDO1 (heartbeats stopped)"},
      {0s, 0s, 5, ""},
      {1s, 0s, 0x7F, "canopen: node 8 is not sending TPDO1 (pre-operational)"},
      {1s, 0s, 0x84, "canopen: node 8 is not sending TPDO1 (stopped)"},
      {1s, 0s, 5, ""},
      {1s, 0s, 5, ""},
      {1s, 1h, -1, ""},
      {1s, 0s, 5, ""},
      {1s, -2h, -1, ""},
      {5500ms, 0s, -1, "canopen: node 8 is not sending TPDO1 (heartbeats stopped)"},
      {0s, 0s, 5, ""},
  };
  for (const auto& s : steps) {
    fake.Advance(s.advance);
    clock.Jump(s.wallJump);
    if (s.heartbeat >= 0) {
      ASSERT_TRUE(beat(static_cast<std::uint8_t>(s.heartbeat)));
    }
    auto got = read();
    const std::string label = fmt::format("{} (wall {}) then {}", base::FormatDuration(s.advance),
                                          base::FormatDuration(s.wallJump), s.heartbeat);
    if (*s.error == '\0') {
      ASSERT_TRUE(got) << label << ": " << got.error().Message();
      EXPECT_EQ(*got->value, tags::AnyValue(std::int64_t{42})) << label;
    } else {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().Message(), s.error) << label;
    }
  }
  conn->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
