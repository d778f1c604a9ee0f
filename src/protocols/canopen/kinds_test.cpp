// The CANopen kind table: each fault of a node's SDO server on a bus, through the master and the
// driver, with what the fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "protocols/canopen/bus.hpp"
#include "protocols/canopen/driver.hpp"
#include "support/canopen_node.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::CanopenNode;
using tarveloquin::testing::PolledTag;

TEST(CanopenKinds, EachFaultTellsItsKind) {
  TestBus bus("canopen-test-kinds");
  CanopenNode node(bus.Wire(), 5);
  node.Set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00});
  node.Set(0x6401, 1, {0x34, 0x12});
  node.Set(0x1008, 0, {'C', 'A', 'N', 'o', 'p', 'e', 'n', ' ', 'n', 'o', 'd', 'e'});
  project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 300);
  d.interface = bus.Name();
  d.unitId = 5;
  const project::Tag input = PolledTag("ai", "0x6401/1", "int16");
  const project::Tag name = PolledTag("name", "0x1008/0", "string");
  const project::Tag missing = PolledTag("missing", "0x2001/0", "int16");
  const project::Tag pdo = PolledTag("pdo", "tpdo1 byte 0", "uint16");
  const project::Tag neverSent = PolledTag("never", "tpdo2 byte 0", "uint16");
  project::Project project;
  project.tags = {input, name, missing, pdo, neverSent};
  std::vector<sources::Configured<DeviceSettings>> devices = {{d, SettingsOf(d)}};
  auto driver = sources::NewPolled(PolledSpecOn(base::SystemClock()), project, std::move(devices),
                                   sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto nothing = [] {};
  tarveloquin::testing::CheckKinds(
      **driver, d.id, input,
      {
          {"answered", nothing, Heard::kAnswered, tags::kGood},
          {"silent", [&] { node.Silent(true); }, Heard::kSilent, tags::kTimeout},
          {"answers again", [&] { node.Silent(false); }, Heard::kAnswered, tags::kGood},
          // Its answer comes after the time allowed, before the next request: that one's answer
          // is still its own.
          {"late", [&] { node.HoldAnswers(true); }, Heard::kSilent, tags::kTimeout},
          {"answers in time again",
           [&] {
             node.HoldAnswers(false);
             node.ReleaseHeld();
           },
           Heard::kAnswered, tags::kGood},
      },
      3s);
  tarveloquin::testing::CheckKinds(**driver, d.id, missing,
                                   {{"no such object", nothing, Heard::kAnswered, tags::kBad}}, 3s);
  tarveloquin::testing::CheckKinds(
      **driver, d.id, name,
      {
          {"answered in segments", nothing, Heard::kAnswered, tags::kGood},
          // A segment out of step does not read as the answer asked for: no more than silence.
          {"segment out of step", [&] { node.BreakToggleAt(2); }, Heard::kSilent, tags::kTimeout},
          {"answers after all", [&] { node.BreakToggleAt(0); }, Heard::kAnswered, tags::kGood},
      },
      3s);
  // A transmit PDO is read from what the node last sent; its heartbeats (every 250 ms here) say
  // whether that is current. Each beat is given time to reach the master.
  const auto beat = [&](std::uint8_t state) {
    node.Heartbeat(state);
    std::this_thread::sleep_for(100ms);
  };
  const std::uint8_t sent[] = {0x2A, 0x00};
  node.SendTPDO(1, sent);
  beat(5);
  std::this_thread::sleep_for(150ms);
  tarveloquin::testing::CheckKinds(
      **driver, d.id, pdo,
      {
          {"operational", [&] { beat(5); }, Heard::kAnswered, tags::kGood},
          // No heartbeat for more than three of their intervals: the node fell silent.
          {"heartbeats stopped", [] { std::this_thread::sleep_for(1s); }, Heard::kSilent,
           tags::kTimeout},
          // Its heartbeat tells its state: an answer.
          {"pre-operational", [&] { beat(0x7F); }, Heard::kAnswered, tags::kBad},
          {"operational again",
           [&] {
             std::this_thread::sleep_for(150ms);
             beat(5);
           },
           Heard::kAnswered, tags::kGood},
      },
      3s);
  // An operational node, alive by its heartbeats and its SDO answers, that has not sent this
  // TPDO (yet): its answer, so that a test of a live node passes and its device is not backed
  // off as silent before its first PDO.
  tarveloquin::testing::CheckKinds(
      **driver, d.id, neverSent,
      {{"TPDO not sent yet", [&] { beat(5); }, Heard::kAnswered, tags::kBad}}, 3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
