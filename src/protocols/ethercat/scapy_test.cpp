// The master on a real link: a veth pair between two network namespaces, with two slaves played
// by scapy's ethercat layers (python3-scapy from Debian) on the far end.
#include <gtest/gtest.h>

#include <memory>

#include "protocols/ethercat/master.hpp"
#include "support/netns.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::VethRig;

TEST(EthercatScapy, CountAndRegistersOverTheWire) {
  VethRig rig;
  if (!rig.Ready()) GTEST_SKIP() << rig.Reason();
  const std::string script =
      (tarveloquin::testing::SourceDir() / "tests/ethercat_scapy/ring_stub.py").string();
  tarveloquin::testing::PeerProcess stub(rig.InB({"/usr/bin/python3", script, VethRig::kB}));
  auto line = stub.ReadLine(30s);
  if (!line || *line != "ready") {
    const std::string err = stub.Stderr();
    if (err.find("No module named") != std::string::npos) {
      GTEST_SKIP() << "python3-scapy is not installed (scripts/setup.sh installs it)";
    }
    FAIL() << "the scapy ring did not start: " << err;
  }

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

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
