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

// node-bacnet as a device: see tests/bacnetclient_peer/device.js for its objects.
class BacnetClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnetclient_peer";
    if (!std::filesystem::exists(dir / "node_modules" / "node-bacnet"))
      GTEST_SKIP() << "node-bacnet is not installed (scripts/setup.sh installs it)";
    if (tarveloquin::testing::FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed";
    StartDevice({});
  }

  // (Re)starts the device with the further arguments of device.js.
  void StartDevice(const std::vector<std::string>& options) {
    device_.reset();
    const auto dir = tarveloquin::testing::SourceDir() / "tests" / "bacnetclient_peer";
    port_ = tarveloquin::testing::FreePort();
    std::vector<std::string> argv = {"node", (dir / "device.js").string(), std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    device_ = std::make_unique<tarveloquin::testing::PeerProcess>(argv);
    ASSERT_EQ(device_->ReadLine(), "ready") << device_->Stderr();
  }
  // The property counts of the ReadPropertyMultiple requests the device ("log-rpm") printed so
  // far; it prints each before it answers.
  std::vector<int> Rpms() {
    std::vector<int> out;
    while (auto line = device_->ReadLine(300ms)) {
      if (line->starts_with("rpm ")) out.push_back(std::stoi(line->substr(4)));
    }
    return out;
  }

  // The device as a project names it, for the drivers.
  project::Device PlcDevice() const {
    project::Device d;
    d.id = "plc";
    d.name = "plc";
    d.enabled = true;
    d.protocol = std::string(kProtocol);
    d.host = "127.0.0.1";
    d.port = port_;
    d.limits.reconnectIntervalMs = 100;
    return d;
  }
  Config DeviceConfig() const {
    return {.host = "127.0.0.1", .port = port_, .timeoutSec = 2, .retries = 1};
  }
  // The next write the device took, or "(none)" when none comes within `wait`.
  std::string NextWrite(std::chrono::milliseconds wait = 5s) {
    return device_->ReadLine(wait).value_or("(none)");
  }

  int port_ = 0;
  std::unique_ptr<tarveloquin::testing::PeerProcess> device_;
};

PropertyRef Ref(std::string_view text) { return *ParseRef(text); }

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
  EXPECT_FALSE(tarveloquin::testing::NewPolledDriver(PolledBacnet(), project::Project{}, wildcard)
                   .has_value());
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
  const auto kind = PolledBacnet();
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), sources::Deps{});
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

std::vector<const PropertyRef*> Pointers(const std::vector<PropertyRef>& refs) {
  std::vector<const PropertyRef*> out;
  for (const PropertyRef& r : refs) out.push_back(&r);
  return out;
}

// Several properties in one ReadPropertyMultiple: each tag's result is what a ReadProperty of it
// alone gives, an unknown object's error included.
TEST_F(BacnetClientPeer, ManyPropertiesKeepTheirOwnResults) {
  StartDevice({"log-rpm"});
  Client client(DeviceConfig());
  std::vector<PropertyRef> refs;
  for (const char* text :
       {"ai:1", "ai:5", "ai:1.object-name", "bi:1", "av:3.description", "mv:1", "40:1"}) {
    auto ref = ParseRef(text);
    ASSERT_TRUE(ref.has_value()) << ref.error().Message();
    refs.push_back(*ref);
  }
  auto many = ReadValues(base::Context(), client, Pointers(refs));
  ASSERT_TRUE(many.has_value()) << many.error().Message();
  EXPECT_EQ(Rpms(), (std::vector<int>{7}));
  ASSERT_EQ(many->size(), refs.size());
  for (std::size_t i = 0; i < refs.size(); ++i) {
    SCOPED_TRACE(refs[i].String());
    auto alone = ReadValue(base::Context(), client, refs[i]);
    const auto& got = (*many)[i];
    ASSERT_EQ(got.has_value(), alone.has_value()) << (alone ? "" : alone.error().Message());
    if (alone) {
      EXPECT_EQ(tags::ToJson(*got->value), tags::ToJson(*alone->value));
    } else {
      EXPECT_EQ(got.error().Message(), alone.error().Message());
    }
  }
  EXPECT_EQ((*many)[1].error().Message(),
            "reading analog-input:5 present-value: bacnet: device returned error "
            "object/unknown-object");
  EXPECT_EQ(tags::ToJson(*(*many)[2]->value), "Zone temp");
}

// Requests longer than 480 octets are split in the tags' order, and a device whose replies are
// short aborts an acknowledgement that would not fit: it is asked again in halves.
TEST_F(BacnetClientPeer, ManyPropertiesAreSplitToFit) {
  struct Case {
    std::string name;
    std::vector<std::string> options;
    int first;     // the properties of the first request
    bool aborted;  // some requests were asked again in halves
  };
  const Case cases[] = {
      {"request size", {"log-rpm"}, 52, false},
      {"short replies", {"log-rpm", "max-apdu=128"}, 52, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartDevice(c.options);
    Client client(DeviceConfig());
    std::vector<PropertyRef> refs;
    for (int i = 0; i < 100; ++i) refs.push_back(Ref(i % 2 == 0 ? "ai:1" : "bi:1"));
    auto many = ReadValues(base::Context(), client, Pointers(refs));
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      ASSERT_TRUE((*many)[i].has_value()) << i << ": " << (*many)[i].error().Message();
      EXPECT_EQ(tags::ToJson(*(*many)[i]->value), i % 2 == 0 ? 21.5 : 1.0) << i;
    }
    const std::vector<int> rpms = Rpms();
    ASSERT_FALSE(rpms.empty());
    EXPECT_EQ(rpms.front(), c.first);
    int total = 0;
    for (int n : rpms) total += n;
    if (c.aborted) {
      EXPECT_GT(total, 100) << fmt::format("{}", fmt::join(rpms, " "));
    } else {
      EXPECT_EQ(rpms, (std::vector<int>{52, 48}));  // 4 + 9 octets each
    }
  }
}

// A device that rejects ReadPropertyMultiple: the poller logs it once, reads one tag per request
// from then on, and every tag keeps its own value or error.
TEST_F(BacnetClientPeer, ADeviceRejectingTheManyReadIsReadOneTagPerRequest) {
  StartDevice({"no-rpm", "log-rpm"});
  const project::Device d = PlcDevice();
  project::Project project;
  using tarveloquin::testing::PolledTag;
  project.tags = {PolledTag("temp", "ai:1", "float64"), PolledTag("missing", "ai:5", "float64"),
                  PolledTag("name", "ai:1.object-name", "string")};
  tarveloquin::testing::Emitted emitted;
  tarveloquin::testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  const auto kind = PolledBacnet();
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto temp = emitted.Last("temp");
    auto name = emitted.Last("name");
    return temp && name && temp->quality == tags::kGood && name->quality == tags::kGood &&
           (*driver)->Status().at(0).cycles >= 2;
  }));
  (*driver)->Close();
  EXPECT_EQ(emitted.Last("missing")->error,
            "reading analog-input:5 present-value: bacnet: device returned error "
            "object/unknown-object");
  EXPECT_EQ(log.Count("warning bacnet-client plc: the device refuses reads of several tags "
                      "(bacnet: device rejected the request: unrecognized-service); reading one "
                      "tag per request"),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(Rpms(), (std::vector<int>{3}));
}

// A device that aborts every ReadPropertyMultiple for want of room: the halving ends at single
// reads, and the next read asks no ReadPropertyMultiple the device had no room for.
TEST_F(BacnetClientPeer, ADeviceAbortingEveryManyReadKeepsTheHalvedSize) {
  StartDevice({"abort-rpm", "log-rpm"});
  Client client(DeviceConfig());
  std::vector<PropertyRef> refs;
  for (const char* text : {"ai:1", "bi:1", "ai:5", "ai:1.object-name"}) refs.push_back(Ref(text));
  std::size_t octets = kMaxRequestApdu;
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    auto many = ReadValues(base::Context(), client, Pointers(refs), octets);
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    for (std::size_t i = 0; i < refs.size(); ++i) {
      auto alone = ReadValue(base::Context(), client, refs[i]);
      ASSERT_EQ((*many)[i].has_value(), alone.has_value()) << i;
      if (alone) {
        EXPECT_EQ(tags::ToJson(*(*many)[i]->value), tags::ToJson(*alone->value)) << i;
      }
    }
    // The first read: 4 aborted, its halves of 2 aborted; the second: none.
    EXPECT_EQ(Rpms(), read == 0 ? (std::vector<int>{4, 2, 2}) : std::vector<int>{});
  }
}

// A device that never answers ReadPropertyMultiple but answers ReadProperty: each round whose
// many-tag read went unanswered is read one tag per request, so every value arrives, and after
// three such rounds in a row the form is given up.
TEST_F(BacnetClientPeer, ADeviceSilentToTheManyReadStillReads) {
  StartDevice({"silent-rpm"});
  const project::Device d = PlcDevice();
  project::Project project;
  using tarveloquin::testing::PolledTag;
  project.tags = {PolledTag("temp", "ai:1", "float64"),
                  PolledTag("name", "ai:1.object-name", "string")};
  tarveloquin::testing::Emitted emitted;
  tarveloquin::testing::LogLines log;
  sources::Deps deps;
  deps.logf = log.Fn();
  const auto kind = PolledBacnet();
  Config quick = ConfigOf(d);
  quick.timeoutSec = 1;
  quick.retries = 0;
  std::vector<sources::Configured<Config>> devices = {{d, quick}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), deps);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto temp = emitted.Last("temp");
        return temp && temp->quality == tags::kGood &&
               log.Count("reads of several tags failed 3 times in a row") == 1;
      },
      20s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (*driver)->Close();
  EXPECT_EQ(emitted.Last("name")->quality, tags::kGood);
  {
    std::lock_guard lock(emitted.mu);
    for (const tags::Value& v : emitted.values) EXPECT_EQ(v.quality, tags::kGood) << v.tagId;
  }
}

// A device that never answers: its tags read TIMEOUT (not BAD, never DISCONNECTED) after every
// send of the read.
TEST(BacnetClientDriver, SilentDeviceReadsTimeout) {
  tarveloquin::testing::ScriptedUdpPeer silent([](const tarveloquin::testing::PeerBytes&) {
    return std::vector<tarveloquin::testing::PeerBytes>{};
  });
  project::Device d;
  d.id = "plc";
  d.name = "plc";
  d.enabled = true;
  d.protocol = std::string(kProtocol);
  d.host = "127.0.0.1";
  d.port = silent.Port();
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("temp", "ai:1", "float64")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  const auto kind = PolledBacnet();
  Config quick = ConfigOf(d);
  quick.timeoutSec = 1;
  quick.retries = 1;
  std::vector<sources::Configured<Config>> devices = {{d, quick}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), sources::Deps{});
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
  const auto kind = PolledBacnet();
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), sources::Deps{});
  ASSERT_FALSE(driver.has_value());
  EXPECT_NE(
      driver.error().Message().find(
          R"(analog-value:3.priority-array[8]: bacnet: "priority-array[8]" is not a known property)"),
      std::string::npos)
      << driver.error().Message();
}

// A ReadPropertyMultiple acknowledgement whose results are not those asked, in place, gives no
// tag another's value: a result for another object, or for one element of the property, is read
// alone. The device holds 1.0 in analog-input 1 and 2.0 in analog-input 2.
TEST(BacnetClientDriver, ResultsOutOfStepWithTheRequestAreReadAlone) {
  // A REAL application value: tag 4, length 4, big-endian.
  auto real = [](std::uint8_t instance) {
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(instance));
    return Bytes{0x44, static_cast<std::uint8_t>(bits >> 24), static_cast<std::uint8_t>(bits >> 16),
                 static_cast<std::uint8_t>(bits >> 8), static_cast<std::uint8_t>(bits)};
  };
  // One RPM result: analog-input `instance`'s present-value holding `value`, with an array index
  // where given.
  auto result = [&](std::uint8_t instance, std::uint8_t value, std::optional<std::uint8_t> index) {
    Bytes b{0x0C, 0x00, 0x00, 0x00, instance, 0x1E, 0x29, 0x55};
    if (index) b.insert(b.end(), {0x39, *index});
    b.push_back(0x4E);
    const Bytes v = real(value);
    b.insert(b.end(), v.begin(), v.end());
    b.insert(b.end(), {0x4F, 0x1F});
    return b;
  };
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    Bytes ack;
  };
  const Case cases[] = {
      {"in the other order", join(result(2, 2, {}), result(1, 1, {}))},
      {"an element of the first", join(result(1, 2, 1), result(2, 2, {}))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarveloquin::testing::ScriptedUdpPeer device(
        [&](const tarveloquin::testing::PeerBytes& request) {
          const Bytes apdu(request.begin() + 6, request.end());  // after BVLC and NPDU
          if (apdu.size() > 8 && apdu[3] == 12) {  // a ReadProperty of analog-input apdu[8]
            Bytes data{0x0C, 0x00, 0x00, 0x00, apdu[8], 0x19, 0x55, 0x3E};
            data = join(data, real(apdu[8]));
            data.push_back(0x3F);
            return std::vector<tarveloquin::testing::PeerBytes>{
                DeviceDatagram(ComplexAck(apdu[2], 12, data))};
          }
          return std::vector<tarveloquin::testing::PeerBytes>{
              DeviceDatagram(ComplexAck(apdu[2], 14, c.ack))};
        });
    Client client({.host = "127.0.0.1", .port = device.Port(), .timeoutSec = 1, .retries = 1});
    const std::vector<PropertyRef> refs = {*ParseRef("ai:1"), *ParseRef("ai:2")};
    auto many = ReadValues(base::Context(), client, Pointers(refs));
    ASSERT_TRUE(many.has_value()) << many.error().Message();
    ASSERT_EQ(many->size(), 2U);
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const auto& got = (*many)[i];
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(tags::ToJson(*got->value), base::Json(static_cast<double>(i + 1)))
          << refs[i].String();
    }
  }
}
}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
