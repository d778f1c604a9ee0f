// The client against an independent FINS client (omron-fins from npm, tests/fins_peer): both talk
// to one FINS memory served by the test, so what one writes the other must read back the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "protocols/fins/client.hpp"
#include "protocols/fins/test_replies.hpp"
#include "support/peer.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::fins {
namespace {

using namespace std::chrono_literals;
using testing::PeerBytes;

// Words of every area by area code and word number; a bit area code is its word area's code less
// 0x80.
class FinsMemory {
 public:
  std::vector<PeerBytes> Answer(const PeerBytes& r) {
    if (r.size() < 18) return {};
    std::lock_guard lock(mu_);
    const std::uint16_t command = static_cast<std::uint16_t>(r[10] << 8 | r[11]);
    const bool bits = r[12] < 0x80;
    const std::uint8_t area = bits ? static_cast<std::uint8_t>(r[12] + 0x80) : r[12];
    const int word = r[13] << 8 | r[14];
    const int bit = r[15];
    const int count = r[16] << 8 | r[17];
    Bytes data;
    for (int i = 0; i < count; ++i) {
      const int w = bits ? word + (bit + i) / 16 : word + i;
      std::uint16_t& cell = words_[{area, w}];
      const std::uint16_t mask = static_cast<std::uint16_t>(1u << ((bit + i) % 16));
      if (command == kMemoryWrite) {
        if (bits) {
          const bool on = r.at(18 + static_cast<std::size_t>(i)) != 0;
          cell = static_cast<std::uint16_t>(on ? cell | mask : cell & ~mask);
        } else {
          cell = static_cast<std::uint16_t>(r.at(18 + 2 * static_cast<std::size_t>(i)) << 8 |
                                            r.at(19 + 2 * static_cast<std::size_t>(i)));
        }
      } else if (bits) {
        data.push_back((cell & mask) != 0 ? 1 : 0);
      } else {
        data.push_back(static_cast<std::uint8_t>(cell >> 8));
        data.push_back(static_cast<std::uint8_t>(cell));
      }
    }
    return {FinsResponseTo(r, 0, data)};
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::uint8_t, int>, std::uint16_t> words_;
};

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
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
