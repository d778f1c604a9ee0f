// The ROC kind table: each fault of a device on TCP, through the client and the driver, with what
// the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/roc/driver.hpp"
#include "protocols/roc/test_device.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::roc {
namespace {

using sources::Heard;

TEST(RocKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kRefuse, kSilent, kOtherUnit, kSpoiled, kClose };
  std::atomic<Play> play{Play::kAnswer};
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    for (;;) {
      auto req = testdevice::ReadRequest([&](std::size_t n) { return s.Read(n); });
      if (!req || req->data.size() < 4) return;
      const TLP t{req->data[1], req->data[2], req->data[3]};
      const Bytes value = testdevice::Answer(1, 2, kOpRead, testdevice::ReadAnswerData(t, {7, 0}));
      switch (play.load()) {
        case Play::kAnswer:
          s.Send(value);
          break;
        case Play::kRefuse:  // error opcode, code 1
          s.Send(testdevice::Answer(1, 2, kOpError, {1}));
          break;
        case Play::kSilent:
          break;
        case Play::kOtherUnit:  // another unit's answer, passed over
          s.Send(testdevice::Answer(9, 2, kOpRead, testdevice::ReadAnswerData(t, {7, 0})));
          break;
        case Play::kSpoiled: {  // the check sum no longer matches
          Bytes spoiled = value;
          spoiled.back() ^= 0xFF;
          s.Send(spoiled);
          break;
        }
        case Play::kClose:
          return;
      }
    }
  });
  project::Device d = testing::LocalDevice("emerson-roc", peer.Port(), 400);
  d.unitId = 1;
  const project::Tag tag = testing::PolledTag("level", "46,0,1", "uint16");
  project::Project project;
  project.devices = {d};
  project.tags = {tag};
  auto driver = testing::NewDriver(RocKind(), project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"refused", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          {"silent (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"another unit answers", set(Play::kOtherUnit), Heard::kLinkDown, tags::kDisconnected},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"spoiled answer", set(Play::kSpoiled), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(3));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::roc
