// What the programs register at start-up, checked against itself rather than against lists of
// names, so that a new protocol folder needs no edit here: every protocol library the build links
// is present, and drivers, descriptors and protocol descriptions agree with one another.
#include "adapter/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "adapter/destination.hpp"
#include "base/text.hpp"
#include "project/catalogue.hpp"
#include "sources/registry.hpp"

namespace tarveloquin {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The protocol libraries the build links into this program, as CMake lists them.
std::vector<std::string> LibrariesOfTheBuild() {
  std::vector<std::string> names;
  std::string_view all = TV_LINKED_PROTOCOL_LIBRARIES;
  while (!all.empty()) {
    std::size_t comma = all.find(',');
    names.emplace_back(all.substr(0, comma));
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> DescriptorNames(std::string_view kind) {
  std::set<std::string> names;
  for (const adapter::Descriptor& d : adapter::Descriptors()) {
    if (d.kind == kind) names.insert(d.name);
  }
  return names;
}

// A library dropped by the linker registers nothing and does not note itself either.
TEST(RegistryTest, EveryProtocolLibraryOfTheBuildIsLinked) {
  std::vector<std::string> built = LibrariesOfTheBuild();
  ASSERT_THAT(built, ::testing::Contains("modbus"));
  EXPECT_THAT(project::LinkedLibraries(), ElementsAreArray(built));
}

// Each driver describes its source kind for the UI, and each source kind has a driver.
TEST(RegistryTest, DriversAndSourceDescriptorsMatch) {
  std::vector<std::string> drivers = sources::Protocols();
  ASSERT_FALSE(drivers.empty());
  std::set<std::string> sourceKinds = DescriptorNames("source");
  EXPECT_THAT(sourceKinds, ElementsAreArray(drivers));
}

// Sources first, then destinations, each by name.
TEST(RegistryTest, DescriptorsComeSourcesFirstEachByName) {
  std::vector<adapter::Descriptor> all = adapter::Descriptors();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const auto& a, const auto& b) {
    return a.kind != b.kind ? a.kind > b.kind : a.name < b.name;
  }));
  EXPECT_FALSE(DescriptorNames("destination").empty());
}

// Every driver's protocol is described (its defaults, io-tag link, device rules); every
// description belongs to a driver or a destination of this program, unless it waits for its
// driver, and then no driver serves it yet. A misspelt name fails here.
TEST(RegistryTest, DescriptionsBelongToDriversAndDestinations) {
  std::vector<std::string> drivers = sources::Protocols();
  std::set<std::string> destinations = DescriptorNames("destination");
  for (const std::string& driver : drivers) {
    EXPECT_NE(project::FindProtocol(driver), nullptr) << driver << " has no description";
  }
  std::vector<std::string> orphans;
  for (const std::string& name : project::DescribedProtocols()) {
    bool served = sources::Supported(name) || destinations.contains(name);
    if (served == project::FindProtocol(name)->awaitingDriver) orphans.push_back(name);
  }
  EXPECT_THAT(orphans, IsEmpty()) << "described names that no driver or destination serves, or "
                                     "that wait for a driver they already have";
}

// Nothing else tells an event-driven kind from a polled one: the logic nodes' values and the
// local API's published ones are pushed in by the runtime itself, and a Sparkplug host's when the
// edge nodes send them, so the stale-value watchdog must leave them alone.
TEST(RegistryTest, LogicNodesAreEventDrivenTextAddressedKinds) {
  for (std::string_view kind : {"sequence", "script", "sparkplug", "local-api"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(sources::Supported(kind));
    EXPECT_TRUE(sources::EventDriven(kind));
    EXPECT_EQ(sources::AddressingOf(kind), sources::Addressing::kText);
    auto description = project::FindProtocol(kind);
    ASSERT_NE(description, nullptr);
    EXPECT_TRUE(static_cast<bool>(description->checkAddress));
  }
}

// An MTConnect agent reports a data item only when it changes: the kind is pushed but not
// event-driven, so the watchdogs mark unchanged items STALE.
TEST(RegistryTest, MtconnectIsAPushedKindTheWatchdogCovers) {
  EXPECT_TRUE(sources::Supported("mtconnect"));
  EXPECT_FALSE(sources::EventDriven("mtconnect"));
  EXPECT_EQ(sources::AddressingOf("mtconnect"), sources::Addressing::kText);
  auto description = project::FindProtocol("mtconnect");
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  EXPECT_TRUE(static_cast<bool>(description->checkAddress));
}

// Polled kinds are not event-driven: the stale-value watchdog covers their tags.
TEST(RegistryTest, OpcUaClientIsAPolledTextAddressedKind) {
  EXPECT_TRUE(sources::Supported("opcua-client"));
  EXPECT_FALSE(sources::EventDriven("opcua-client"));
  EXPECT_EQ(sources::AddressingOf("opcua-client"), sources::Addressing::kText);
  auto description = project::FindProtocol("opcua-client");
  ASSERT_NE(description, nullptr);
  EXPECT_TRUE(static_cast<bool>(description->checkAddress));
  EXPECT_TRUE(static_cast<bool>(description->deviceSignIns));
}

// The BACnet/IP device is a tag server with its validator and factory: an empty configuration
// makes one, a port that is not a number does not.
TEST(RegistryTest, BacnetIsAServerDestination) {
  auto d = adapter::Lookup("bacnet");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->kind, "destination");
  EXPECT_EQ(d->model, adapter::kModelServer);
  auto made = adapter::NewDestination("bacnet", base::Json::object(), {});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_NE(dynamic_cast<adapter::TagServer*>(made->get()), nullptr);
  EXPECT_FALSE(adapter::NewDestination("bacnet", base::Json::parse(R"({"port":"x"})"), {}));
  auto issues = adapter::ValidateDestination("bacnet", base::Json::parse(R"({"port":0})"));
  EXPECT_THAT(issues, ::testing::Contains(
                          ::testing::Field(&adapter::Issue::message, "UDP port must be 1-65535")));
}

// The first controller driver: polled, text addresses checked by its own parser, no longer
// described ahead of its driver.
TEST(RegistryTest, SiemensS7IsAPolledTextAddressedKind) {
  EXPECT_TRUE(sources::Supported("siemens-s7"));
  EXPECT_FALSE(sources::EventDriven("siemens-s7"));
  EXPECT_EQ(sources::AddressingOf("siemens-s7"), sources::Addressing::kText);
  auto description = project::FindProtocol("siemens-s7");
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(static_cast<bool>(description->checkAddress));
  project::Tag tag;
  tag.source.path = "DB1.DBX0";
  EXPECT_EQ(description->checkAddress(tag).error().Message(),
            "DB1.DBX0: a bit address needs the bit, as DB1.DBX0.0");
}

}  // namespace
}  // namespace tarveloquin
