// The SRTP kind table: each fault of a controller, through the client and the driver, with what
// the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/gesrtp/driver.hpp"
#include "protocols/gesrtp/test_plc.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::gesrtp {
namespace {

using sources::Heard;

TEST(SrtpKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kRefuse, kSilent, kClose, kOtherSequence };
  std::atomic<Play> play{Play::kAnswer};
  SrtpMemory mem;
  mem.r[99] = 7;
  testing::ScriptedPeer peer([&](PeerSession& s) {
    ServeSrtp(s, mem, [&](PeerSession& session, const PeerBytes& req) {
      switch (play.load()) {
        case Play::kAnswer:
          session.Send(SrtpAnswer(mem, req));
          break;
        case Play::kRefuse:  // major status 5: the controller refuses the service
          session.Send(SrtpReply(req[2], {}, 0x05, 0x02));
          break;
        case Play::kSilent:
          break;
        case Play::kClose:
          session.Close();
          break;
        case Play::kOtherSequence:  // an answer to some other request
          session.Send(SrtpReply(static_cast<std::uint8_t>(req[2] + 7), {0x07, 0x00}));
          break;
      }
    });
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 400);
  project::Project project;
  const project::Tag tag = tarveloquin::testing::PolledTag("level", "R100", "uint16");
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledSrtp(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"refused", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          // One silence keeps the link (a late reply is read past by its sequence number); a
          // second in a row ends it.
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"silent again (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"out of step", set(Play::kOtherSequence), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(3));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::gesrtp
