#include "adapter/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "project/catalogue.hpp"
#include "sources/registry.hpp"

namespace tarveloquin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each list names what the protocol folders of this build register; a new folder adds its names.
TEST(RegistryTest, DriversOfThisBuild) { EXPECT_THAT(sources::Protocols(), IsEmpty()); }

TEST(RegistryTest, DescriptorsOfThisBuild) {
  std::vector<std::string> names;
  for (const auto& d : adapter::Descriptors()) names.push_back(d.kind + " " + d.name);
  EXPECT_THAT(names, ElementsAre("destination mqtt"));
}

TEST(RegistryTest, ProtocolDescriptionsOfThisBuild) {
  EXPECT_THAT(project::DescribedProtocols(),
              ElementsAre("http", "modbus-ascii", "modbus-rtu", "modbus-tcp", "mqtt", "mqtt-in",
                          "sql", "websocket"));
}

}  // namespace
}  // namespace tarveloquin
