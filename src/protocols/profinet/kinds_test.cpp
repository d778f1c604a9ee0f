// The PROFINET kind table: each fault of a device's record reads (read implicit over UDP),
// through the client and the driver, with what the fault rules are told and what the tag shows.
// The device is found by DCP on an in-memory segment.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/profinet/driver.hpp"
#include "protocols/profinet/test_station.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::PeerBytes;

enum class RecordPlay {
  kAnswer,       // the input record of slot 1 subslot 1: 0x1234, provider status good
  kProviderBad,  // the same with provider status bad
  kRefused,      // PNIOStatus invalid index
  kRejected,     // an RPC reject
  kSilent,
  kOtherRequest,  // the answer of another sequence number only
  kShort,         // a datagram shorter than an RPC response
  kNoHeader,      // no read response header
  kRecordCut,     // the record cut inside its IO data
};

TEST(ProfinetKinds, EachFaultTellsItsKind) {
  std::atomic<RecordPlay> play{RecordPlay::kAnswer};
  const Bytes ok = BytesFromHex("00000000");
  const Bytes record = BytesFromHex("0015 000a 0100 01 80 01 80 0002 1234");
  const Bytes im0 = BytesFromHex(
      "002000380100002a36455337203135352d36415530312020202020205320432d58345534323133303230"
      "32000003560401000000000000050101001e");
  tarveloquin::testing::ScriptedUdpPeer device([&](const PeerBytes& r) -> std::vector<PeerBytes> {
    if (r.size() < 136) return {};
    const std::uint8_t seq = r[64];
    // The link's own read (I&M0) is answered whatever the device plays.
    if ((r[134] << 8 | r[135]) == kIndexIM0) {
      return {ReadImplicitReply(2, 0x10, seq, ok, static_cast<std::uint32_t>(im0.size()), im0)};
    }
    switch (play.load()) {
      case RecordPlay::kAnswer:
        return {ReadImplicitReply(2, 0x10, seq, ok, 14, record)};
      case RecordPlay::kProviderBad: {
        Bytes bad = record;
        bad[9] = 0x00;
        return {ReadImplicitReply(2, 0x10, seq, ok, 14, bad)};
      }
      case RecordPlay::kRefused:
        return {ReadImplicitReply(2, 0x00, seq, BytesFromHex("DE80B000"), 0, {})};
      case RecordPlay::kRejected:
        return {ReadImplicitReply(6, 0x10, seq, ok, 14, record)};
      case RecordPlay::kSilent:
        return {};
      case RecordPlay::kOtherRequest:
        return {ReadImplicitReply(2, 0x10, static_cast<std::uint8_t>(seq + 1), ok, 14, record)};
      case RecordPlay::kShort:
        return {PeerBytes(99, 4)};
      case RecordPlay::kNoHeader: {
        Bytes d = ReadImplicitReply(2, 0x10, seq, ok, 14, record);
        d[100] = 0;
        return {d};
      }
      case RecordPlay::kRecordCut:
        return {ReadImplicitReply(2, 0x10, seq, ok, 9, Bytes(record.begin(), record.begin() + 9))};
    }
    return {};
  });
  const Mac station = {0x00, 0x1b, 0x1b, 0x00, 0x02, 0x07};
  rawlink::TestSegment seg("pn-kinds");
  SimStation sim(seg.Switch(), {station, "plc-7", "127.0.0.1"});
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.interface = "pn-kinds";
  d.mac = rawlink::MacString(station);
  d.port = device.Port();
  const project::Tag tag =
      tarveloquin::testing::PolledTag("in", "slot 1 subslot 1 byte 0", "int16");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledProfinet(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](RecordPlay p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(RecordPlay::kAnswer), Heard::kAnswered, tags::kGood},
          {"provider status bad", set(RecordPlay::kProviderBad), Heard::kAnswered, tags::kBad},
          {"refused (invalid index)", set(RecordPlay::kRefused), Heard::kAnswered, tags::kBad},
          {"rejected", set(RecordPlay::kRejected), Heard::kAnswered, tags::kBad},
          // A device that does not answer is looked for again (by DCP) before the next read.
          {"silent", set(RecordPlay::kSilent), Heard::kLinkDown, tags::kDisconnected},
          {"answers again", set(RecordPlay::kAnswer), Heard::kAnswered, tags::kGood},
          {"answers another request", set(RecordPlay::kOtherRequest), Heard::kLinkDown,
           tags::kDisconnected},
          // Bytes that do not read as the answer asked for prove no more than silence.
          {"datagram cut short", set(RecordPlay::kShort), Heard::kSilent, tags::kTimeout},
          {"no read response header", set(RecordPlay::kNoHeader), Heard::kSilent, tags::kTimeout},
          {"record cut short", set(RecordPlay::kRecordCut), Heard::kSilent, tags::kTimeout},
          {"answers after all", set(RecordPlay::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
