// The BACnet kind table: each fault of a device on UDP, through the client and the driver, with
// what the fault rules are told and what the tag shows; a ReadProperty alone (a test read, a tag
// read apart) and a ReadPropertyMultiple through the many-property reader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>

#include "base/clock.hpp"
#include "protocols/bacnetclient/driver.hpp"
#include "protocols/bacnetclient/test_replies.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::Told;

// What the device does with every confirmed request while it plays.
enum class Play {
  kAnswer,
  kUnknownObject,   // Error object/unknown-object
  kNoService,       // Error services/service-request-denied
  kReject,          // Reject unrecognized-service
  kAbort,           // Abort other
  kNoSegmentation,  // Abort segmentation-not-supported
  kSegmented,       // the first segment of a segmented ComplexACK
  kSilent,
  kOtherInvoke,   // the acknowledgement of another invoke id only
  kOtherService,  // a ComplexACK of another service
  kCut,           // the acknowledgement cut inside its value
};

// A device answering analog-input 1: present-value 21.5 to ReadProperty, present-value 21.5 and
// units' error to ReadPropertyMultiple, each as `play` says.
// The ReadPropertyMultiple acknowledgement of analog-input 1's properties a request names, in
// its order: present-value 21.5, and units (or any other) answered with unknown-property.
Bytes RpmAck(const PeerBytes& request) {
  Bytes out{0x0C, 0x00, 0x00, 0x00, 0x01, 0x1E};
  // The request's properties (context tag 0, one octet each) from behind its opening tag.
  for (std::size_t i = 16; i + 1 < request.size() && request[i] == 0x09; i += 2) {
    const std::uint8_t property = request[i + 1];
    out.insert(out.end(), {0x29, property});
    if (property == 0x55) {
      out.insert(out.end(), {0x4E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x4F});
    } else {
      out.insert(out.end(), {0x5E, 0x91, 0x02, 0x91, 0x20, 0x5F});
    }
  }
  out.push_back(0x1F);
  return out;
}

class PlayingDevice {
 public:
  PlayingDevice()
      : peer_([this](const PeerBytes& r) -> std::vector<PeerBytes> { return Answer(r); }) {}
  std::uint16_t Port() const { return peer_.Port(); }
  void Set(Play p) { play_ = p; }

 private:
  std::vector<PeerBytes> Answer(const PeerBytes& r) {
    // BVLC (4), NPDU without addresses (2), then the confirmed request's header.
    if (r.size() < 10) return {};
    const std::uint8_t id = r[8];
    const std::uint8_t service = r[9];
    const Bytes data = service == bacnet::kServiceReadPropertyMultiple ? RpmAck(r) : kReadAckReal;
    auto reply = [](Bytes apdu) { return std::vector<PeerBytes>{DeviceDatagram(apdu)}; };
    switch (play_.load()) {
      case Play::kAnswer:
        return reply(ComplexAck(id, service, data));
      case Play::kUnknownObject:
        return reply({0x50, id, service, 0x91, 0x01, 0x91, 0x1F});
      case Play::kNoService:
        return reply({0x50, id, service, 0x91, 0x05, 0x91, 0x1D});
      case Play::kReject:
        return reply({0x60, id, 0x09});
      case Play::kAbort:
        return reply({0x71, id, 0x00});
      case Play::kNoSegmentation:
        return reply({0x71, id, 0x04});
      case Play::kSegmented: {
        Bytes apdu{0x3C, id, 0x00, 0x01, service};
        apdu.insert(apdu.end(), data.begin(), data.begin() + 6);
        return reply(apdu);
      }
      case Play::kSilent:
        return {};
      case Play::kOtherInvoke:
        return reply(ComplexAck(static_cast<std::uint8_t>(id + 1), service, data));
      case Play::kOtherService:
        return reply(ComplexAck(id, service == 12 ? 15 : 12, kReadAckReal));
      case Play::kCut:
        return reply(ComplexAck(id, service, Bytes(data.begin(), data.begin() + 10)));
    }
    return {};
  }

  std::atomic<Play> play_{Play::kAnswer};
  tarveloquin::testing::ScriptedUdpPeer peer_;
};

Config QuickConfig(std::uint16_t port) {
  return {.host = "127.0.0.1", .port = port, .timeoutSec = 1, .retries = 0};
}

// A property read alone: what the device's answer tells of it, and the tag's quality.
TEST(BacnetKinds, EachFaultOfAReadTellsItsKind) {
  PlayingDevice device;
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, device.Port(), 0);
  const project::Tag tag = tarveloquin::testing::PolledTag("temp", "ai:1", "float64");
  project::Project project;
  project.tags = {tag};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project,
                                   {{d, QuickConfig(device.Port())}}, sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&device, p] { device.Set(p); }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"no such object", set(Play::kUnknownObject), Heard::kAnswered, tags::kBad},
          {"rejected", set(Play::kReject), Heard::kAnswered, tags::kBad},
          {"aborted", set(Play::kAbort), Heard::kAnswered, tags::kBad},
          // The value does not fit one reply: the device said so.
          {"segmented reply", set(Play::kSegmented), Heard::kAnswered, tags::kBad},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"answers another request", set(Play::kOtherInvoke), Heard::kSilent, tags::kTimeout},
          // Bytes that do not read as the answer asked for prove no more than silence.
          {"answers another service", set(Play::kOtherService), Heard::kSilent, tags::kTimeout},
          {"answer cut short", set(Play::kCut), Heard::kSilent, tags::kTimeout},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

// A ReadPropertyMultiple of two properties through the reader: what the poller is told of the
// request, and each property's own result when it was answered.
TEST(BacnetKinds, EachFaultOfAManyReadTellsItsKind) {
  PlayingDevice device;
  Conn conn(QuickConfig(device.Port()), base::SystemClock(), {}, "bacnet-client plc");
  const PropertyRef value{.object = {.type = bacnet::ObjectType::kAnalogInput, .instance = 1}};
  const PropertyRef units{.object = value.object, .property = bacnet::PropertyID::kUnits};
  const std::vector<const PropertyRef*> refs = {&value, &units};
  struct Row {
    const char* fault;
    Play play;
    std::optional<Told> told;  // none: answered, each property with its own result
  };
  const Row rows[] = {
      {"answered", Play::kAnswer, std::nullopt},
      // A refusal for want of room is asked again smaller, down to one property a request.
      {"segmented reply", Play::kSegmented, Told::kManyFailed},
      {"segmentation not supported", Play::kNoSegmentation, Told::kManyFailed},
      {"service refused", Play::kReject, Told::kManyRefused},
      {"service denied", Play::kNoService, Told::kManyRefused},
      // One error for the whole request: a property of it is refused, the others may not be.
      {"no such object", Play::kUnknownObject, Told::kManyFailed},
      {"aborted", Play::kAbort, Told::kManyFailed},
      {"silent", Play::kSilent, Told::kTimeout},
      {"answers another request", Play::kOtherInvoke, Told::kTimeout},
      {"answers another service", Play::kOtherService, Told::kManyFailed},
      {"answer cut short", Play::kCut, Told::kManyFailed},
      {"answers after all", Play::kAnswer, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    device.Set(row.play);
    auto got = conn.Many().Read(base::Context().WithTimeout(5s), conn, refs);
    if (!row.told) {
      ASSERT_TRUE(got) << got.error().Message();
      ASSERT_EQ(got->size(), 2u);
      ASSERT_TRUE((*got)[0].has_value()) << (*got)[0].error().Message();
      EXPECT_EQ((*got)[0]->value, tags::AnyValue(21.5));
      ASSERT_FALSE((*got)[1].has_value());
      EXPECT_TRUE(base::Is((*got)[1].error(), bacnet::kDeviceError)) << (*got)[1].error().Message();
      continue;
    }
    ASSERT_FALSE(got) << "answered";
    EXPECT_EQ(
        tarveloquin::testing::NameOf(tarveloquin::testing::TellOf(got.error(), conn.Connected())),
        tarveloquin::testing::NameOf(*row.told))
        << got.error().Message();
  }
  conn.Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
