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
  using testpeer::Message;
  const auto shape = [&server](testpeer::Server::Shaper shaper) {
    return [&server, shaper] { server.Shape(shaper); };
  };
  // Another message's answer numbered as the read (a keep alive's), then the read's own.
  const auto otherIdFirst = [](const Message& m, Bytes answer) {
    Bytes out = testpeer::Answer(1, kIdKeepAlive, 0, m.header.seq);
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
  };
  // The answer to the message before, then the read's own.
  const auto earlierFirst = [](const Message& m, Bytes answer) {
    Bytes out = answer;
    out[4] = static_cast<std::uint8_t>((m.header.seq - 1) >> 8);
    out[5] = static_cast<std::uint8_t>(m.header.seq - 1);
    out.insert(out.end(), answer.begin(), answer.end());
    return out;
  };
  // Only ever the answer to the message before: this read's never comes.
  const auto onlyEarlier = [](const Message& m, Bytes answer) {
    answer[4] = static_cast<std::uint8_t>((m.header.seq - 1) >> 8);
    answer[5] = static_cast<std::uint8_t>(m.header.seq - 1);
    return answer;
  };
  const auto serverError = [](std::uint8_t type, std::uint8_t status) {
    return [type, status](const Message& m, const Bytes&) {
      return testpeer::Answer(type, m.header.id, status, m.header.seq);
    };
  };
  // A server that has let the session go says so in its error message, `closings` times.
  std::atomic<int> closings{0};
  const auto sessionClosed = [&closings](const Message& m, Bytes answer) {
    if (closings.load() <= 0) return answer;
    closings.fetch_sub(1);
    const std::uint8_t closed[] = {kErrorSessionClosed};
    return testpeer::Answer(kMsgError, m.header.id, 0, m.header.seq, closed);
  };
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
          {"status whole again", status(std::nullopt, 0), Heard::kAnswered, tags::kGood},
          // Only the answer of this message id and number is the read's.
          {"another message's answer first", shape(otherIdFirst), Heard::kAnswered, tags::kGood},
          {"an earlier answer first", shape(earlierFirst), Heard::kAnswered, tags::kGood},
          // The server's error message is its answer to the request, on a session kept.
          {"server busy", shape(serverError(kMsgError, 16)), Heard::kAnswered, tags::kBad},
          {"server NAK", shape(serverError(kMsgNak, 16)), Heard::kAnswered, tags::kBad},
          {"request not understood", shape(serverError(kMsgError, kStatusNotUnderstood)),
           Heard::kSilent, tags::kTimeout},
          {"answers after its errors", shape(nullptr), Heard::kAnswered, tags::kGood},
          // A stale answer never answers the read: it waits out its own time-out, as for
          // silence (the first read here that dials again).
          {"only an earlier answer",
           [&] {
             EXPECT_EQ(server.Accepted(), 1) << "a read before this one dialled again";
             server.Shape(onlyEarlier);
           },
           Heard::kLinkDown, tags::kDisconnected},
          {"answers its own again", shape(nullptr), Heard::kAnswered, tags::kGood},
          // The read is made again on a new session; a server that lets every session go is a
          // link that does not hold.
          {"server let the session go",
           [&] {
             closings = 1;
             server.Shape(sessionClosed);
           },
           Heard::kAnswered, tags::kGood},
          {"server lets every session go", [&] { closings = 1000; }, Heard::kLinkDown,
           tags::kDisconnected},
          // Last: the server answers its late replies before it takes the next connection.
          {"server too slow",
           [&, slowDown = status(std::nullopt, 1500)] {
             server.Shape(nullptr);
             slowDown();
           },
           Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(4));
  status(std::nullopt, 0)();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
