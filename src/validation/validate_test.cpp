#include "validation/validate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarveloquin::validation {
namespace {

project::Tag TagOf(std::string id, std::string deviceId, bool enabled) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = t.tagId;
  t.enabled = enabled;
  t.source.deviceId = std::move(deviceId);
  return t;
}

TEST(Discovering, OnlyTaglessLocalApiAndWildcardMqttDevicesLearnTheirTags) {
  struct Case {
    std::string what;
    std::string protocol;
    std::string topic;
    bool enabled;
    std::vector<project::Tag> tags;
    bool discovering;    // the rule without the enabled test
    bool selectedByAll;  // a route with selector.all
  };
  const std::vector<Case> cases = {
      {"mqtt-in with a + level and no tags", "mqtt-in", "plant/+/temp", true, {}, true, true},
      {"mqtt-in with #", "mqtt-in", "cmd/#", true, {}, true, true},
      {"mqtt-in with one enabled tag",
       "mqtt-in",
       "plant/+/temp",
       true,
       {TagOf("t1", "dev", true)},
       false,
       false},
      {"mqtt-in with a disabled tag only",
       "mqtt-in",
       "plant/+/temp",
       true,
       {TagOf("t1", "dev", false)},
       true,
       true},
      {"mqtt-in without wildcards", "mqtt-in", "plant/temp", true, {}, false, false},
      {"disabled mqtt-in", "mqtt-in", "plant/+/temp", false, {}, true, false},
      {"local-api with only disabled tags",
       "local-api",
       "",
       true,
       {TagOf("t1", "dev", false), TagOf("t2", "dev", false)},
       true,
       true},
      {"local-api whose enabled tags belong to others",
       "local-api",
       "",
       true,
       {TagOf("t1", "other", true)},
       true,
       true},
      {"another protocol with a wildcard topic", "sparkplug", "spBv1.0/#", true, {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    project::Project p;
    project::Device d;
    d.id = "dev";
    d.name = "Dev";
    d.protocol = c.protocol;
    d.topic = c.topic;
    d.enabled = c.enabled;
    p.devices.push_back(d);
    for (const project::Tag& t : c.tags) p.tags.push_back(t);

    EXPECT_EQ(Discovering(p, p.devices[0]), c.discovering);
    project::Route all;
    all.selector.all = true;
    EXPECT_EQ(SelectsDiscovering(p, all), c.selectedByAll);
    project::Route byDevice;
    byDevice.selector.deviceIds.push_back("dev");
    EXPECT_EQ(SelectsDiscovering(p, byDevice), c.selectedByAll);
    // Selecting by group or by tag never selects a device that is still learning its tags.
    project::Route other;
    other.selector.deviceIds.push_back("elsewhere");
    other.selector.groups.push_back("");
    other.selector.tagIds.push_back("dev");
    EXPECT_FALSE(SelectsDiscovering(p, other));
  }
}

}  // namespace
}  // namespace tarveloquin::validation
