// A round's properties read with ReadPropertyMultiple against a BACnet/IP device of node-bacnet
// (tests/bacnetclient_peer/device.js) and a scripted one: each tag keeps its own result, requests
// fit the device, and what a device's faults cost its tags through the poller. The same faults on
// a fake clock are in reader_test.cpp.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocols/bacnetclient/driver.hpp"
#include "protocols/bacnetclient/peer_device.hpp"
#include "protocols/bacnetclient/test_replies.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using namespace std::chrono_literals;

// The device's properties the round tests read: 17 tags "t0" to "t16", each of the device's
// readable properties twice but the last ("40:1", tag "t8"), once.
std::vector<std::string> SeventeenProperties() {
  const std::vector<std::string> readable = {
      "ai:1", "ai:1.object-name", "ai:1.status-flags", "ao:1", "av:3", "bi:1", "bo:1", "mv:1",
      "40:1"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < 17; ++i) out.push_back(readable[i % readable.size()]);
  return out;
}

// The driver of the peer's device, with a tag "t<i>" for each address, polled every 100 ms, each
// request waiting `timeoutSec` per send and sent twice.
class BacnetManyPeer : public BacnetClientPeer {
 protected:
  void TearDown() override {
    if (driver_) (*driver_)->Close();
  }

  const base::Result<std::unique_ptr<sources::Driver>>& StartDriver(
      const std::vector<std::string>& addresses, tarveloquin::testing::LogLines& log,
      int timeoutSec = 1) {
    project::Project project;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      project.tags.push_back(
          tarveloquin::testing::PolledTag(fmt::format("t{}", i), addresses[i], "float64"));
    }
    const project::Device d = PlcDevice();
    Config config = ConfigOf(d);
    config.timeoutSec = timeoutSec;
    config.retries = 1;
    sources::Deps deps;
    deps.logf = log.Fn();
    std::vector<sources::Configured<Config>> devices = {{d, config}};
    driver_ = sources::NewPolled(PolledSpecOn(base::SystemClock(), deps.logf), project,
                                 std::move(devices), deps);
    if (driver_) (*driver_)->Start(base::Context(), emitted_.Fn());
    return driver_;
  }
  // Every tag's last value is of `quality`.
  bool All(std::size_t tags, std::string_view quality) {
    for (std::size_t i = 0; i < tags; ++i) {
      auto v = emitted_.Last(fmt::format("t{}", i));
      if (!v || v->quality != quality) return false;
    }
    return true;
  }

  tarveloquin::testing::Emitted emitted_;  // outlives the driver
  base::Result<std::unique_ptr<sources::Driver>> driver_ = base::Fail("not started");
};

std::vector<const PropertyRef*> Pointers(const std::vector<PropertyRef>& refs) {
  std::vector<const PropertyRef*> out;
  for (const PropertyRef& r : refs) out.push_back(&r);
  return out;
}

// Several properties in one ReadPropertyMultiple: each tag's result is what a ReadProperty of it
// alone gives, an unknown object's error included.
TEST_F(BacnetClientPeer, ManyPropertiesKeepTheirOwnResults) {
  StartDevice({"log-rpm"});
  Conn conn(DeviceConfig(), base::SystemClock(), {}, "bacnet-client plc");
  Client& client = conn.Inner();
  std::vector<PropertyRef> refs;
  for (const char* text :
       {"ai:1", "ai:5", "ai:1.object-name", "bi:1", "av:3.description", "mv:1", "40:1"}) {
    auto ref = ParseRef(text);
    ASSERT_TRUE(ref.has_value()) << ref.error().Message();
    refs.push_back(*ref);
  }
  auto many = conn.Many().Read(base::Context(), conn, Pointers(refs));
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
// short aborts an acknowledgement that would not fit, or sends it in segments the client does
// not take: it is asked again smaller.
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
      {"segmented replies", {"log-rpm", "segment-apdu=128"}, 52, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartDevice(c.options);
    Conn conn(DeviceConfig(), base::SystemClock(), {}, "bacnet-client plc");
    std::vector<PropertyRef> refs;
    for (int i = 0; i < 100; ++i) refs.push_back(Ref(i % 2 == 0 ? "ai:1" : "bi:1"));
    auto many = conn.Many().Read(base::Context(), conn, Pointers(refs));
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
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d)}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock(), deps.logf), project,
                                   std::move(devices), deps);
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

// A device that aborts every ReadPropertyMultiple for want of room, down to one property: each
// round is read tag by tag, so every value arrives, and after three such rounds in a row the form
// is given up: no ReadPropertyMultiple is asked then.
TEST_F(BacnetManyPeer, ADeviceAbortingEveryManyReadIsReadOneTagPerRequest) {
  StartDevice({"abort-rpm", "log-rpm"});
  tarveloquin::testing::LogLines log;
  const auto& driver = StartDriver({"ai:1", "bi:1", "ai:5", "ai:1.object-name"}, log);
  ASSERT_TRUE(driver);
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return log.Count("reads of several tags failed 3 times in a row") == 1; }, 20s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  (void)Rpms();
  const std::uint64_t cycles = (*driver)->Status().at(0).cycles;
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver)->Status().at(0).cycles >= cycles + 3; }));
  EXPECT_EQ(Rpms(), std::vector<int>{});
  EXPECT_EQ(emitted_.Last("t0")->quality, tags::kGood);
  EXPECT_EQ(emitted_.Last("t3")->quality, tags::kGood);
  EXPECT_EQ(emitted_.Last("t2")->error,
            "read apart: is answered with an error when read alone: "
            "reading analog-input:5 present-value: bacnet: device returned error "
            "object/unknown-object");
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
  Config quick = ConfigOf(d);
  quick.timeoutSec = 1;
  quick.retries = 0;
  std::vector<sources::Configured<Config>> devices = {{d, quick}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock(), deps.logf), project,
                                   std::move(devices), deps);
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

// A device that stops answering: every tag shows the time-out within the many read's time-out and
// one read alone after it (2 s each here), not one per tag (17 of them); the device is backed off
// and read again as soon as it answers.
TEST_F(BacnetManyPeer, ADeviceThatStopsAnsweringFailsEveryTagWithinOneRound) {
  StartDevice({"log-rpm"});
  tarveloquin::testing::LogLines log;
  ASSERT_TRUE(StartDriver(SeventeenProperties(), log));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return All(17, tags::kGood); }));
  ASSERT_TRUE(device_->WriteLine("silent"));
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return All(17, tags::kTimeout); }, 30s));
  const auto took = std::chrono::steady_clock::now() - stopped;
  // The round under way when it stopped, then its many read and one read alone: 2 s each.
  EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  EXPECT_EQ((*driver_)->Status().at(0).state, "error");
  ASSERT_TRUE(device_->WriteLine("answer"));
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return All(17, tags::kGood); }, 20s));
  EXPECT_EQ((*driver_)->Status().at(0).state, "connected");
}

// A device that rejects a ReadPropertyMultiple of more than 3 properties: the size is learnt in
// the first round and logged once, and every round after it is 6 requests of at most 3 for the 17
// properties, no property read alone.
TEST_F(BacnetManyPeer, ADeviceTakingThreePropertiesARequestIsReadInRequestsOfThree) {
  StartDevice({"max-properties=3", "log-rpm"});
  tarveloquin::testing::LogLines log;
  ASSERT_TRUE(StartDriver(SeventeenProperties(), log));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return All(17, tags::kGood) && (*driver_)->Status().at(0).cycles >= 3; }));
  (void)Printed();
  const std::uint64_t cycles = (*driver_)->Status().at(0).cycles;
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver_)->Status().at(0).cycles >= cycles + 5; }));
  const std::vector<std::string> seen = Printed();
  EXPECT_EQ(std::ranges::count(seen, "rp"), 0) << fmt::format("{}", fmt::join(seen, " "));
  for (const std::string& r : seen) EXPECT_LE(std::stoi(r.substr(4)), 3) << r;
  // Whole rounds: six requests each.
  EXPECT_GE(seen.size(), 6u * 5);
  EXPECT_EQ(log.Count("warning bacnet-client plc: the device answers at most 3 properties a "
                      "request (bacnet: device rejected the request: too-many-arguments)"),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(log.Count("reads of several tags"), 0u);
}

// One object that never answers: its tag is read apart from the second round, and the others are
// read with one request a round again, at their rate; the device stays connected.
TEST_F(BacnetManyPeer, AnObjectThatNeverAnswersIsReadApart) {
  StartDevice({"silent-object=40:1", "log-rpm"});
  tarveloquin::testing::LogLines log;
  ASSERT_TRUE(StartDriver(SeventeenProperties(), log));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return log.Count("does not answer when read alone; it is read apart") == 1; }, 30s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(log.Count("tag t8 does not answer when read alone"), 1u);  // 40:1
  (void)Printed();
  const std::uint64_t cycles = (*driver_)->Status().at(0).cycles;
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> seen = Printed();
  // Ten rounds a second, most of them one request of the 16 others.
  EXPECT_GE((*driver_)->Status().at(0).cycles - cycles, 8u);
  EXPECT_GE(std::ranges::count(seen, "rpm 16"), 8) << fmt::format("{}", fmt::join(seen, " "));
  EXPECT_EQ((*driver_)->Status().at(0).state, "connected");
  for (std::size_t i = 0; i < 17; ++i) {
    auto v = emitted_.Last(fmt::format("t{}", i));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->quality, i == 8 ? tags::kTimeout : tags::kGood) << i << ": " << v->error;
  }
}

// A device that answers a whole ReadPropertyMultiple with one Error when it names an unknown
// object: after two rounds read tag by tag that object's tag is read apart, the others are read
// with one request a round again, and the form is not given up.
TEST_F(BacnetManyPeer, AnUnknownObjectThatFailsTheWholeManyReadIsReadApart) {
  StartDevice({"error-rpm", "log-rpm"});
  tarveloquin::testing::LogLines log;
  ASSERT_TRUE(StartDriver({"ai:1", "bi:1", "ai:5", "ai:1.object-name", "av:3"}, log));
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return log.Count("is answered with an error when read alone; it is read apart") == 1; },
      20s))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_EQ(log.Count("tag t2 is answered with an error when read alone"), 1u);  // ai:5
  (void)Printed();
  const std::uint64_t cycles = (*driver_)->Status().at(0).cycles;
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> seen = Printed();
  EXPECT_GE((*driver_)->Status().at(0).cycles - cycles, 8u);
  EXPECT_GE(std::ranges::count(seen, "rpm 4"), 8) << fmt::format("{}", fmt::join(seen, " "));
  EXPECT_EQ((*driver_)->Status().at(0).state, "connected");
  EXPECT_EQ(log.Count("reads of several tags"), 0u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  for (std::size_t i = 0; i < 5; ++i) {
    auto v = emitted_.Last(fmt::format("t{}", i));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->quality, i == 2 ? tags::kBad : tags::kGood) << i << ": " << v->error;
  }
  EXPECT_EQ(emitted_.Last("t2")->error,
            "read apart: is answered with an error when read alone: "
            "reading analog-input:5 present-value: bacnet: device returned error "
            "object/unknown-object");
}

// A ReadPropertyMultiple acknowledgement whose results are not those asked, in place, gives no
// tag another's value: a result for another object, or for one element of the property, fails
// the request, and the round is read tag by tag. The device holds 1.0 in analog-input 1 and 2.0
// in analog-input 2.
TEST(BacnetClientDriver, ResultsOutOfStepWithTheRequestGiveNoTagAnothersValue) {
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
    project::Device d = tarveloquin::testing::LocalDevice(kProtocol, device.Port(), 0);
    project::Project project;
    project.tags = {tarveloquin::testing::PolledTag("one", "ai:1", "float64"),
                    tarveloquin::testing::PolledTag("two", "ai:2", "float64")};
    tarveloquin::testing::Emitted emitted;  // outlives the driver
    Config quick = ConfigOf(d);
    quick.timeoutSec = 1;
    std::vector<sources::Configured<Config>> devices = {{d, quick}};
    auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                     sources::Deps{});
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    (*driver)->Start(base::Context(), emitted.Fn());
    EXPECT_TRUE(tarveloquin::testing::WaitUntil(
        [&] { return emitted.Last("one").has_value() && emitted.Last("two").has_value(); }));
    (*driver)->Close();
    std::lock_guard lock(emitted.mu);
    for (const tags::Value& v : emitted.values) {
      ASSERT_EQ(v.quality, tags::kGood) << v.tagId << ": " << v.error;
      EXPECT_EQ(tags::ToJson(v)["value"], v.tagId == "one" ? 1.0 : 2.0) << v.tagId;
    }
  }
}
}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
