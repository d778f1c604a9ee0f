// The IEC 61850 (MMS) kind table: each fault of a server, through the MMS client and the driver,
// with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/iec61850/driver.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_ied.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::PeerBytes;
namespace ied = tarveloquin::testing::ied;

TEST(Iec61850Kinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kNoSuchObject, kSilent, kClose, kSpoiled };
  std::atomic<Play> play{Play::kAnswer};
  tarveloquin::testing::ScriptedPeer peer([&](tarveloquin::testing::PeerSession& s) {
    if (!ied::Associate(s)) return;
    for (;;) {
      auto pdu = ied::ReadRequest(s);
      if (!pdu || pdu->empty() || (*pdu)[0] == 0x8B) return;
      if ((*pdu)[0] != 0xA0) continue;
      const std::int64_t invoke = ied::InvokeOf(*pdu);
      const auto read = [&](const PeerBytes& result) {
        return ied::Data(
            ied::ConfirmedResponse(invoke, ied::Element(0xA4, ied::Element(0xA1, result))));
      };
      switch (play.load()) {
        case Play::kAnswer:
          s.Send(read({0x86, 0x01, 0x32}));
          break;
        case Play::kNoSuchObject:  // DataAccessError object-non-existent
          s.Send(read({0x80, 0x01, 0x0A}));
          break;
        case Play::kSilent:
          break;
        case Play::kClose:
          return;
        case Play::kSpoiled:  // the answer's BER ends before its length says
          s.Send(ied::Data({0xA1, 0x09, 0x02, 0x01, static_cast<std::uint8_t>(invoke), 0xA4}));
          break;
      }
    }
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 500);
  project::Tag tag =
      tarveloquin::testing::PolledTag("hz", "IED1/MMXU1.Hz.mag.f[MX] INT16U", "float64");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledIec61850(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"no such object", set(Play::kNoSuchObject), Heard::kAnswered, tags::kBad},
          // One silence keeps the link (a late answer is passed over by its invoke id); a
          // second in a row ends it.
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"silent again (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"spoiled answer", set(Play::kSpoiled), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
