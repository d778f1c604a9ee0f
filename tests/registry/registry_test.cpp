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
#include "support/testsupport.hpp"

namespace tarveloquin {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::string> CommaList(std::string_view all) {
  std::vector<std::string> names;
  while (!all.empty()) {
    std::size_t comma = all.find(',');
    names.emplace_back(all.substr(0, comma));
    all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The protocol libraries the build links into this program, as CMake lists them.
std::vector<std::string> LibrariesOfTheBuild() { return CommaList(TV_LINKED_PROTOCOL_LIBRARIES); }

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

// The console links the descriptions without the drivers (tv_link_descriptions), as the probe
// does: it must describe every protocol this program, which links what the gateway links, does,
// so a description left in a driver's library fails here. The probe links every description
// library, each noted itself, and (besides the test protocols, linked whole) nothing else.
TEST(RegistryTest, TheDescriptionsAloneDescribeWhatTheGatewayDescribes) {
  auto probe = testing::RunProcess({TV_DESCRIPTIONS_PROBE});
  ASSERT_EQ(probe.status, 0) << probe.err;
  std::vector<std::string> lines;
  for (std::string_view rest = probe.out; !rest.empty();) {
    std::size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  ASSERT_GE(lines.size(), 2u) << probe.out;
  std::vector<std::string> built = CommaList(lines[0]);
  EXPECT_THAT(CommaList(lines[1]), ElementsAreArray(built)) << "a library lost to the linker";

  std::vector<std::string> descriptionLibraries;
  for (const std::string& name : LibrariesOfTheBuild()) {
    if (name.ends_with("_description")) descriptionLibraries.push_back(name);
  }
  ASSERT_THAT(descriptionLibraries, ::testing::Contains("modbus_description"));
  std::vector<std::string> probeDescriptionLibraries;
  for (const std::string& name : built) {
    EXPECT_THAT(LibrariesOfTheBuild(), ::testing::Contains(name));
    if (name.ends_with("_description")) probeDescriptionLibraries.push_back(name);
  }
  EXPECT_THAT(probeDescriptionLibraries, ElementsAreArray(descriptionLibraries));

  std::vector<std::string> described(lines.begin() + 2, lines.end());
  EXPECT_THAT(described, ElementsAreArray(project::DescribedProtocols()));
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
