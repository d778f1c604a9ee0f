// The scripted controller checked against another PCCC client: the nodepccc package (npm,
// tests/pccc_peer) reads N7:0 and F8:3 and sets B3:0/2 through it, so the controller the client
// tests rely on answers as a controller does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocols/pccc/test_controller.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;

TEST(PcccNodeClient, ReadsAndWritesThroughTheScriptedController) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "pccc_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "nodepccc" / "package.json"))
    GTEST_SKIP() << "nodepccc is not installed (scripts/setup.sh installs it)";
  if (tarveloquin::testing::FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed";
  FakePlc plc;
  plc.Set("N", 7, 0, {0x39, 0x30});              // 12345
  plc.Set("F", 8, 3, {0xC3, 0xF5, 0x48, 0x40});  // 3.14
  plc.Set("B", 3, 0, {0x01, 0x80});
  ScriptedPeer peer([&](PeerSession& s) { plc.Serve(s); });
  tarveloquin::testing::PeerProcess client(
      std::vector<std::string>{"node", (dir / "client.js").string(), std::to_string(peer.Port())});
  ASSERT_TRUE(client.Started());
  const std::string want[] = {"read N7:0 12345", "read F8:3 3.140", "written"};
  for (const std::string& line : want) {
    auto got = client.ReadLine();
    ASSERT_TRUE(got.has_value()) << line << "\n" << client.Stderr();
    EXPECT_EQ(*got, line) << client.Stderr();
  }
  EXPECT_EQ(plc.Get("B", 3, 0), (Bytes{0x05, 0x80}));
  client.Stop();
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc
