#include "protocols/fins/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "adapter/registry.hpp"
#include "protocols/fins/test_replies.hpp"
#include "protocols/linkstream/test_read_many.hpp"
#include "protocols/linkstream/test_writes.hpp"
#include "support/emitted.hpp"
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
  auto uc = Driver().config(udp);
  ASSERT_TRUE(uc);
  EXPECT_EQ(uc->mode, "udp");
  EXPECT_EQ(uc->port, 9600);
  EXPECT_EQ(uc->timeout, base::Duration(3s));
  EXPECT_EQ(Driver().link(udp), "udp 192.168.1.20:9600");

  project::Device tcp = udp;
  tcp.transport = "tcp";
  tcp.port = 9601;
  tcp.limits.timeoutMs = 500;
  auto tc = Driver().config(tcp);
  ASSERT_TRUE(tc);
  EXPECT_EQ(tc->mode, "tcp");
  EXPECT_EQ(tc->timeout, base::Duration(500ms));
  EXPECT_EQ(Driver().link(tcp), "tcp 192.168.1.20:9601");

  project::Device serial;
  serial.serialPort = "/dev/ttyS0";
  auto sc = Driver().config(serial);
  ASSERT_TRUE(sc);
  EXPECT_EQ(sc->mode, "serial");
  EXPECT_EQ(sc->baud, 9600);
  EXPECT_EQ(Driver().link(serial), "/dev/ttyS0 9600");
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
  EXPECT_EQ(Driver().config(unset)->mode, field->defaultValue->get<std::string>());
  for (const std::string& option : field->options) {
    project::Device d = unset;
    d.transport = option;
    EXPECT_EQ(Driver().config(d)->mode, option);
    EXPECT_EQ(Driver().link(d), option + " plc:9600");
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
  auto words = Driver().read(ctx, client, float32);
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (std::vector<std::uint16_t>{0x4120, 0x0000}));
  auto off = Driver().read(ctx, client, bit);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, std::vector<std::uint16_t>{0});

  sources::WriteRequest on;
  on.value = true;
  on.words = {1};
  ASSERT_TRUE(Driver().write(ctx, client, bit, on));
  sources::WriteRequest value;
  value.words = {0x4120, 0x0000};
  ASSERT_TRUE(Driver().write(ctx, client, float32, value));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(testing::PeerBytes(seen[2].begin() + 10, seen[2].end()),
            (testing::PeerBytes{0x01, 0x02, 0x02, 0x00, 0x0A, 0x04, 0x00, 0x01, 0x01}));
  EXPECT_EQ(
      testing::PeerBytes(seen[3].begin() + 10, seen[3].end()),
      (testing::PeerBytes{0x01, 0x02, 0x82, 0x00, 0x0A, 0x00, 0x00, 0x02, 0x41, 0x20, 0x00, 0x00}));
}

Item TagItem(std::string path, std::string type) {
  return linkstream::TagItem(Driver(), std::move(path), std::move(type));
}

constexpr std::uint8_t kDM = 0x82, kCIO = 0xB0, kWR = 0xB1;

// Several tags in multiple memory area reads give what a read of each alone gives: words, bits
// and tags of several words, one past the last word number read alone. An address the unit
// refuses keeps its own end code, and later rounds read it alone.
TEST(FinsReadMany, EqualsReadsOfEachTagAlone) {
  FinsMemory memory;
  memory.Set(kDM, 10, 0x4120);
  memory.Set(kDM, 11, 0x0010);
  memory.Set(kCIO, 5, 0x8000);
  memory.Set(kWR, 3, 0xBEEF);
  for (int i = 0; i < 4; ++i) memory.Set(kDM, 20 + i, static_cast<std::uint16_t>(0x1111 * i));
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  const std::vector<Item> items = {TagItem("D10", "float32"),  TagItem("D11.4", "bool"),
                                   TagItem("CIO5.15", "bool"), TagItem("D40000", "int16"),
                                   TagItem("W3", "uint16"),    TagItem("D20", "float64"),
                                   TagItem("D65535", "int32"), TagItem("CIO5.14", "bool")};
  EXPECT_EQ(linkstream::WordsText(Driver().read(base::Context(), client, items[3])),
            "error fins: end code 0x1103: address out of range");
  // The first round's multiple read is refused for D40000, so each of its tags is read alone;
  // from then on D40000 and D65535 are read alone beside one multiple read.
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, [&] { return memory.Requests(); },
                                    {1 + 1 + 7, 1 + 2});
}

// More items than one multiple read carries go in several, a tag's words never split.
TEST(FinsReadMany, SplitsAtTheItemLimit) {
  FinsMemory memory;
  std::vector<Item> items;
  for (int i = 0; i < 160; ++i) {
    memory.Set(kDM, i, static_cast<std::uint16_t>(i * 3));
    items.push_back(TagItem(fmt::format("D{}", i), "uint16"));
  }
  for (int i = 0; i < 10; ++i) {
    memory.Set(kDM, 1000 + 2 * i, static_cast<std::uint16_t>(i));
    items.push_back(TagItem(fmt::format("D{}", 1000 + 2 * i), "uint32"));
  }
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, [&] { return memory.Requests(); },
                                    {2});
  std::vector<std::size_t> sizes;
  for (const Bytes& params : memory.MultipleReads()) sizes.push_back(params.size() / 4);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{166, 14}));
}

// A unit that does not take multiple reads (end code 0x0401) is read one tag per request, with
// one log line, and every value arrives.
TEST(FinsPoll, AUnitThatRefusesMultipleReadsIsReadOneTagPerRequest) {
  FinsMemory memory;
  memory.RefuseMultipleReads();
  memory.Set(kDM, 100, 0x4120);
  memory.Set(kCIO, 5, 0x8000);
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  linkstream::ExpectReadOneTagPerRequest(
      Driver(), tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000),
      {"D100", "CIO5.15", "D40000"}, "fins: end code 0x1103: address out of range",
      "fins: end code 0x0401: command not supported");
  EXPECT_TRUE(memory.MultipleReads().empty());
}

// A unit silent to multiple reads that answers each tag alone gets every value.
TEST(FinsPoll, AUnitSilentToMultipleReadsStillReads) {
  FinsMemory memory;
  memory.SilentToMultipleReads();
  memory.Set(kDM, 100, 0x4120);
  memory.Set(kCIO, 5, 0x8000);
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  linkstream::ExpectSilentToManyStillReads(
      Driver(), tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 300),
      {"D100", "CIO5.15", "D200"});
}

// A tag the multiple read refuses (past the area's end) whose read alone gets no answer drops the
// link; the values read before it are kept, and from then on it is read apart.
TEST(FinsPoll, ATagSilentAloneSparesTheMultipleRead) {
  FinsMemory memory;
  memory.SilentAt(65535);
  memory.Set(kDM, 100, 0x4120);
  memory.Set(kCIO, 5, 0x8000);
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  linkstream::ExpectTagSilentAloneSparesTheOthers(
      Driver(), tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 300),
      {"D100", "CIO5.15", "D65535"}, "int32");
}

TEST(FinsDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = *ParseAddress("D0"), .words = 1},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return Driver().write(ctx, client, item, request);
                                  });
  EXPECT_FALSE(client.Connected());
}

// A running unit without a tag is checked by the controller status read on the run's link; a
// unit that stopped answering fails the check.
TEST(FinsPoll, AUnitWithoutTagsAnswersTheControllerStatusRead) {
  FinsMemory memory;
  std::atomic<bool> silent{false};
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) {
    return silent ? std::vector<Bytes>{} : memory.Answer(r);
  });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 500);
  auto driver = tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()),
                                                      project::Project{}, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  tarveloquin::testing::Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver)->Status().at(0).state == device::kStateConnected; }));
  sources::Tester* tester = sources::TesterOf(**driver);
  ASSERT_NE(tester, nullptr);
  auto probed = tester->Probe(base::Context().WithTimeout(5s), d.id);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what, "the controller status read (running, run mode)");
  silent = true;
  auto none = tester->Probe(base::Context().WithTimeout(5s), d.id);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::IsTimeout(none.error())) << none.error().Message();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
