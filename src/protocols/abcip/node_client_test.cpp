// The scripted controller checked against another Logix client: the ethernet-ip package (npm,
// tests/abcip_peer) reads and writes a DINT and a REAL through it and reads 42 tags as a tag
// group (Multiple Service Packets), so the controller the client tests rely on answers as a
// controller does.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocols/abcip/test_controller.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;

TEST(AbcipNodeClient, ReadsAndWritesThroughTheScriptedController) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "abcip_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "ethernet-ip" / "package.json"))
    GTEST_SKIP() << "ethernet-ip is not installed (scripts/setup.sh installs it)";
  if (tarveloquin::testing::FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed";
  FakeController fake;
  fake.Set("Count", kDint, {0x40, 0xE2, 0x01, 0x00});  // 123456
  fake.Set("Level", kReal, {0xC3, 0xF5, 0x48, 0x40});  // 3.14
  for (int i = 0; i < 40; ++i) {
    fake.Set(fmt::format("Group{:02}", i), kDint, {static_cast<std::uint8_t>(i), 0, 0, 0});
  }
  ScriptedPeer peer([&](PeerSession& s) { fake.Serve(s); });
  tarveloquin::testing::PeerProcess client(
      std::vector<std::string>{"node", (dir / "client.js").string(), std::to_string(peer.Port())});
  ASSERT_TRUE(client.Started());
  const std::string want[] = {"controller 1756-L83E/B", "read Count 123456 DINT",
                              "read Level 3.140 REAL", "written",
                              "group 40 sum 780 Count -123456 Level 2.500"};
  for (const std::string& line : want) {
    auto got = client.ReadLine();
    ASSERT_TRUE(got.has_value()) << line << "\n" << client.Stderr();
    EXPECT_EQ(*got, line) << client.Stderr();
  }
  EXPECT_EQ(fake.Get("Count")->value, (Bytes{0xC0, 0x1D, 0xFE, 0xFF}));  // -123456
  EXPECT_EQ(fake.Get("Level")->value, (Bytes{0x00, 0x00, 0x20, 0x40}));  // 2.5
  // The group went in several packets, each within an unconnected message.
  int packets = 0;
  for (const SeenRequest& r : fake.Seen()) {
    if (r.embedded.empty() || r.embedded[0] != kMultipleServiceService) continue;
    ++packets;
    EXPECT_LE(r.embedded.size(), kMaxUnconnectedMessage);
  }
  EXPECT_GE(packets, 2);
  client.Stop();
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
