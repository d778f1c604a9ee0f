// The FINS kind table: each fault of a controller on UDP, through the client and the driver, with
// what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/fins/driver.hpp"
#include "protocols/fins/test_replies.hpp"
#include "protocols/linkstream/polled_words.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::fins {
namespace {

using namespace std::chrono_literals;
using sources::Heard;

TEST(FinsKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kRefuse, kSilent, kSpoiled, kOtherSid, kDataShort };
  std::atomic<Play> play{Play::kAnswer};
  FinsMemory memory;
  memory.Set(0x82, 100, 7);  // D100
  memory.Set(0xB0, 0, 1);    // CIO 0.00
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) -> std::vector<Bytes> {
    if (r.size() < 12) return {};
    switch (play.load()) {
      case Play::kAnswer:
        return memory.Answer(r);
      case Play::kRefuse:  // end code 1103: address out of range
        return {FinsResponseTo(r, 0x1103)};
      case Play::kSilent:
        return {};
      case Play::kSpoiled: {  // cut before its end code
        Bytes cut = memory.Answer(r).at(0);
        cut.resize(13);
        return {cut};
      }
      case Play::kOtherSid: {  // the answer to another request only
        Bytes other = memory.Answer(r).at(0);
        other[9] = static_cast<std::uint8_t>(other[9] + 1);
        return {other};
      }
      case Play::kDataShort: {  // end code "done", the data one byte short of what was asked
        Bytes cut = memory.Answer(r).at(0);
        cut.pop_back();
        if (r[10] == 0x06 && r[11] == 0x01) cut.resize(15);  // one status byte of ten
        return {cut};
      }
    }
    return {};
  });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 400);
  const project::Tag tag = tarveloquin::testing::PolledTag("level", "D100", "uint16");
  const project::Tag bit = tarveloquin::testing::PolledTag("run", "CIO0.00", "bool");
  project::Project project;
  project.tags = {tag, bit};
  auto driver =
      tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"refused (address out of range)", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          // A silent unit loses its socket: a tag read alone inside a many-tag read that times out
          // with the socket kept would cost every round its time-out, never read apart.
          {"silent", set(Play::kSilent), Heard::kLinkDown, tags::kDisconnected},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          // A reply cut before its end code is no answer.
          {"spoiled reply", set(Play::kSpoiled), Heard::kSilent, tags::kTimeout},
          {"answers another request", set(Play::kOtherSid), Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          // "Done" with less data than asked does not read as the answer either.
          {"data short of the words asked", set(Play::kDataShort), Heard::kSilent, tags::kTimeout},
          {"answers in full again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  tarveloquin::testing::CheckKinds(
      **driver, d.id, bit,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"no bit in the data", set(Play::kDataShort), Heard::kSilent, tags::kTimeout},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  // A connection test without a tag asks for the controller status: a status cut short is no
  // answer, so the test does not pass.
  sources::Tester* tester = sources::TesterOf(**driver);
  ASSERT_NE(tester, nullptr);
  play = Play::kAnswer;
  ASSERT_TRUE(tester->Probe(base::Context().WithTimeout(3s), d.id).has_value());
  play = Play::kDataShort;
  auto probed = tester->Probe(base::Context().WithTimeout(3s), d.id);
  ASSERT_FALSE(probed.has_value()) << probed->what;
  EXPECT_EQ(tarveloquin::testing::HeardName(sources::HeardOf(probed.error())),
            tarveloquin::testing::HeardName(Heard::kSilent))
      << probed.error().Message();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
