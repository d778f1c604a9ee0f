// The DCP client on a real link: a veth pair between two network namespaces, with stations played
// by scapy's pnio_dcp layers (python3-scapy from Debian) on the far end.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "protocols/profinet/client.hpp"
#include "protocols/profinet/driver.hpp"
#include "protocols/profinet/test_station.hpp"
#include "support/emitted.hpp"
#include "support/netns.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::VethRig;

// The stations: alpha plain, beta inside VLAN 5, a station answering the name gamma as delta,
// and one whose Get answers come from another address.
constexpr const char* kScapyStations = R"([
  {"name": "alpha", "mac": "02:aa:00:00:00:01", "ip": "10.1.0.1"},
  {"name": "beta", "mac": "02:aa:00:00:00:02", "ip": "10.1.0.2", "vlan": 5},
  {"name": "gamma", "mac": "02:aa:00:00:00:03", "ip": "10.1.0.3", "answerName": "delta"},
  {"name": "eps", "mac": "02:aa:00:00:00:04", "ip": "10.1.0.4", "getFrom": "02:aa:00:00:00:05"}
])";

// The rig with the responder listening on its far end; a reason to skip when either is missing.
struct ScapyRig : ScapyStations {
  ScapyRig() : ScapyStations("dcp_responder.py", kScapyStations) {}
};

Config VethConfig() {
  Config c;
  c.interface = VethRig::kA;
  c.discoverWait = 400ms;
  c.timeout = 500ms;
  return c;
}

TEST(ProfinetScapy, FindsStationsOverTheWire) {
  ScapyRig env;
  if (!env.skip.empty()) GTEST_SKIP() << env.skip;
  ASSERT_FALSE(::testing::Test::HasFailure()) << env.peer->Stderr();
  struct Case {
    const char* name;
    std::string station, mac, ip;
    std::string wantMac, wantIp, wantError;
  };
  const Case cases[] = {
      {"by name", "alpha", "", "", "02:aa:00:00:00:01", "10.1.0.1", ""},
      {"by MAC", "", "02:aa:00:00:00:01", "", "02:aa:00:00:00:01", "10.1.0.1", ""},
      {"by IP", "", "", "10.1.0.1", "02:aa:00:00:00:01", "10.1.0.1", ""},
      {"by name inside a VLAN tag", "beta", "", "", "02:aa:00:00:00:02", "10.1.0.2", ""},
      {"by IP inside a VLAN tag", "", "", "10.1.0.2", "02:aa:00:00:00:02", "10.1.0.2", ""},
      {"an answer naming another station", "gamma", "", "", "", "",
       "profinet: no device named \"gamma\" answered on veth-a"},
      {"a Get answer from another MAC", "", "02:aa:00:00:00:04", "", "", "",
       "profinet: the device at 02:aa:00:00:00:04 did not answer the DCP request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = VethConfig();
    cfg.station = c.station;
    cfg.mac = c.mac;
    cfg.ip = c.ip;
    Client client(cfg);
    base::Status st = base::Fail("not run");
    base::Result<Device> d = base::Fail("not run");
    ASSERT_TRUE(env.rig.EnterA([&] {
      st = client.Connect(base::Context());
      d = client.Found(base::Context());
    }));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message() << "\n" << env.peer->Stderr();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->mac, c.wantMac);
    EXPECT_EQ(d->ip, c.wantIp);
    EXPECT_EQ(d->mask, "255.255.255.0");
    EXPECT_EQ(d->vendorId, 0x002A);
    EXPECT_EQ(d->deviceId, 0x0101);
    EXPECT_EQ(d->role, "device");
    EXPECT_EQ(d->instance, 1);
    EXPECT_EQ(d->vendor, "scapy-station");
    EXPECT_TRUE(d->ipSet);
    // The held station still answers a Get.
    EXPECT_TRUE(client.Holding(base::Context()));
  }
}

TEST(ProfinetScapy, TwoClientsOnOneInterfaceEachGetTheirOwnStation) {
  ScapyRig env;
  if (!env.skip.empty()) GTEST_SKIP() << env.skip;
  // Both clients have the interface's address: only the Xid and the name keep the answers apart.
  Config first = VethConfig();
  Config second = VethConfig();
  Client alpha(first);
  Client beta(second);
  base::Result<Device> a = base::Fail("not run");
  base::Result<Device> b = base::Fail("not run");
  std::thread ta([&] { env.rig.EnterA([&] { a = alpha.Identify(base::Context(), "alpha"); }); });
  std::thread tb([&] { env.rig.EnterA([&] { b = beta.Identify(base::Context(), "beta"); }); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(a->station, "alpha");
  EXPECT_EQ(a->mac, "02:aa:00:00:00:01");
  EXPECT_EQ(b->station, "beta");
  EXPECT_EQ(b->mac, "02:aa:00:00:00:02");
}

// The driver end to end: DCP on the veth pair finds the scapy station, which announces the
// address of scapy's read implicit service inside namespace A. The driver's poll tasks are
// started inside A (a thread begins in its creator's network namespace), so its raw link and its
// UDP sockets are made there.
TEST(ProfinetEndToEnd, DriverFindsAndReadsTheDevice) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  ASSERT_TRUE(rig.RunInA({"ip", "link", "set", "lo", "up"})) << rig.Reason();
  const int port = 34964;  // namespace A has nothing else listening
  const auto scripts = tarveloquin::testing::SourceDir() / "tests/profinet_scapy";
  auto rpc = std::make_unique<ScapyRpcDevice>(port, rig.InA({}));
  if (!rpc->skip.empty()) GTEST_SKIP() << rpc->skip;
  tarveloquin::testing::PeerProcess dcp(
      rig.InB({"/usr/bin/python3", (scripts / "dcp_responder.py").string(), VethRig::kB,
               R"([{"name": "plc-e2e", "mac": "02:aa:00:00:00:09", "ip": "127.0.0.1"}])"}));
  auto line = dcp.ReadLine(30s);
  ASSERT_TRUE(line && *line == "ready") << dcp.Stderr();

  project::Device d;
  d.id = "plc";
  d.name = "plc";
  d.enabled = true;
  d.protocol = std::string(kProtocol);
  d.interface = VethRig::kA;
  d.station = "plc-e2e";
  d.limits.timeoutMs = 500;
  d.limits.reconnectIntervalMs = 100;
  project::Project project;
  project.tags = {tarveloquin::testing::PolledTag("in", "slot 1 subslot 1 byte 0", "int16"),
                  tarveloquin::testing::PolledTag("held", "slot 3 subslot 1", "int16")};
  const sources::PolledKind<Config, Ref> kind = PolledProfinet();
  std::vector<sources::Configured<Config>> devices = {{d, ConfigOf(d).value()}};
  auto driver = sources::NewPolled(kind.spec, project, std::move(devices), sources::Deps{});
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  tarveloquin::testing::Emitted emitted;
  ASSERT_TRUE(rig.EnterA([&] { (*driver)->Start(base::Context(), emitted.Fn()); }));
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        auto in = emitted.Last("in");
        auto held = emitted.Last("held");
        return in && held && in->Number() == 0x1234 && held->quality == tags::kBad;
      },
      20s))
      << (*driver)->Status().at(0).lastError;
  // A silent read service brings a reconnection, which fails while it stays silent.
  rpc.reset();
  EXPECT_TRUE(emitted.WaitForQuality("in", tags::kDisconnected));
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
