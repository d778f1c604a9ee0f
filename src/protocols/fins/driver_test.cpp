#include "protocols/fins/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "adapter/registry.hpp"
#include "protocols/fins/test_replies.hpp"
#include "protocols/linkstream/test_writes.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::fins {
namespace {

using namespace std::chrono_literals;

TEST(FinsDriver, DeviceSettings) {
  struct Parity {
    std::string word, letter;
  };
  const Parity parities[] = {{"E", "E"},    {"o", "O"},    {"X", "N"}, {"odd", "O"},
                             {"even", "E"}, {"none", "N"}, {"", "N"}};
  for (const Parity& p : parities) EXPECT_EQ(ParityLetter(p.word), p.letter) << p.word;

  project::Device udp;
  udp.host = "192.168.1.20";
  auto uc = ConfigOf(udp);
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->mode, "udp");
  EXPECT_EQ(uc->port, 9600);
  EXPECT_EQ(uc->timeout, base::Duration(3s));
  EXPECT_EQ(LinkOf(udp), "udp 192.168.1.20:9600");

  project::Device tcp = udp;
  tcp.transport = "tcp";
  tcp.port = 9601;
  tcp.limits.timeoutMs = 500;
  auto tc = ConfigOf(tcp);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->mode, "tcp");
  EXPECT_EQ(tc->timeout, base::Duration(500ms));
  EXPECT_EQ(LinkOf(tcp), "tcp 192.168.1.20:9601");

  project::Device serial;
  serial.serialPort = "/dev/ttyS0";
  auto sc = ConfigOf(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->baud, 9600);
  EXPECT_EQ(LinkOf(serial), "/dev/ttyS0 9600");
}

// The device form offers the transports the driver tells apart, its default being what a device
// without one gets: FINS/TCP is chosen there.
TEST(FinsDriver, FormChoosesTheTransport) {
  const auto descriptor = adapter::Lookup(kProtocol);
  ASSERT_TRUE(descriptor.has_value());
  const auto field = std::ranges::find(descriptor->configSchema, "transport", &adapter::Field::key);
  ASSERT_NE(field, descriptor->configSchema.end()) << "the form has no transport field";
  EXPECT_EQ(field->type, "select");
  EXPECT_EQ(field->options, (std::vector<std::string>{"udp", "tcp"}));
  ASSERT_TRUE(field->defaultValue.has_value());
  project::Device unset;
  unset.host = "plc";
  EXPECT_EQ(ConfigOf(unset)->mode, field->defaultValue->get<std::string>());
  for (const std::string& option : field->options) {
    project::Device d = unset;
    d.transport = option;
    EXPECT_EQ(ConfigOf(d)->mode, option);
    EXPECT_EQ(LinkOf(d), option + " plc:9600");
  }
}

TEST(FinsDriver, ReadsAndWritesTags) {
  std::mutex mu;
  std::vector<testing::PeerBytes> seen;
  testing::ScriptedUdpPeer peer(
      [&](const testing::PeerBytes& r) -> std::vector<testing::PeerBytes> {
        std::lock_guard lock(mu);
        seen.push_back(r);
        if (r[11] == 0x02) return {FinsResponseTo(r, 0)};
        if (r[12] == 0x02) return {FinsResponseTo(r, 0, Bytes{0x00})};
        return {FinsResponseTo(r, 0, Bytes{0x41, 0x20, 0x00, 0x00})};
      });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  base::Context ctx;
  const Item float32{.addr = *ParseAddress("D10"), .words = 2};
  const Item bit{.addr = *ParseAddress("D10.4"), .words = 1};
  auto words = ReadTag(ctx, client, float32);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{0x4120, 0x0000}));
  auto off = ReadTag(ctx, client, bit);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::vector<std::uint16_t>{0});

  sources::WriteRequest on;
  on.value = true;
  on.words = {1};
  ASSERT_TRUE(WriteTag(ctx, client, bit, on));
  sources::WriteRequest value;
  value.words = {0x4120, 0x0000};
  ASSERT_TRUE(WriteTag(ctx, client, float32, value));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(testing::PeerBytes(seen[2].begin() + 10, seen[2].end()),
            (testing::PeerBytes{0x01, 0x02, 0x02, 0x00, 0x0A, 0x04, 0x00, 0x01, 0x01}));
  EXPECT_EQ(
      testing::PeerBytes(seen[3].begin() + 10, seen[3].end()),
      (testing::PeerBytes{0x01, 0x02, 0x82, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x41, 0x20, 0x00, 0x00}));
}

TEST(FinsDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = *ParseAddress("D0"), .words = 1},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return WriteTag(ctx, client, item, request);
                                  });
  EXPECT_FALSE(client.Connected());
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
