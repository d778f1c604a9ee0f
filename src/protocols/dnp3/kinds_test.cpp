// The DNP3 kind table: each fault of an outstation on TCP, through the master's client and the
// driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/dnp3/driver.hpp"
#include "protocols/dnp3/test_outstation.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::dnp3 {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using testpeer::AnalogObject;
using testpeer::OutstationFrames;
using testpeer::ResponseFragment;

TEST(Dnp3Kinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kObjectUnknown, kSilent, kClose, kSpoiled, kCut };
  std::atomic<Play> play{Play::kAnswer};
  tarveloquin::testing::ScriptedPeer peer([&](tarveloquin::testing::PeerSession& s) {
    for (;;) {
      auto request = testpeer::ReadRequest([&](std::size_t n) { return s.Read(n, 2s); });
      if (!request) return;
      const std::uint16_t master = request->source;
      const std::uint16_t outstation = request->destination;
      const std::uint8_t seq = request->Seq();
      switch (play.load()) {
        case Play::kAnswer:
          s.Send(
              OutstationFrames(outstation, master, ResponseFragment(seq, AnalogObject(3, 1234))));
          break;
        case Play::kObjectUnknown:  // IIN2.1: the outstation does not know the object asked
          s.Send(OutstationFrames(outstation, master, ResponseFragment(seq, {}, 0x81, 0, 0x0200)));
          break;
        case Play::kSilent:
          break;
        case Play::kClose:
          return;
        case Play::kSpoiled: {
          Bytes frames =
              OutstationFrames(outstation, master, ResponseFragment(seq, AnalogObject(3, 1234)));
          frames[12] ^= 0xFF;  // a user-data octet: the block's CRC no longer matches
          s.Send(frames);
          break;
        }
        case Play::kCut: {
          const Bytes frames =
              OutstationFrames(outstation, master, ResponseFragment(seq, AnalogObject(3, 1234)));
          s.SendCut(frames, 12);
          return;
        }
      }
    }
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 500);
  d.unitId = 10;
  project::Tag tag = tarveloquin::testing::PolledTag("t", "AI3", "float64");
  project::Project project;
  project.devices = {d};
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewDriver(Dnp3Kind(), project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"object unknown", set(Play::kObjectUnknown), Heard::kAnswered, tags::kBad},
          // One silence keeps the link (a late answer is passed over by its sequence number);
          // the master ends a link left silent twice in a row or spoiled: the next request
          // starts on a new one, out of step with nothing.
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"silent again", set(Play::kSilent), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"spoiled frame", set(Play::kSpoiled), Heard::kLinkDown, tags::kDisconnected},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"cut mid-answer", set(Play::kCut), Heard::kLinkDown, tags::kDisconnected},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::dnp3
