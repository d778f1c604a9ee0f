#include "adapter/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project/catalogue.hpp"
#include "sources/registry.hpp"

namespace tarveloquin {
namespace {

using ::testing::ElementsAre;

// Each list names what the protocol folders of this build register; a new folder adds its names.
TEST(RegistryTest, DriversOfThisBuild) {
  EXPECT_THAT(sources::Protocols(), ElementsAre("modbus-ascii", "modbus-rtu", "modbus-tcp"));
}

TEST(RegistryTest, DescriptorsOfThisBuild) {
  std::vector<std::string> names;
  for (const adapter::Descriptor& d : adapter::Descriptors()) names.push_back(d.name);
  // Sources first, then destinations, each by name.
  EXPECT_THAT(names, ElementsAre("modbus-ascii", "modbus-rtu", "modbus-tcp", "http",
                                 "modbus-server", "mqtt", "opcua", "sql", "websocket"));
}

TEST(RegistryTest, ProtocolDescriptionsOfThisBuild) {
  EXPECT_THAT(project::DescribedProtocols(),
              ElementsAre("http", "modbus-ascii", "modbus-rtu", "modbus-tcp", "mqtt", "mqtt-in",
                          "sql", "websocket"));
}

}  // namespace
}  // namespace tarveloquin
