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
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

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
// and tags of several words, one past the last word number read alone. A multiple read holding
// an address the unit refuses fails as a request, with the unit's end code: the poller then reads
// its tags alone (FinsPoll.ARefusedAddressIsReadApart...).
TEST(FinsReadMany, EqualsReadsOfEachTagAlone) {
  FinsMemory memory;
  memory.Set(kDM, 10, 0x4120);
  memory.Set(kDM, 11, 0x0010);
  memory.Set(kCIO, 5, 0x8000);
  memory.Set(kWR, 3, 0xBEEF);
  for (int i = 0; i < 4; ++i) memory.Set(kDM, 20 + i, static_cast<std::uint16_t>(0x1111 * i));
  testing::ScriptedUdpPeer peer([&](const testing::PeerBytes& r) { return memory.Answer(r); });
  Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
  std::vector<Item> items = {TagItem("D10", "float32"),  TagItem("D11.4", "bool"),
                             TagItem("CIO5.15", "bool"), TagItem("W3", "uint16"),
                             TagItem("D20", "float64"),  TagItem("D65535", "int32"),
                             TagItem("CIO5.14", "bool")};
  // One multiple read and D65535 alone, round after round.
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, [&] { return memory.Requests(); },
                                    {1 + 1, 1 + 1});
  const Item refused = TagItem("D40000", "int16");
  EXPECT_EQ(linkstream::WordsText(Driver().read(base::Context(), client, refused)),
            "error fins: end code 0x1103: address out of range");
  items.insert(items.begin() + 3, refused);
  std::vector<const Item*> pointers;
  for (const Item& item : items) pointers.push_back(&item);
  auto many = Driver().readMany(base::Context(), client, pointers);
  ASSERT_FALSE(many);
  EXPECT_TRUE(base::Is(many.error(), sources::kManyFailed)) << many.error().Message();
  EXPECT_EQ(many.error().Message(), "fins: end code 0x1103: address out of range");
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

// The tags of the fault tests: every type a multiple read carries (words, bits, double words and
// a float64) and a tag past the last word read alone beside it.
std::vector<project::Tag> FaultTags() {
  using tarveloquin::testing::PolledTag;
  return {PolledTag("level", "D100", "float32"), PolledTag("run", "CIO5.15", "bool"),
          PolledTag("count", "D110", "uint16"),  PolledTag("total", "D112", "int32"),
          PolledTag("wide", "D120", "float64"),  PolledTag("edge", "D32767", "uint16"),
          PolledTag("last", "D65535", "int32"),  PolledTag("c", "D106", "uint16")};
}

// A unit in a fault for a while, polled over UDP: what each phase of its poll saw.
struct FaultRun {
  FinsMemory memory;
  tarveloquin::testing::LogLines log;
  std::vector<linkstream::PhaseSeen> Poll(const std::vector<project::Tag>& tags,
                                          const std::vector<linkstream::Phase>& phases) {
    testing::ScriptedUdpPeer peer([this](const testing::PeerBytes& r) { return memory.Answer(r); });
    return linkstream::PollPhases(
        Driver(), tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 300), tags, phases,
        [this] { return memory.Requests(); }, log);
  }
  std::string Lines() { return fmt::format("{}", fmt::join(log.Lines(), "\n")); }
};

// A unit that spoils its replies for twelve rounds and is then healthy is back at once to its
// requests of before, every tag at its rate, none read apart.
TEST(FinsPoll, APassingSpellOfSpoiledRepliesMarksNothing) {
  FaultRun run;
  const auto seen =
      run.Poll(FaultTags(),
               {{nullptr, 1000ms},
                {nullptr, 2000ms},
                {[&] { run.memory.SpoilUntil(std::chrono::steady_clock::now() + 1200ms); }, 1500ms},
                {nullptr, 2000ms}});
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_LE(seen[3].requests, seen[1].requests * 11 / 10 + 2) << run.Lines();
  for (const project::Tag& t : FaultTags()) {
    if (t.tagId == "last") continue;  // past the area's end: never GOOD
    EXPECT_GE(seen[3].Rate(t.tagId, 2000ms), 0.9 * seen[1].Rate(t.tagId, 2000ms)) << t.tagId;
  }
  EXPECT_EQ(run.log.With("read apart").size(), 0u) << run.Lines();
}

// A silent unit costs one time-out a round: every tag shows the failure within a second (a
// time-out per tag would take 2.4 s), and every tag reads again once it answers.
TEST(FinsPoll, ASilentUnitCostsOneTimeOutARound) {
  FaultRun run;
  std::vector<project::Tag> tags = FaultTags();
  tags[6].source.path = "D60";  // every tag answers before the fault
  const auto seen = run.Poll(tags, {{nullptr, 1000ms},
                                    {[&] { run.memory.SilentToAll(true); }, 1000ms},
                                    {nullptr, 3000ms},
                                    {[&] { run.memory.SilentToAll(false); }, 4000ms}});
  ASSERT_EQ(seen.size(), 4u);
  for (const project::Tag& t : tags) {
    ASSERT_TRUE(seen[1].last.count(t.tagId)) << t.tagId;
    EXPECT_NE(seen[1].last.at(t.tagId).quality, tags::kGood) << t.tagId;
    ASSERT_TRUE(seen[3].last.count(t.tagId)) << t.tagId;
    EXPECT_EQ(seen[3].last.at(t.tagId).quality, tags::kGood) << t.tagId;
  }
  EXPECT_LE(seen[2].requests, 10) << run.Lines();
}

// Multiple reads answered for one item fewer fail as requests: each round's tags are read alone
// at once, every tag keeps its rate, none is read apart for it, and after three such rounds the
// form is given up.
TEST(FinsPoll, AnAnswerForAnotherItemCountIsReadAloneAtOnce) {
  FaultRun run;
  const auto seen = run.Poll(FaultTags(), {{nullptr, 1000ms},
                                           {nullptr, 2000ms},
                                           {[&] { run.memory.AnswerOneItemFewer(true); }, 3000ms}});
  ASSERT_EQ(seen.size(), 3u);
  for (const project::Tag& t : FaultTags()) {
    if (t.tagId == "last") continue;
    EXPECT_GE(seen[2].Rate(t.tagId, 3000ms), 0.9 * seen[1].Rate(t.tagId, 2000ms)) << t.tagId << "\n"
                                                                                  << run.Lines();
  }
  EXPECT_EQ(run.log.With("reads of several tags failed 3 times in a row").size(), 1u)
      << run.Lines();
  // Only the tag past the area's end, refused alone while the others answer, is read apart.
  EXPECT_EQ(run.log.With("read apart").size(), run.log.With("tag last ").size()) << run.Lines();
}

// An address the unit refuses fails the multiple read holding it: its round is read alone at once,
// and from the second such round it is read apart with its own end code while the others share
// one multiple read again.
TEST(FinsPoll, ARefusedAddressIsReadApartAndTheOthersShareAMultipleRead) {
  FaultRun run;
  std::vector<project::Tag> tags = FaultTags();
  tags[2].source.path = "D40000";
  const auto seen = run.Poll(tags, {{nullptr, 1000ms}, {nullptr, 2000ms}});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(run.log.Count("tag count is answered with an error when read alone; it is read apart"),
            1u)
      << run.Lines();
  ASSERT_TRUE(seen[1].last.count("count"));
  EXPECT_EQ(seen[1].last.at("count").error,
            "read apart: is answered with an error when read alone: fins: end code 0x1103: "
            "address out of range");
  for (const project::Tag& t : tags) {
    if (t.tagId == "count" || t.tagId == "last") continue;
    ASSERT_TRUE(seen[1].last.count(t.tagId)) << t.tagId;
    EXPECT_EQ(seen[1].last.at(t.tagId).quality, tags::kGood) << t.tagId;
  }
  // The last multiple reads each carry the six other tags' eleven items.
  const auto reads = run.memory.MultipleReads();
  ASSERT_GE(reads.size(), 10u);
  for (auto it = reads.end() - 5; it != reads.end(); ++it) EXPECT_EQ(it->size() / 4, 11u);
}

// tshark reads the unit's frames as FINS without a note: a multiple read and a memory area read,
// with their answers, and the answer for one item fewer the fault tests give.
TEST(FinsStation, TsharkDecodesItsFrames) {
  FinsMemory memory;
  memory.Set(kDM, 100, 0x4120);
  memory.Set(kCIO, 5, 0x8000);
  const Header h{.da1 = 7, .sa1 = 1, .sid = 9};
  const std::vector<Address> items = {*ParseAddress("D100"), *ParseAddress("CIO5.15")};
  const Bytes multiple = BuildFins(h, kMultipleRead, MultipleReadParams(items));
  const Bytes single = BuildFins(h, kMemoryRead, MemoryParams(*ParseAddress("D100"), 2));
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (const Bytes& q : {multiple, single}) {
    frames.push_back({q, true});
    for (const Bytes& a : memory.Answer(q)) frames.push_back({a, false});
  }
  memory.AnswerOneItemFewer(true);
  for (const Bytes& a : memory.Answer(multiple)) frames.push_back({a, false});
  ASSERT_EQ(frames.size(), 5u);
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, kDefaultPort, dir.Path(), {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field : {"Command CODE: Multiple Memory Area Read (0x0104)",
                            "Command CODE: Memory Area Read (0x0101)",
                            "Response code: Normal completion (0x0000)", "Response data: 4120"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::fins
