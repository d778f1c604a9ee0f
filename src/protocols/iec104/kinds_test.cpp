// The IEC 104 kind table: each fault of a station, through the station services and the driver,
// with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/iec104/driver.hpp"
#include "protocols/iec104/test_station.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using namespace std::chrono_literals;
using sources::Heard;

TEST(Iec104Kinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kRefuse, kInvalid, kSilent, kOtherObject };
  std::atomic<Play> play{Play::kAnswer};
  testing::ReactiveStation station;
  station.Respond([&](const Bytes& a) -> std::vector<Bytes> {
    switch (static_cast<TypeID>(a[0])) {
      case TypeID::kCIcNa1:
        return {testing::Mirror(a, kCauseActivationConfirmation),
                testing::Mirror(a, kCauseActivationTermination)};
      case TypeID::kCRdNa1:
        switch (play.load()) {
          case Play::kAnswer:
            return {testing::StationASDU(TypeID::kMMeNb1, 1, 5, false, 1,
                                         testing::Object(5, {0x07, 0x00, 0x00}))};
          case Play::kInvalid:
            return {testing::StationASDU(TypeID::kMMeNb1, 1, 5, false, 1,
                                         testing::Object(5, {0x07, 0x00, 0x80}))};
          case Play::kRefuse:
            return {testing::Mirror(a, 47, true)};
          case Play::kSilent:
            return {};
          case Play::kOtherObject:  // the value of IOA 6, which was not asked for
            return {testing::StationASDU(TypeID::kMMeNb1, 1, 5, false, 1,
                                         testing::Object(6, {0x07, 0x00, 0x00}))};
        }
        return {};
      default:
        return {testing::Mirror(a, 44, true)};
    }
  });
  tarveloquin::testing::ScriptedPeer peer(station.Script());
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 500);
  project::Tag tag = tarveloquin::testing::PolledTag("t", "IOA 5", "int16");
  project::Project project;
  project.devices = {d};
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewDriver(Iec104Kind(), project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  // A port nothing listens on.
  std::uint16_t closedPort = 0;
  {
    tarveloquin::testing::ScriptedPeer gone([](tarveloquin::testing::PeerSession&) {});
    closedPort = gone.Port();
  }
  project::Device absent = tarveloquin::testing::LocalDevice(kProtocol, closedPort, 500);
  project.devices = {absent};
  auto none = tarveloquin::testing::NewDriver(Iec104Kind(), project, {absent});
  ASSERT_TRUE(none) << none.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"refused (unknown object)", set(Play::kRefuse), Heard::kAnswered, tags::kBad},
          {"marked invalid", set(Play::kInvalid), Heard::kAnswered, tags::kBad},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          // Another object's value answers nothing of this one.
          {"answers for another object", set(Play::kOtherObject), Heard::kSilent, tags::kTimeout},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
  tarveloquin::testing::CheckKinds(
      **none, absent.id, tag, {{"refused connection", {}, Heard::kLinkDown, tags::kDisconnected}},
      3s);
  (*none)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
