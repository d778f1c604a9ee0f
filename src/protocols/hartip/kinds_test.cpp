// The HART-IP kind table: each fault of a server and its field device, through the client and
// the driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/hartip/driver.hpp"
#include "protocols/hartip/test_device.hpp"
#include "protocols/hartip/test_peer.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using sources::Heard;

// How the server spoils the field device's reply to a read of the PV (command 1).
enum class Spoil {
  kNone,
  kCutShort,
  kChecksum,
  kNoStatus,
  kDataShort,
  kOtherCommand,
  kOtherDevice
};

Bytes Spoiled(Spoil spoil, testpeer::FieldDevice& device, const Frame& request) {
  if (spoil == Spoil::kNone || request.command != 1) return device.Answer(request);
  if (spoil == Spoil::kOtherCommand) {
    Frame other = request;
    other.command = 2;
    return device.Answer(other);
  }
  Bytes bytes = device.Answer(request);
  if (spoil == Spoil::kCutShort) {
    bytes.resize(bytes.size() - 3);
    return bytes;
  }
  if (spoil == Spoil::kChecksum) {
    bytes.back() ^= 0x5A;
    return bytes;
  }
  Frame reply = DecodeFrame(bytes).value();
  if (spoil == Spoil::kNoStatus) reply.data.resize(1);
  if (spoil == Spoil::kDataShort) reply.data.resize(2 + 3);  // status, then 3 of the 5 PV bytes
  if (spoil == Spoil::kOtherDevice) ++reply.address.deviceId;
  return reply.Encode();
}

TEST(HartIpKinds, EachFaultTellsItsKind) {
  testpeer::FieldDevice device;
  std::atomic<bool> deviceSilent{false};
  std::atomic<Spoil> spoil{Spoil::kNone};
  testpeer::Server server([&](const Frame& f) -> Bytes {
    if (deviceSilent.load()) return {};
    return Spoiled(spoil.load(), device, f);
  });
  project::Project project;
  const project::Tag tag = tarveloquin::testing::PolledTag("pv", "pv", "float32");
  project.tags = {tag};
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, server.Port(), 400);
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d).value()}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto status = [&](std::optional<Bytes> s, int delayMs) {
    return [&device, s, delayMs] {
      std::lock_guard lock(device.mu);
      device.statusOverride = s;
      device.delayMs = delayMs;
    };
  };
  const auto set = [&spoil](Spoil s) { return [&spoil, s] { spoil = s; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", status(std::nullopt, 0), Heard::kAnswered, tags::kGood},
          {"command not implemented", status(Bytes{64, 0}, 0), Heard::kAnswered, tags::kBad},
          {"answers again", status(std::nullopt, 0), Heard::kAnswered, tags::kGood},
          {"field device silent", [&] { deviceSilent = true; }, Heard::kSilent, tags::kTimeout},
          {"answers again after", [&] { deviceSilent = false; }, Heard::kAnswered, tags::kGood},
          // A reply that does not read as the answer to the read proves no more than silence.
          {"reply cut short", set(Spoil::kCutShort), Heard::kSilent, tags::kTimeout},
          {"answers whole again", set(Spoil::kNone), Heard::kAnswered, tags::kGood},
          {"reply checksum spoiled", set(Spoil::kChecksum), Heard::kSilent, tags::kTimeout},
          {"reply without its status", set(Spoil::kNoStatus), Heard::kSilent, tags::kTimeout},
          {"PV cut short", set(Spoil::kDataShort), Heard::kSilent, tags::kTimeout},
          {"reply to another command", set(Spoil::kOtherCommand), Heard::kSilent, tags::kTimeout},
          {"reply from another device", set(Spoil::kOtherDevice), Heard::kSilent, tags::kTimeout},
          {"answers after its spoiled replies", set(Spoil::kNone), Heard::kAnswered, tags::kGood},
          // An error status with no data is still the device's answer.
          {"communication error told", status(Bytes{0x88, 0}, 0), Heard::kAnswered, tags::kBad},
          {"server too slow", status(std::nullopt, 1500), Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(4));
  status(std::nullopt, 0)();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
