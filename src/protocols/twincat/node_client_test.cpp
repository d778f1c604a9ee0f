// The scripted router checked against another ADS client: the ads-client package (npm,
// tests/twincat_peer) in its raw mode reads the device info, gets a handle by name, reads and
// writes through it, sum-reads it and deletes it, so the router the client tests rely on answers as
// a TwinCAT runtime does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "protocols/twincat/test_router.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;

TEST(TwincatNodeClient, HandleReadAndWriteThroughTheScriptedRouter) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "twincat_peer";
  if (!std::filesystem::exists(dir / "node_modules" / "ads-client" / "package.json"))
    GTEST_SKIP() << "ads-client is not installed (scripts/setup.sh installs it)";
  if (tarveloquin::testing::FindOnPath("node").empty()) GTEST_SKIP() << "node is not installed";
  FakeRouter router;
  router.Set("MAIN.nCount", {0x40, 0xE2, 0x01, 0x00}, "DINT");  // 123456
  ScriptedPeer peer([&](PeerSession& s) { router.Serve(s); });
  tarveloquin::testing::PeerProcess client(
      std::vector<std::string>{"node", (dir / "client.js").string(), std::to_string(peer.Port())});
  ASSERT_TRUE(client.Started());
  const std::string want[] = {"device Plc30 App 3.1.4024", "handle 26 size 4 DINT", "read 123456",
                              "multi c01dfeff error 1809 c01d", "written"};
  for (const std::string& line : want) {
    auto got = client.ReadLine();
    ASSERT_TRUE(got.has_value()) << line << "\n" << client.Stderr();
    EXPECT_EQ(*got, line) << client.Stderr();
  }
  EXPECT_EQ(*router.Get("MAIN.nCount"), (Bytes{0xC0, 0x1D, 0xFE, 0xFF}));  // -123456
  EXPECT_EQ(router.Released(), (std::vector<std::uint32_t>{26}));
  client.Stop();
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
