// The client against an independent FINS client (omron-fins from npm, tests/fins_peer): both talk
// to one FINS memory served by the test, so what one writes the other must read back the same.
#include <gtest/gtest.h>

#include <filesystem>

#include "protocols/fins/client.hpp"
#include "protocols/fins/test_replies.hpp"
#include "support/peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::fins {
namespace {

using namespace std::chrono_literals;
using testing::PeerBytes;

TEST(FinsInterop, OmronFinsClientAndOursAgree) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "fins_peer";
  if (tarveloquin::testing::FindOnPath("node").empty() ||
      !std::filesystem::exists(dir / "node_modules" / "omron-fins")) {
    GTEST_SKIP() << "node or omron-fins is missing (scripts/setup.sh installs them)";
  }
  FinsMemory memory;
  testing::ScriptedUdpPeer peer([&memory](const PeerBytes& r) { return memory.Answer(r); });
  testing::PeerProcess other(
      std::vector<std::string>{"node", (dir / "client.js").string(), std::to_string(peer.Port())});
  ASSERT_TRUE(other.Started());
  ASSERT_EQ(other.ReadLine(), "ready") << other.Stderr();
  auto ask = [&other](const std::string& line) {
    other.WriteLine(line);
    return other.ReadLine().value_or("(no answer) " + other.Stderr());
  };

  Client ours({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  base::Context ctx;
  ASSERT_EQ(ask("write D100 4660,22136"), "ok");
  auto words = ours.ReadWords(ctx, *ParseAddress("D100"), 2);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (Bytes{0x12, 0x34, 0x56, 0x78}));

  ASSERT_TRUE(ours.WriteWords(ctx, *ParseAddress("D200"), 2, Bytes{0x00, 0x07, 0xFF, 0xFF}));
  EXPECT_EQ(ask("read D200 2"), "values 7,65535");

  ASSERT_TRUE(ours.WriteBits(ctx, *ParseAddress("CIO5.15"), {true}));
  EXPECT_EQ(ask("read CIO5 1"), "values 32768");
  EXPECT_EQ(ask("read CIO5.15 1"), "values 1");

  ASSERT_EQ(ask("write W3.2 true"), "ok");
  auto bit = ours.ReadBits(ctx, *ParseAddress("W3.2"), 1);
  ASSERT_TRUE(bit) << bit.error().Message();
  EXPECT_EQ(*bit, std::vector<bool>{true});

  // One multiple memory area read: the same request parameters from both, the same values.
  const std::vector<Address> items = {*ParseAddress("D100"), *ParseAddress("CIO5.15"),
                                      *ParseAddress("D101"), *ParseAddress("W3.2"),
                                      *ParseAddress("CIO5.14")};
  EXPECT_EQ(ask("readmulti D100,CIO5.15,D101,W3.2,CIO5.14"), "values 4660,1,22136,1,0");
  auto multiple = ours.ReadMultiple(ctx, items);
  ASSERT_TRUE(multiple) << multiple.error().Message();
  EXPECT_EQ(*multiple, (std::vector<std::uint16_t>{4660, 1, 22136, 1, 0}));
  const auto requests = memory.MultipleReads();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], requests[0]);
}

// The controller status read, which a connection test sends to a unit without a tag: the
// independent client reads the memory's answer as a running CPU in run mode, ours the same, and
// both send the same request.
TEST(FinsInterop, OmronFinsClientAndOursReadTheSameControllerStatus) {
  const auto dir = tarveloquin::testing::SourceDir() / "tests" / "fins_peer";
  if (tarveloquin::testing::FindOnPath("node").empty() ||
      !std::filesystem::exists(dir / "node_modules" / "omron-fins")) {
    GTEST_SKIP() << "node or omron-fins is missing (scripts/setup.sh installs them)";
  }
  FinsMemory memory;
  testing::ScriptedUdpPeer peer([&memory](const PeerBytes& r) { return memory.Answer(r); });
  testing::PeerProcess other(
      std::vector<std::string>{"node", (dir / "client.js").string(), std::to_string(peer.Port())});
  ASSERT_TRUE(other.Started());
  ASSERT_EQ(other.ReadLine(), "ready") << other.Stderr();
  other.WriteLine("status");
  EXPECT_EQ(other.ReadLine().value_or("(no answer) " + other.Stderr()), "status RUN RUN");

  Client ours({.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s});
  auto status = ours.ReadStatus(base::Context());
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, "running, run mode");
  const auto requests = memory.StatusReads();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1], requests[0]);
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
