// The driver's own operations (settings, the write conversion) and the client and the driver
// against a BACnet/IP device of node-bacnet (tests/bacnetclient_peer) on 127.0.0.1 and a free
// port; those skip when the peer is not installed.
#include "protocols/bacnetclient/driver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "protocols/bacnetclient/peer_device.hpp"
#include "protocols/bacnetclient/test_replies.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using namespace std::chrono_literals;
using bacnet::AppTag;
using bacnet::ObjectType;
using bacnet::PropertyID;
using bacnet::Value;

TEST(BacnetClientDriver, DeviceSettings) {
  project::Device d;
  d.host = "10.0.0.5";
  d.port = 0;
  d.unitId = 77;
  d.limits.timeoutMs = 100;
  const Config c = ConfigOf(d);
  EXPECT_EQ(c.host, "10.0.0.5");
  EXPECT_EQ(c.port, 47808);
  EXPECT_EQ(c.timeoutSec, 5);
  EXPECT_EQ(c.retries, 2);
  EXPECT_EQ(c.deviceInstance, 0u);
  EXPECT_EQ(c.network, 0);
  EXPECT_EQ(LinkOf(d), "10.0.0.5:47808");
  d.port = 47809;
  EXPECT_EQ(LinkOf(d), "10.0.0.5:47809");
  EXPECT_EQ(ConfigOf(d).port, 47809);
}

TEST(BacnetClientDriver, ValueAs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AppTag tag;
    base::Json value;
    std::string want;  // the converted value's tag and printed form, or the error
  } cases[] = {
      {AppTag::kBoolean, true, "boolean true"},
      {AppTag::kBoolean, 2.5, "boolean true"},
      {AppTag::kBoolean, 0, "boolean false"},
      {AppTag::kBoolean, "on", "needs true or false, got on"},
      {AppTag::kBoolean, nan, "needs true or false, got NaN"},
      {AppTag::kEnumerated, true, "enumerated 1"},
      {AppTag::kUnsigned, 4294967295.0, "unsigned 4.294967295e+09"},
      {AppTag::kUnsigned, 1.5, "1.5 is not an unsigned 32-bit integer"},
      {AppTag::kUnsigned, -1, "-1 is not an unsigned 32-bit integer"},
      {AppTag::kUnsigned, 4294967296.0, "4.294967296e+09 is not an unsigned 32-bit integer"},
      {AppTag::kUnsigned, inf, "needs a number, got +Inf"},
      {AppTag::kSigned, -2147483648.0, "signed -2.147483648e+09"},
      {AppTag::kSigned, 2147483648.0, "2.147483648e+09 is not a signed 32-bit integer"},
      {AppTag::kSigned, "7", "needs a number, got 7"},
      {AppTag::kReal, 21.5, "real 21.5"},
      {AppTag::kReal, 1e39, "1e+39 is beyond the range of a single-precision real"},
      {AppTag::kReal, nan, "needs a number, got NaN"},
      {AppTag::kReal, "warm", "needs a number, got warm"},
      {AppTag::kDouble, 0.1, "double 0.1"},
      {AppTag::kDouble, -inf, "needs a number, got -Inf"},
      {AppTag::kCharacterString, 21.5, "character-string 21.5"},
      {AppTag::kCharacterString, true, "character-string true"},
      {AppTag::kCharacterString, "idle", "character-string idle"},
      {AppTag::kBitString, 1, "the property holds a bit-string, which this runtime does not write"},
      {AppTag::kNull, 1, "the property holds a null, which this runtime does not write"},
      {AppTag::kObjectIdentifier, 1,
       "the property holds a object-identifier, which this runtime does not write"},
  };
  for (const Case& c : cases) {
    auto v = ValueAs(c.tag, c.value);
    EXPECT_EQ(v ? bacnet::String(v->tag) + " " + v->String() : v.error().Message(), c.want)
        << bacnet::String(c.tag) << " " << c.value.dump();
  }
}

TEST_F(BacnetClientPeer, ClientReadsAndTheDevicesRefusals) {
  Client client(DeviceConfig());
  struct Case {
    const char* address;
    std::string want;  // the value printed, or the error
  } cases[] = {
      {"ai:1", "21.5"},
      {"bi:1", "1"},
      {"mv:1", "3"},
      {"ai:1.name", "Zone temp"},
      {"ai:1.status-flags", "00"},
      {"ai:99",
       "reading analog-input:99 present-value: bacnet: device returned error "
       "object/unknown-object"},
      {"ai:98",
       "reading analog-input:98 present-value: bacnet: device rejected the request: "
       "unrecognized-service"},
      {"ai:97",
       "reading analog-input:97 present-value: bacnet: device aborted the request: "
       "other"},
  };
  for (const Case& c : cases) {
    auto v = client.ReadProperty(base::Context().WithTimeout(10s), Ref(c.address));
    EXPECT_EQ(v ? v->String() : v.error().Message(), c.want) << c.address;
  }
  auto found = client.WhoIs(base::Context(), -1, -1, 500ms);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);  // the device answers twice
  EXPECT_EQ((*found)[0].device, (bacnet::ObjectID{.type = ObjectType::kDevice, .instance = 1234}));
  EXPECT_EQ((*found)[0].vendorId, 260u);
  EXPECT_EQ((*found)[0].address, "127.0.0.1:" + std::to_string(port_));
}

// A connection test without a tag reads the device object of the design's instance: the device's
// own instance answers; another one the device does not know is refused as a mismatch, not
// taken for an answer; the wildcard and instances out of range are never sent.
TEST_F(BacnetClientPeer, ATestWithoutATagReadsTheDesignsDeviceObject) {
  struct Case {
    std::int64_t instance;
    std::string want;  // the request answered, or the error
  };
  const Case cases[] = {
      {1234, "ReadProperty of device 1234"},
      {77, fmt::format("device instance 77 does not match the device at 127.0.0.1:{}: it answered "
                       "reading device:77 object-identifier: bacnet: device returned error "
                       "object/unknown-object",
                       port_)},
      {4194303, "device instance 4194303 is outside 0-4194302"},
      {-5, "device instance -5 is outside 0-4194302"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instance);
    project::Device d = PlcDevice();
    d.unitId = c.instance;
    Client client(DeviceConfig());
    auto probed = Probe(base::Context().WithTimeout(10s), client, d);
    EXPECT_EQ(probed ? *probed : probed.error().Message(), c.want);
  }
  // The run refuses what the test refuses.
  project::Device wildcard = PlcDevice();
  wildcard.unitId = 4194303;
  EXPECT_FALSE(
      tarveloquin::testing::NewDriver(BacnetKind(), project::Project{}, {wildcard}).has_value());
}

TEST_F(BacnetClientPeer, DriverWritesInThePropertysType) {
  Client client(DeviceConfig());
  const base::Context ctx = base::Context().WithTimeout(10s);
  ASSERT_TRUE(Write(ctx, client, Ref("bo:1"), true));
  EXPECT_EQ(NextWrite(), "wrote 4:1 85 9 1 8");
  ASSERT_TRUE(Write(ctx, client, Ref("ao:1"), 21.5));
  EXPECT_EQ(NextWrite(), "wrote 1:1 85 4 21.5 8");
  auto cut = Write(ctx, client, Ref("mv:1"), 1.5);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(),
            "multi-state-value:1 present-value: 1.5 is not an unsigned 32-bit integer");
  auto text = Write(ctx, client, Ref("av:3"), "warm");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "analog-value:3 present-value: needs a number, got warm");
  // Nothing was written for the refusals: the next line is the next write.
  ASSERT_TRUE(Write(ctx, client, Ref("40:1"), "running"));
  EXPECT_EQ(NextWrite(), "wrote 40:1 85 7 running 8");
  auto v = client.ReadProperty(ctx, Ref("40:1"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->str, "running");
  auto missing = Write(ctx, client, Ref("ao:9"), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "reading analog-output:9 present-value: bacnet: device returned error "
            "object/unknown-object");
}

TEST_F(BacnetClientPeer, DriverPollsAndWritesOnTheGenericPoller) {
  const project::Device d = PlcDevice();
  project::Project project;
  using tarveloquin::testing::PolledTag;
  project.tags = {PolledTag("temp", "ai:1", "float64"), PolledTag("fan", "bi:1", "float64"),
                  PolledTag("name", "ai:1.object-name", "string"),
                  PolledTag("setpoint", "ao:1", "float64")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  auto valueOf = [&](std::string_view tag) -> base::Json {
    auto v = emitted.Last(tag);
    return v ? tags::ToJson(*v)["value"] : base::Json();
  };
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    return valueOf("temp") == 21.5 && valueOf("fan") == 1 && valueOf("name") == "Zone temp";
  })) << valueOf("temp").dump()
      << valueOf("fan").dump() << valueOf("name").dump();
  EXPECT_EQ((*driver)->Status().at(0).link, "127.0.0.1:" + std::to_string(port_));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[3], .value = 18.5};
  auto wrote = writer->Write(base::Context().WithTimeout(10s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  EXPECT_EQ(NextWrite(), "wrote 1:1 85 4 18.5 8");
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return valueOf("setpoint") == 18.5; }));
  (*driver)->Close();
}

// A device that never answers: its tags read TIMEOUT (not BAD, never DISCONNECTED) after every
// send of the read.
TEST(BacnetClientDriver, SilentDeviceReadsTimeout) {
  tarveloquin::testing::ScriptedUdpPeer silent([](const tarveloquin::testing::PeerBytes&) {
    return std::vector<tarveloquin::testing::PeerBytes>{};
  });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, silent.Port(), 0);
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("temp", "ai:1", "float64")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  Config quick = ConfigOf(d);
  quick.timeoutSec = 1;
  quick.retries = 1;
  std::vector<sources::Configured<Config>> devices = {{d, quick}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(
      tarveloquin::testing::WaitUntil([&] { return emitted.Last("temp").has_value(); }, 10s));
  auto v = emitted.Last("temp");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->quality.Text(), tags::kTimeout);
  EXPECT_EQ(v->error, "reading analog-input:1 present-value: bacnet: no reply from 127.0.0.1:" +
                          std::to_string(silent.Port()) + " within 1s");
  EXPECT_GE(silent.Received(), 2);  // both sends of the first read
  (*driver)->Close();
}

// A write to a device that does not answer ends with the read's time-out: every send was a
// ReadProperty, no WriteProperty went out.
TEST(BacnetClientDriver, WriteToASilentDeviceSendsNoWrite) {
  std::mutex mu;
  std::vector<std::uint8_t> services;
  tarveloquin::testing::ScriptedUdpPeer silent([&](const tarveloquin::testing::PeerBytes& request) {
    std::lock_guard lock(mu);
    if (request.size() > 9) services.push_back(request[9]);
    return std::vector<tarveloquin::testing::PeerBytes>{};
  });
  Client client({.host = "127.0.0.1", .port = silent.Port(), .timeoutSec = 1, .retries = 2});
  auto wrote = Write(base::Context(), client, *ParseRef("ao:1"), 21.5);
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(base::Is(wrote.error(), base::kTimeout)) << wrote.error().Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(services, (std::vector<std::uint8_t>{12, 12, 12}));
}

TEST(BacnetClientDriver, AddressesParseWhenTheDriverIsBuilt) {
  project::Device d;
  d.id = "plc";
  d.enabled = true;
  d.protocol = std::string(kProtocol);
  d.host = "127.0.0.1";
  project::Project project;
  project.tags = {
      tarveloquin::testing::PolledTag("x", "analog-value:3.priority-array[8]", "float64")};
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_FALSE(driver.has_value());
  EXPECT_NE(
      driver.error().Message().find(
          R"(analog-value:3.priority-array[8]: bacnet: "priority-array[8]" is not a known property)"),
      std::string::npos)
      << driver.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
