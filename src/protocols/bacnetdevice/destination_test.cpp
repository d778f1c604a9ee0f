#include "protocols/bacnetdevice/destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "platform/udp.hpp"
#include "protocols/bacnetdevice/test_support.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

using ::testing::ElementsAre;

std::unique_ptr<Destination> Make(const std::string& config, adapter::Deps deps = {}) {
  if (deps.name.empty()) deps.name = "bms";
  auto d = NewDestination(base::Json::parse(config), deps);
  EXPECT_TRUE(d);
  return d ? std::move(*d) : nullptr;
}

adapter::TagInfo ServedTag(std::string id, std::string dataType, std::string device = "plc") {
  return {.id = id, .name = "T" + id, .device = std::move(device), .dataType = dataType};
}

adapter::TagUpdate Up(std::string id, base::Json value, std::string quality = "GOOD") {
  return {.tagId = std::move(id), .value = std::move(value), .quality = std::move(quality)};
}

std::string Get(const Destination& d, std::uint32_t id, std::uint32_t prop,
                std::optional<std::uint32_t> index = std::nullopt) {
  Bytes out;
  if (auto err = d.Lookup(id, prop, index, out)) {
    EXPECT_TRUE(out.empty());
    return fmt::format("error {}/{}", err->errorClass, err->errorCode);
  }
  return base::HexSpaced(out);
}

TEST(BacnetDeviceObjects, OrderAfterConfigure) {
  auto d = Make(R"({"deviceInstance":17,"objects":{
      "a":{"type":"analog-value","instance":2},"b":{"type":"analog-input","instance":5},
      "c":{"type":"binary-input","instance":1}}})");
  EXPECT_THAT(d->Order(), ElementsAre(ObjectId(8, 17)));
  d->Configure({ServedTag("a", "number"), ServedTag("b", "number"), ServedTag("c", "bool")});
  EXPECT_THAT(d->Order(),
              ElementsAre(ObjectId(8, 17), ObjectId(0, 5), ObjectId(2, 2), ObjectId(3, 1)));
  // A new configuration replaces the objects and forgets their values.
  d->Update(Up("a", 4));
  d->Configure({ServedTag("a", "number")});
  EXPECT_THAT(d->Order(), ElementsAre(ObjectId(8, 17), ObjectId(2, 2)));
  EXPECT_FALSE(d->FindObject(ObjectId(2, 2))->seen);
}

TEST(BacnetDeviceObjects, Set) {
  struct Step {
    base::Json value;
    std::string quality;
    double number;
    std::string text;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"bad keeps the last good value",
       {{21.5, "GOOD", 21.5, "21.5"}, {99, "BAD", 21.5, "21.5"}, {nullptr, "GOOD", 21.5, "21.5"}}},
      {"uncertain is usable", {{3, "UNCERTAIN", 3, "3"}}},
      {"number texts",
       {{1000000.0, "GOOD", 1e6, "1e+06"},
        {0.001, "GOOD", 0.001, "0.001"},
        {123456.0, "GOOD", 123456, "123456"},
        {1234567.0, "GOOD", 1234567, "1.234567e+06"},
        {0.0001, "GOOD", 0.0001, "0.0001"},
        {0.00001, "GOOD", 0.00001, "1e-05"},
        {-2.5e-300, "GOOD", -2.5e-300, "-2.5e-300"},
        {0.0, "GOOD", 0, "0"}}},
      {"strings",
       {{"12.5e1", "GOOD", 125, "12.5e1"}, {"on", "GOOD", 125, "on"}, {"-3", "GOOD", -3, "-3"}}},
      {"booleans", {{true, "GOOD", 1, "true"}, {false, "GOOD", 0, "false"}}},
      {"other values", {{base::Json::array({1, 2}), "GOOD", 0, "[1,2]"}}},
  };
  (void)nan;
  for (const Case& c : cases) {
    Object o{.typ = kTypeAnalogInput};
    for (const Step& s : c.steps) {
      o.Set(Up("x", s.value, s.quality));
      EXPECT_EQ(o.number, s.number) << c.name << " " << s.value.dump();
      EXPECT_EQ(o.text, s.text) << c.name << " " << s.value.dump();
      EXPECT_EQ(o.quality.Text(), s.quality) << c.name;
      EXPECT_TRUE(o.seen);
    }
  }
}

TEST(BacnetDeviceObjects, PresentValueReliabilityAndFlags) {
  auto d = Make(R"({"objects":{"b":{"type":"binary-value"}}})");
  d->Configure({ServedTag("a", "number"), ServedTag("b", "number"), ServedTag("s", "string"),
                ServedTag("k", "bool")});
  const std::uint32_t ai = ObjectId(0, 1);
  const std::uint32_t ai2 = ObjectId(0, 2);  // "b": binary-value does not suit a number
  const std::uint32_t cs = ObjectId(40, 1);
  const std::uint32_t bi = ObjectId(3, 1);
  EXPECT_EQ(Get(*d, ai, kPropPresentValue), "44 00 00 00 00");
  EXPECT_EQ(Get(*d, cs, kPropPresentValue), "71 00");
  EXPECT_EQ(Get(*d, ai, kPropReliability), "91 0C");
  EXPECT_EQ(Get(*d, ai, kPropStatusFlags), "82 04 40");

  d->Update(Up("a", 21.5));
  EXPECT_EQ(Get(*d, ai, kPropPresentValue), "44 41 AC 00 00");
  EXPECT_EQ(Get(*d, ai, kPropReliability), "91 00");
  EXPECT_EQ(Get(*d, ai, kPropStatusFlags), "82 04 00");
  d->Update(Up("a", 7.25, "UNCERTAIN"));
  EXPECT_EQ(Get(*d, ai, kPropPresentValue), "44 40 E8 00 00");
  EXPECT_EQ(Get(*d, ai, kPropReliability), "91 07");
  EXPECT_EQ(Get(*d, ai, kPropStatusFlags), "82 04 40");
  d->Update(Up("a", 99, "BAD"));
  EXPECT_EQ(Get(*d, ai, kPropPresentValue), "44 40 E8 00 00");
  EXPECT_EQ(Get(*d, ai, kPropReliability), "91 07");

  const std::pair<const char*, const char*> reliabilities[] = {
      {"CONFIG_ERROR", "91 0A"}, {"STALE", "91 0C"}, {"TIMEOUT", "91 0C"},
      {"DISCONNECTED", "91 0C"}, {"BAD", "91 07"},   {"GOOD", "91 00"}};
  for (const auto& [quality, want] : reliabilities) {
    d->Update(Up("a", nullptr, quality));
    EXPECT_EQ(Get(*d, ai, kPropReliability), want) << quality;
  }

  d->Update(Up("b", 0.0001));
  EXPECT_EQ(Get(*d, ai2, kPropPresentValue), "44 38 D1 B7 17");
  d->Update(Up("k", 0.0001));
  EXPECT_EQ(Get(*d, bi, kPropPresentValue), "91 01");
  d->Update(Up("k", "NaN"));
  EXPECT_EQ(Get(*d, bi, kPropPresentValue), "91 01");
  d->Update(Up("k", 0));
  EXPECT_EQ(Get(*d, bi, kPropPresentValue), "91 00");
  d->Update(Up("s", "héllo"));
  EXPECT_EQ(Get(*d, cs, kPropPresentValue), "75 07 00 68 C3 A9 6C 6C 6F");
  d->Update(Up("unknown", 5));  // not served: ignored
}

TEST(BacnetDeviceObjects, LookupErrors) {
  auto d = Make(R"({"deviceInstance":9})");
  Logged log;
  d->Configure({ServedTag("a", "number"), ServedTag("b", "number"), ServedTag("c", "number")});
  const std::uint32_t dev = ObjectId(8, 9);
  const std::uint32_t wildcard = ObjectId(8, 4194303);
  struct Case {
    std::uint32_t id;
    std::uint32_t prop;
    std::optional<std::uint32_t> index;
    std::string want;
  };
  const Case cases[] = {
      {dev, kPropObjectList, 0, "21 04"},
      {dev, kPropObjectList, 1, "C4 02 00 00 09"},
      {dev, kPropObjectList, 4, "C4 00 00 00 03"},
      {dev, kPropObjectList, 5, "error 2/42"},
      {dev, kPropObjectName, 1, "error 2/50"},
      {dev, 9999, std::nullopt, "error 2/32"},
      {dev, 9999, 1, "error 2/50"},
      {wildcard, kPropObjectIdentifier, std::nullopt, "C4 02 00 00 09"},
      {dev, kPropDeviceAddressBinding, std::nullopt, ""},
      {ObjectId(0, 1), 9999, 1, "error 2/32"},
      {ObjectId(0, 1), kPropObjectName, 1, "error 2/50"},
      {ObjectId(0, 1), kPropPolarity, std::nullopt, "error 2/32"},
      {ObjectId(0, 9), kPropObjectName, std::nullopt, "error 1/31"},
      {ObjectId(2, 1), kPropObjectName, std::nullopt, "error 1/31"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Get(*d, c.id, c.prop, c.index), c.want)
        << c.id << " " << c.prop << " " << c.index.value_or(99);
  }
}

TEST(BacnetDeviceObjects, DeviceProperties) {
  auto d = Make(R"({"deviceInstance":260001,"deviceName":"abcd","vendorId":260,
      "modelName":"xyz","location":"","description":"Hall"})");
  const std::uint32_t dev = d->DeviceID();
  struct Case {
    std::uint32_t prop;
    std::string want;
  };
  const Case cases[] = {
      {kPropObjectIdentifier, "C4 02 03 F7 A1"},
      {kPropObjectName, "75 05 00 61 62 63 64"},
      {kPropObjectType, "91 08"},
      {kPropSystemStatus, "91 00"},
      {kPropVendorName, "75 0C 00 54 61 72 76 65 6C 6F 71 75 69 6E"},
      {kPropVendorIdentifier, "22 01 04"},
      {kPropModelName, "74 00 78 79 7A"},
      {kPropFirmwareRevision, "75 06 00 31 2E 30 2E 30"},
      {kPropApplicationSoftwareVersion, "75 06 00 31 2E 30 2E 30"},
      {kPropLocation, "71 00"},
      {kPropDescription, "75 05 00 48 61 6C 6C"},
      {kPropProtocolVersion, "21 01"},
      {kPropProtocolRevision, "21 0C"},
      {kPropProtocolServicesSupported, "85 06 00 00 0A 00 30 60"},
      {kPropProtocolObjectTypesSupported, "85 07 07 B4 80 00 00 00 80"},
      {kPropObjectList, "C4 02 03 F7 A1"},
      {kPropMaxApduLengthAccepted, "22 05 C4"},
      {kPropSegmentationSupported, "91 03"},
      {kPropApduTimeout, "22 0B B8"},
      {kPropNumberOfApduRetries, "21 00"},
      {kPropDeviceAddressBinding, ""},
      {kPropDatabaseRevision, "21 01"},
  };
  for (const Case& c : cases) EXPECT_EQ(Get(*d, dev, c.prop), c.want) << c.prop;
  // Every property the Device object lists answers.
  for (std::uint32_t p : PropertyList(8)) {
    Bytes out;
    EXPECT_FALSE(d->Lookup(dev, p, std::nullopt, out)) << p;
  }
}

TEST(BacnetDeviceObjects, ServedObjectProperties) {
  auto d = Make("{}");
  adapter::TagInfo kwh{.id = "e", .name = "Energy", .unit = "kWh", .dataType = "number"};
  adapter::TagInfo flag{.id = "f", .name = "Run", .device = "P", .dataType = "bool"};
  d->Configure({kwh, flag});
  const std::uint32_t ai = ObjectId(0, 1);
  const std::uint32_t bi = ObjectId(3, 1);
  EXPECT_EQ(Get(*d, ai, kPropUnits), "91 13");
  EXPECT_EQ(Get(*d, ai, kPropObjectName), "75 07 00 45 6E 65 72 67 79");
  EXPECT_EQ(Get(*d, bi, kPropObjectName), "75 06 00 50 2E 52 75 6E");
  EXPECT_EQ(Get(*d, ai, kPropDescription), "71 00");
  EXPECT_EQ(Get(*d, ai, kPropObjectType), "91 00");
  EXPECT_EQ(Get(*d, bi, kPropObjectIdentifier), "C4 00 C0 00 01");
  EXPECT_EQ(Get(*d, bi, kPropPolarity), "91 00");
  EXPECT_EQ(Get(*d, bi, kPropUnits), "error 2/32");
  EXPECT_EQ(Get(*d, bi, kPropEventState), "91 00");
  EXPECT_EQ(Get(*d, bi, kPropOutOfService), "10");
}

TEST(BacnetDeviceObjects, Selections) {
  auto d = Make(R"({"deviceInstance":3})");
  d->Configure({ServedTag("a", "number"), ServedTag("b", "bool"), ServedTag("s", "string")});
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(d->Select(ObjectId(0, 1), kPropRequired), (V{75, 77, 79, 85, 111, 36, 81, 117}));
  EXPECT_EQ(d->Select(ObjectId(0, 1), kPropOptional), (V{28, 103}));
  EXPECT_EQ(d->Select(ObjectId(3, 1), kPropAll).back(), 84U);
  EXPECT_EQ(d->Select(ObjectId(40, 1), kPropRequired), (V{75, 77, 79, 85, 111, 36, 81}));
  EXPECT_EQ(d->Select(d->DeviceID(), kPropOptional), (V{58, 28}));
  EXPECT_EQ(d->Select(ObjectId(8, 4194303), kPropAll).size(), 22U);
  EXPECT_EQ(d->Select(ObjectId(0, 7), kPropAll), (V{8}));
  EXPECT_EQ(Get(*d, ObjectId(0, 7), kPropAll), "error 1/31");
}

TEST(BacnetDeviceObjects, ObjectListOf291) {
  auto d = Make("{}");
  std::vector<adapter::TagInfo> tags;
  for (int i = 0; i < 291; ++i) tags.push_back(ServedTag(std::to_string(i), "number"));
  d->Configure(tags);
  Bytes out;
  ASSERT_FALSE(d->Lookup(d->DeviceID(), kPropObjectList, std::nullopt, out));
  EXPECT_EQ(out.size(), 1460U);
  EXPECT_EQ(Get(*d, d->DeviceID(), kPropObjectList, 0), "22 01 24");
}

// Updates, a new configuration and status changes from other threads while a reader holds the
// shared lock for each look-up, as the serving task does (run under ThreadSanitizer too).
TEST(BacnetDeviceLifecycle, UpdatesWhileServing) {
  auto d = Make("{}");
  std::vector<adapter::TagInfo> tags;
  for (int i = 0; i < 50; ++i) tags.push_back(ServedTag(std::to_string(i), "number"));
  d->Configure(tags);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 0; round < 200; ++round) {
      for (int i = 0; i < 50; ++i) d->Update(Up(std::to_string(i), round * 1.5));
      if (round % 50 == 0) d->Configure(tags);
      d->SetStatus(round % 2 == 0 ? adapter::kStateConnected : adapter::kStateError,
                   round % 2 == 0 ? "" : "down");
    }
    stop = true;
  });
  std::size_t reads = 0;
  while (!stop) {
    Bytes out;
    std::shared_lock lock(d->Mutex());
    for (std::uint32_t id : d->Order()) {
      EXPECT_FALSE(d->Lookup(id, kPropObjectName, std::nullopt, out));
      if (const Object* o = d->FindObject(id)) {
        EXPECT_FALSE(d->Lookup(id, kPropPresentValue, std::nullopt, out)) << o->Name();
      }
    }
    ++reads;
  }
  writer.join();
  (void)d->Status();
  EXPECT_GT(reads, 0U);
}

TEST(BacnetDeviceLifecycle, ConfigureWarnsAndStatusLogsOnce) {
  Logged log;
  auto d = Make(R"({"host":"127.0.0.1","port":47809,"deviceInstance":5,
      "objects":{"a":{"type":"binary-input"}}})",
                {.logf = log.Fn(), .name = "bms"});
  d->Configure({ServedTag("a", "number"), ServedTag("b", "number")});
  EXPECT_THAT(log.Lines(), ElementsAre("warning destination bms: tag plc.Ta: binary-input does not "
                                       "suit a number tag; analog-input is used"));
  log.Take();

  // The warnings are written once the lock is released: a log function may read the
  // destination.
  std::vector<bool> lockFree;
  Destination* self = nullptr;
  auto watched = NewDestination(base::Json::parse(R"({"objects":{"a":{"type":"binary-input"}}})"),
                                {.logf =
                                     [&](std::string_view, std::string_view) {
                                       bool free = self->Mutex().try_lock_shared();
                                       if (free) self->Mutex().unlock_shared();
                                       lockFree.push_back(free);
                                     },
                                 .name = "bms"});
  ASSERT_TRUE(watched);
  self = watched->get();
  self->Configure({ServedTag("a", "number")});
  EXPECT_THAT(lockFree, ElementsAre(true));
  const adapter::Status first = d->Status();
  EXPECT_EQ(first.state, "disconnected");
  d->SetStatus(adapter::kStateConnected, "");
  const adapter::Status connected = d->Status();
  d->SetStatus(adapter::kStateConnected, "");
  EXPECT_EQ(d->Status(), connected);
  d->SetStatus(adapter::kStateError, "udp 127.0.0.1:47809: boom");
  EXPECT_THAT(log.Lines(), ElementsAre("info destination bms: BACnet/IP device 5 listening on udp "
                                       "127.0.0.1:47809 with 2 objects",
                                       "warning destination bms: udp 127.0.0.1:47809: boom"));
  EXPECT_EQ(d->Status().lastError, "udp 127.0.0.1:47809: boom");
  EXPECT_TRUE(d->Send(base::Context(), adapter::Message{}));
}

TEST(BacnetDeviceLifecycle, AddressAndFactory) {
  EXPECT_EQ(Make(R"({"host":"::1","port":1})")->Address(), "[::1]:1");
  EXPECT_EQ(Make("{}")->Address(), "0.0.0.0:47808");
  EXPECT_FALSE(NewDestination(base::Json::parse(R"({"port":"x"})"), {}));
}

TEST(BacnetDeviceLifecycle, TestReportsPortInUse) {
  int port = tarveloquin::testing::FreePort();
  auto d = Make(fmt::format(R"({{"host":"127.0.0.1","port":{}}})", port));
  adapter::TestResult free = d->Test(base::Context());
  EXPECT_TRUE(free.ok) << free.message;
  EXPECT_EQ(free.message, fmt::format("The gateway can listen on udp 127.0.0.1:{}.", port));

  auto held = platform::UdpSocket::Listen(base::Context(), fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(held);
  adapter::TestResult busy = d->Test(base::Context());
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.message, fmt::format("udp 127.0.0.1:{} is already in use - by the running "
                                      "deployment of this gateway, or by another program.",
                                      port));
  EXPECT_GE(busy.durationMs, 0);

  // An IPv6 host is refused as serving refuses it, not bound.
  adapter::TestResult v6 =
      Make(fmt::format(R"({{"host":"::1","port":{}}})", port))->Test(base::Context());
  EXPECT_FALSE(v6.ok);
  EXPECT_EQ(v6.message, "lookup ::1: no IPv4 address");
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
