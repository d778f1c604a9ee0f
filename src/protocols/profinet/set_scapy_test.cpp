// DCP Set services on a real link: a veth pair between two network namespaces, with stations
// played by scapy's pnio_dcp layers on the far end.
#include <gtest/gtest.h>

#include <memory>

#include "protocols/profinet/client.hpp"
#include "protocols/profinet/test_station.hpp"
#include "support/netns.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::VethRig;

// A station that refuses the name "plc-taken", and one whose Set answers come from another
// address.
constexpr const char* kSetStations = R"([
  {"name": "plc-old", "mac": "02:bb:00:00:00:01", "ip": "10.2.0.1", "refuse": ["plc-taken"]},
  {"name": "plc-far", "mac": "02:bb:00:00:00:02", "ip": "10.2.0.2", "setFrom": "02:bb:00:00:00:09"}
])";

struct SetScapyRig : ScapyStations {
  SetScapyRig() : ScapyStations("dcp_set_station.py", kSetStations) {}
};

Config SetVethConfig(const std::string& mac) {
  Config c;
  c.interface = VethRig::kA;
  c.mac = mac;
  c.timeout = 500ms;
  return c;
}

TEST(ProfinetSetScapy, StationNameOverTheWire) {
  SetScapyRig env;
  if (!env.skip.empty()) GTEST_SKIP() << env.skip;
  Client client(SetVethConfig("02:bb:00:00:00:01"));
  base::Status connected = base::Fail("not run");
  base::Status named = base::Fail("not run");
  base::Status refused = base::Fail("not run");
  base::Result<Device> after = base::Fail("not run");
  base::Result<Device> afterRefusal = base::Fail("not run");
  ASSERT_TRUE(env.rig.EnterA([&] {
    connected = client.Connect(base::Context());
    named = client.SetStationName(base::Context(), "plc-new", true);
    after = client.Found(base::Context());
    refused = client.SetStationName(base::Context(), "plc-taken", false);
    afterRefusal = client.Found(base::Context());
  }));
  ASSERT_TRUE(connected) << connected.error().Message() << "\n" << env.peer->Stderr();
  ASSERT_TRUE(named) << named.error().Message() << "\n" << env.peer->Stderr();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->station, "plc-new");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "profinet: the device refused the set of option 2/2: set not possible");
  ASSERT_TRUE(afterRefusal);
  EXPECT_EQ(afterRefusal->station, "plc-new");
  // One Get to find the station, then the two Sets: the cached device needed no new look-up.
  EXPECT_EQ(env.peer->ReadLine(5s), "get 02:bb:00:00:00:01");
  EXPECT_EQ(env.peer->ReadLine(5s), "set 02:bb:00:00:00:01 plc-new 0");
  EXPECT_EQ(env.peer->ReadLine(5s), "set 02:bb:00:00:00:01 plc-taken 5");
  EXPECT_EQ(env.peer->ReadLine(300ms), std::nullopt);

  // The station keeps the name: a new client's Get reads it back.
  Client fresh(SetVethConfig("02:bb:00:00:00:01"));
  base::Result<Device> reread = base::Fail("not run");
  ASSERT_TRUE(env.rig.EnterA([&] { reread = fresh.Found(base::Context()); }));
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->station, "plc-new");
}

TEST(ProfinetSetScapy, AnswerFromAnotherMacIsIgnored) {
  SetScapyRig env;
  if (!env.skip.empty()) GTEST_SKIP() << env.skip;
  Client client(SetVethConfig("02:bb:00:00:00:02"));
  base::Status connected = base::Fail("not run");
  base::Status named = base::Fail("not run");
  base::Result<Device> after = base::Fail("not run");
  ASSERT_TRUE(env.rig.EnterA([&] {
    connected = client.Connect(base::Context());
    named = client.SetStationName(base::Context(), "plc-near", true);
    after = client.Found(base::Context());
  }));
  ASSERT_TRUE(connected) << connected.error().Message() << "\n" << env.peer->Stderr();
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            "profinet: the device at 02:bb:00:00:00:02 did not answer the DCP request");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->station, "plc-far");
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
