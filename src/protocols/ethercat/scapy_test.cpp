// The master and the driver on a real link: a veth pair between two network namespaces, with two
// slaves played by scapy's ethercat layers (python3-scapy from Debian) on the far end.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "protocols/ethercat/driver.hpp"
#include "protocols/ethercat/master.hpp"
#include "support/emitted.hpp"
#include "support/netns.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::VethRig;

// The scapy ring on the far end of the rig; `skip` says why it is not there.
struct ScapyRing {
  std::unique_ptr<tarveloquin::testing::PeerProcess> stub;
  std::string skip;

  ScapyRing(const VethRig& rig, std::vector<std::string> extra = {}) {
    if (!rig.Ready()) {
      skip = rig.Reason();
      return;
    }
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        (tarveloquin::testing::SourceDir() / "tests/ethercat_scapy/ring_stub.py").string(),
        VethRig::kB};
    argv.insert(argv.end(), extra.begin(), extra.end());
    stub = std::make_unique<tarveloquin::testing::PeerProcess>(rig.InB(argv));
    auto line = stub->ReadLine(30s);
    if (line && *line == "ready") return;
    const std::string err = stub->Stderr();
    if (err.find("No module named") != std::string::npos) {
      skip = "python3-scapy is not installed (scripts/setup.sh installs it)";
      return;
    }
    ADD_FAILURE() << "the scapy ring did not start: " << err;
    skip = "the scapy ring did not start";
  }
};

TEST(EthercatScapy, CountAndRegistersOverTheWire) {
  VethRig rig;
  ScapyRing ring(rig);
  if (!ring.skip.empty()) GTEST_SKIP() << ring.skip;
  auto& stub = *ring.stub;

  std::shared_ptr<Master> master;
  ASSERT_TRUE(rig.EnterA([&] {
    auto m = MasterFor(VethRig::kA, 2s);
    ASSERT_TRUE(m) << m.error().Message();
    master = *m;
  }));
  ASSERT_TRUE(master);

  auto n = master->Count();
  ASSERT_TRUE(n) << n.error().Message() << stub.Stderr();
  EXPECT_EQ(*n, 2);
  auto esc = master->ReadPos(1, 0x0000, 2);
  ASSERT_TRUE(esc) << esc.error().Message();
  EXPECT_EQ(*esc, (Bytes{0x12, 0x00}));
  ASSERT_TRUE(master->WritePos(0, 0x0010, Bytes{0x01, 0x10}));
  ASSERT_TRUE(master->WritePos(1, 0x0010, Bytes{0x02, 0x10}));
  auto alias = master->Read(0x1002, 0x0012, 2);
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(*alias, (Bytes{0x43, 0x00}));
  auto none = master->Read(0x1003, 0x0130, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "ethercat: no slave answered FPRD at 0x0130 (working counter 0)");
  EXPECT_FALSE(master->Failed());
  master->Release();
}

// A slave that loses its station address (a power cycle, a pulled cable) while its CoE objects
// are polled: the driver scans the ring again and the values come back, for that slave and for
// the one beside it. The mailbox frames of the run are ones tshark reads as CoE SDO.
TEST(EthercatScapy, ASlaveThatForgetsItsStationAddressIsScannedAgain) {
  VethRig rig;
  tarveloquin::testing::TempDir dir;
  const std::filesystem::path frames = dir.Path() / "frames.txt";
  ScapyRing ring(rig, {frames.string()});
  if (!ring.skip.empty()) GTEST_SKIP() << ring.skip;

  project::Project project;
  std::vector<sources::Configured<Config>> devices;
  for (int position = 0; position < 2; ++position) {
    project::Device d = tarveloquin::testing::PolledDevice(std::string(kProtocol), 2000);
    d.id = d.name = fmt::format("slave{}", position);
    d.interface = VethRig::kA;
    d.unitId = position;
    d.limits.maxBackoffMs = 400;
    devices.push_back({d, ConfigOf(d).value()});
    project::Tag t =
        tarveloquin::testing::PolledTag(fmt::format("coe{}", position), "0x6000/1", "int16");
    t.source.deviceId = d.id;
    t.pollIntervalMs = 50;
    project.tags.push_back(t);
  }
  auto driver =
      sources::NewPolled(PolledEthercat().spec, project, std::move(devices), sources::Deps{});
  ASSERT_TRUE(driver) << driver.error().Message();
  tarveloquin::testing::Emitted emitted;
  // The poll tasks begin in namespace A, where the master's raw link is opened.
  ASSERT_TRUE(rig.EnterA([&] { (*driver)->Start(base::Context(), emitted.Fn()); }));
  auto reads = [&](const char* id, std::int64_t want) {
    auto v = emitted.Last(id);
    return v && v->quality == tags::kGood && v->value == tags::AnyValue(want);
  };
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return reads("coe0", 0x1234) && reads("coe1", -2); }, 30s))
      << (*driver)->Status().at(1).lastError << ring.stub->Stderr();

  const std::size_t before = emitted.Count();
  ASSERT_TRUE(ring.stub->WriteLine("forget 1"));
  ASSERT_EQ(ring.stub->ReadLine(10s).value_or(""), "forgot 1");
  // The read that found nobody at the address fails; the ones after it read again.
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        std::scoped_lock lock(emitted.mu);
        for (std::size_t i = before; i < emitted.values.size(); ++i) {
          if (emitted.values[i].tagId == "coe1" && emitted.values[i].quality != tags::kGood) {
            return true;
          }
        }
        return false;
      },
      30s));
  const std::size_t failed = emitted.Count();
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        std::scoped_lock lock(emitted.mu);
        for (std::size_t i = failed; i < emitted.values.size(); ++i) {
          const tags::Value& v = emitted.values[i];
          if (v.tagId == "coe1" && v.quality == tags::kGood &&
              v.value == tags::AnyValue(std::int64_t{-2})) {
            return true;
          }
        }
        return false;
      },
      30s))
      << "still " << emitted.Last("coe1")->quality.Text() << ": " << emitted.Last("coe1")->error;
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return reads("coe0", 0x1234); }, 30s))
      << emitted.Last("coe0")->error;
  (*driver)->Close();

  std::vector<tarveloquin::testing::TsharkFrame> seen;
  std::ifstream in(frames);
  for (std::string hex; std::getline(in, hex);) {
    seen.push_back({tarveloquin::testing::BytesFromHex(hex)});
  }
  ASSERT_FALSE(seen.empty());
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      seen, 0, dir.Path() / "tshark", {tarveloquin::testing::TsharkTransport::kEthernet, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  EXPECT_EQ(decoded.expert, "");
  EXPECT_NE(decoded.text.find("SDO Res"), std::string::npos) << decoded.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
