// The recorder kind table: each fault of a recorder on TCP, through the client and the driver,
// with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string_view>

#include "protocols/yokogawa/driver.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::yokogawa {
namespace {

using sources::Heard;

testing::PeerBytes Reply(std::string_view s) { return {s.begin(), s.end()}; }

TEST(RecorderKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kSkipped, kRefuse, kSilent, kHalf, kClose, kSpoiled };
  std::atomic<const char*> spoiled{""};
  std::atomic<Play> play{Play::kAnswer};
  testing::ScriptedPeer peer([&](testing::PeerSession& s) {
    for (;;) {
      auto request = s.Read(12, std::chrono::seconds(3));
      if (!request) return;
      switch (play.load()) {
        case Play::kAnswer:
          s.Send(Reply("EA\r\nN 001    mV    +21.5\r\nEN\r\n"));
          break;
        case Play::kSkipped:  // the channel is switched off
          s.Send(Reply("EA\r\nS 001    mV    -----\r\nEN\r\n"));
          break;
        case Play::kRefuse:  // the recorder refuses the command
          s.Send(Reply("E1\r\n"));
          break;
        case Play::kSilent:
          break;
        case Play::kHalf:  // the answer breaks off before its end
          s.Send(Reply("EA\r\nN 001    mV"));
          break;
        case Play::kClose:
          return;
        case Play::kSpoiled:  // whole lines, but not the block asked for
          s.Send(Reply(spoiled.load()));
          break;
      }
    }
  });
  const project::Tag tag = testing::PolledTag("temp", "CH001", "float64");
  project::Project project;
  project.tags = {tag};
  const project::Device d = testing::LocalDevice(kProtocol, peer.Port(), 400);
  auto driver = testing::NewPolledDriver(PolledRecorder(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  const auto spoil = [&](const char* text) {
    return [&play, &spoiled, text] {
      spoiled = text;
      play = Play::kSpoiled;
    };
  };
  testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"channel skipped", set(Play::kSkipped), Heard::kAnswered, tags::kBad},
          {"refused", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          {"silent (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"answer breaks off", set(Play::kHalf), Heard::kLinkDown, tags::kDisconnected},
          {"answers on", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          // Whole lines that do not read as the block asked for prove no more than silence.
          {"value garbled", spoil("EA\r\nN 001    mV    +2?.5\r\nEN\r\n"), Heard::kSilent,
           tags::kTimeout},
          {"answers after a garbled value", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"channel line cut short", spoil("EA\r\nN 001\r\nEN\r\n"), Heard::kSilent,
           tags::kTimeout},
          {"another channel's block", spoil("EA\r\nN 002    mV    +21.5\r\nEN\r\n"), Heard::kSilent,
           tags::kTimeout},
          {"a block without channels", spoil("EA\r\nEN\r\n"), Heard::kSilent, tags::kTimeout},
          {"the answer to an open", spoil("E0\r\n"), Heard::kSilent, tags::kTimeout},
          {"a line of no answer", spoil("XY\r\n"), Heard::kSilent, tags::kTimeout},
          {"answers after its spoiled answers", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
      },
      std::chrono::seconds(3));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::yokogawa
