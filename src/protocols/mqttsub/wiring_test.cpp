#include "protocols/mqttsub/wiring.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarveloquin::protocols::mqttsub {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

project::Device WiredDevice(std::string id, std::string name, std::string protocol,
                            bool enabled = true) {
  project::Device d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.protocol = std::move(protocol);
  d.enabled = enabled;
  return d;
}

project::Tag WiredTag(std::string id, std::string name, std::string device, std::string path,
                      std::string access, bool enabled = true) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.source.deviceId = std::move(device);
  t.source.path = std::move(path);
  t.access = std::move(access);
  t.enabled = enabled;
  return t;
}

TEST(Wiring, FilesEachWritableTagOfAWiredDeviceUnderNameAndIdentifier) {
  project::Project p;
  project::Device in = WiredDevice("in", "Inbox", "mqtt-in");
  in.writeDevices = {"pump", "mix", "line", "ghost", "off"};
  p.devices = {in,
               WiredDevice("pump", " Pump 1 ", "modbus-tcp"),
               WiredDevice("mix", "Mix A", "sequence"),
               WiredDevice("line", "Line/2#", "modbus-tcp"),
               WiredDevice("other", "Other", "modbus-tcp"),
               WiredDevice("off", "Off", "modbus-tcp", false)};
  project::Tag calculated = WiredTag("calc", "Calc", "pump", "", "rw");
  calculated.expression = "1+1";
  p.tags = {WiredTag("speed", "Speed", "pump", "40001", "rw"),
            WiredTag("temp", "Temp", "pump", "30001", "r"),
            calculated,
            WiredTag("gone", "Gone", "pump", "40002", "rw", false),
            WiredTag("cmd", "command", "mix", "command", "w"),
            WiredTag("res", "result", "mix", " result ", "r"),
            WiredTag("lt", "Level?", "line", "40003", "rw"),
            WiredTag("o", "Set", "other", "40004", "rw"),
            WiredTag("ghostly", "G", "ghost", "40005", "rw"),
            WiredTag("sleeper", "S", "off", "40006", "rw")};

  Wiring w = WiringOf(p, in, "cmd/");
  std::vector<std::string> topics;
  for (const auto& [topic, target] : w.writes) topics.push_back(topic);
  EXPECT_THAT(topics, ElementsAre("Line_2_/Level_", "Mix_A/command", "Off/S", "Pump_1/Speed",
                                  "line/lt", "mix/cmd", "off/sleeper", "pump/speed"));
  EXPECT_EQ(w.Targets(), 4u);
  EXPECT_EQ(w.writes.at("Pump_1/Speed").tag.tagId, "speed");
  EXPECT_EQ(w.writes.at("Pump_1/Speed").device.name, " Pump 1 ");
  EXPECT_THAT(w.outcomes, ElementsAre(Pair("res", "cmd/Mix_A/outcome")));

  // Nothing is wired without writeDevices.
  in.writeDevices.clear();
  Wiring none = WiringOf(p, in, "cmd/");
  EXPECT_TRUE(none.writes.empty());
  EXPECT_TRUE(none.outcomes.empty());
}

TEST(Wiring, ALaterTagTakesASharedTopic) {
  project::Project p;
  project::Device in = WiredDevice("in", "Inbox", "mqtt-in");
  in.writeDevices = {"pump"};
  p.devices = {in, WiredDevice("pump", "Pump", "modbus-tcp")};
  p.tags = {WiredTag("a", "Speed set", "pump", "40001", "rw"),
            WiredTag("b", "Speed/set", "pump", "40002", "w")};
  Wiring w = WiringOf(p, in, "");
  EXPECT_EQ(w.writes.at("Pump/Speed_set").tag.tagId, "b");
  EXPECT_EQ(w.writes.at("pump/a").tag.tagId, "a");
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
