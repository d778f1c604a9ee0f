#include "protocols/melsec/driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocols/linkstream/test_read_many.hpp"
#include "protocols/linkstream/test_writes.hpp"
#include "protocols/melsec/test_station.hpp"
#include "support/emitted.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

using tarveloquin::testing::PolledTag;

TEST(MelsecDriver, DeviceSettings) {
  project::Device bare;
  bare.host = " 10.0.0.7 ";
  auto c = Driver().config(bare);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "10.0.0.7");
  EXPECT_EQ(c->port, 5007);
  EXPECT_EQ(c->timeout, base::Duration(3s));
  bare.host = "10.0.0.7";
  EXPECT_EQ(Driver().link(bare), "10.0.0.7:5007");
  project::Device set;
  set.host = "plc";
  set.port = 6000;
  set.limits.timeoutMs = 750;
  EXPECT_EQ(Driver().config(set)->port, 6000);
  EXPECT_EQ(Driver().config(set)->timeout, base::Duration(750ms));
  EXPECT_EQ(Driver().link(set), "plc:6000");
  set.port = 70000;
  EXPECT_FALSE(Driver().config(set));
}

TEST(MelsecDriver, WritesAreNeverCut) {
  Client client({.host = "127.0.0.1", .port = 1});
  base::Context ctx;
  linkstream::ExpectRefusedWrites(Item{.addr = *ParseAddress("D10"), .words = 2},
                                  [&](const Item& item, const sources::WriteRequest& request) {
                                    return Driver().write(ctx, client, item, request);
                                  });
  EXPECT_FALSE(client.Connected());
}

project::Device MelsecDevice(std::uint16_t port) {
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, port, 300);
  return d;
}

TEST(MelsecDriver, TagReadsAndWrites) {
  MelsecMemory mem;
  mem.d[10] = 0x0000;
  mem.d[11] = 0x4120;
  mem.m[50] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  auto config = Driver().config(MelsecDevice(peer.Port()));
  ASSERT_TRUE(config);
  Client client(*config);
  base::Context ctx;
  auto item = [](std::string path, std::string type) {
    auto made = Driver().item(PolledTag("t", std::move(path), std::move(type)));
    EXPECT_TRUE(made) << made.error().Message();
    return *made;
  };
  const Item d10 = item("D10", "float32"), m50 = item("m50", "bool");
  EXPECT_EQ(d10.words, 2);
  EXPECT_EQ(*Driver().read(ctx, client, d10), (std::vector<std::uint16_t>{0x0000, 0x4120}));
  EXPECT_EQ(*Driver().read(ctx, client, m50), (std::vector<std::uint16_t>{1}));
  // A bit is set by a boolean value, or by the first word when the value is not one.
  struct BitCase {
    base::Json value;
    std::vector<std::uint16_t> words;
    bool on;
  };
  const BitCase bitCases[] = {
      {false, {0}, false}, {true, {0}, true}, {7, {7}, true}, {0, {0}, false}};
  for (const BitCase& b : bitCases) {
    sources::WriteRequest request{.value = b.value, .words = b.words};
    ASSERT_TRUE(Driver().write(ctx, client, m50, request));
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.m[50], b.on) << b.value.dump();
  }
  sources::WriteRequest two{.value = 1.5, .words = {0x0000, 0x3FC0}};
  ASSERT_TRUE(Driver().write(ctx, client, d10, two));
  std::lock_guard lock(mem.mu);
  EXPECT_EQ(mem.d[11], 0x3FC0);
}

Item TagItem(std::string path, std::string type) {
  return linkstream::TagItem(Driver(), std::move(path), std::move(type));
}

// Several tags in random reads give what a read of each alone gives: words, double words, bits
// of bit devices read as words, and a tag wider than a double word read alone. A random read
// holding a device the station refuses fails as a request, with the station's end code: the
// poller then reads its tags alone (MelsecPoll.ARefusedDeviceIsReadApart...).
TEST(MelsecReadMany, EqualsReadsOfEachTagAlone) {
  MelsecMemory mem;
  mem.d[10] = 0x0000;
  mem.d[11] = 0x4120;
  mem.d[20] = 0xBEEF;
  for (std::uint32_t i = 0; i < 4; ++i) mem.d[30 + i] = static_cast<std::uint16_t>(0x1111 * i);
  mem.m[50] = true;
  mem.m[63] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  std::vector<Item> items = {TagItem("D10", "float32"), TagItem("M50", "bool"),
                             TagItem("D20", "uint16"),  TagItem("M63", "bool"),
                             TagItem("D30", "float64"), TagItem("M64", "bool"),
                             TagItem("M49", "bool"),    TagItem("D11", "int16")};
  auto requests = [&] {
    std::lock_guard lock(mem.mu);
    return mem.requests;
  };
  // One random read and the float64 alone, round after round.
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, requests, {1 + 1, 1 + 1});
  const Item r5 = TagItem("R5", "uint16");
  EXPECT_EQ(linkstream::WordsText(Driver().read(base::Context(), client, r5)),
            "error melsec: end code 0x4031: device number out of range");
  items.insert(items.begin() + 3, r5);
  std::vector<const Item*> pointers;
  for (const Item& item : items) pointers.push_back(&item);
  auto many = Driver().readMany(base::Context(), client, pointers);
  ASSERT_FALSE(many);
  EXPECT_TRUE(base::Is(many.error(), sources::kManyFailed)) << many.error().Message();
  EXPECT_EQ(many.error().Message(), "melsec: end code 0x4031: device number out of range");
  EXPECT_TRUE(client.Connected());
}

// More points than one random read carries go in several, none over the limit.
TEST(MelsecReadMany, SplitsAtTheRandomReadLimit) {
  MelsecMemory mem;
  std::vector<Item> items;
  for (int i = 0; i < 150; ++i) {
    mem.d[static_cast<std::uint32_t>(i)] = static_cast<std::uint16_t>(i * 7);
    items.push_back(TagItem(fmt::format("D{}", i), "uint16"));
  }
  for (int i = 0; i < 100; ++i) {
    mem.d[1000 + 2 * static_cast<std::uint32_t>(i)] = static_cast<std::uint16_t>(i);
    items.push_back(TagItem(fmt::format("D{}", 1000 + 2 * i), "uint32"));
  }
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  auto requests = [&] {
    std::lock_guard lock(mem.mu);
    return mem.requests;
  };
  linkstream::ExpectManyEqualsAlone(Driver(), client, items, requests, {2});
  std::lock_guard lock(mem.mu);
  EXPECT_EQ(mem.randomPoints, (std::vector<int>{192, 58}));
}

// A random read answered with data of another length (a spoiled reply) fails as a request; the
// link is kept.
TEST(MelsecReadMany, ASpoiledAnswerFailsTheRequest) {
  MelsecMemory mem;
  mem.d[10] = 0x1234;
  mem.d[20] = 0xBEEF;
  mem.spoilRandom = 1;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  Client client(*Driver().config(MelsecDevice(peer.Port())));
  const std::vector<Item> items = {TagItem("D10", "uint16"), TagItem("D20", "uint16")};
  const std::vector<const Item*> pointers = {&items[0], &items[1]};
  auto spoiled = Driver().readMany(base::Context(), client, pointers);
  ASSERT_FALSE(spoiled);
  EXPECT_TRUE(base::Is(spoiled.error(), sources::kManyFailed)) << spoiled.error().Message();
  EXPECT_TRUE(client.Connected());
  linkstream::ExpectManyEqualsAlone(Driver(), client, items,
                                    [&] {
                                      std::lock_guard lock(mem.mu);
                                      return mem.requests;
                                    },
                                    {1});
}

// A station that does not take random reads (end code 0xC059) is read one tag per request, with
// one log line, and every value arrives.
TEST(MelsecPoll, AStationThatRefusesRandomReadsIsReadOneTagPerRequest) {
  MelsecMemory mem;
  mem.refuseRandom = true;
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectReadOneTagPerRequest(Driver(), MelsecDevice(peer.Port()), {"D100", "M3", "R0"},
                                         "melsec: end code 0x4031: device number out of range",
                                         "melsec: end code 0xC059: command/subcommand error");
  std::lock_guard lock(mem.mu);
  EXPECT_TRUE(mem.randomPoints.empty());
}

// A station silent to random reads that answers each tag alone gets every value.
TEST(MelsecPoll, AStationSilentToRandomReadsStillReads) {
  MelsecMemory mem;
  mem.silentToRandom = true;
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectSilentToManyStillReads(Driver(), MelsecDevice(peer.Port()),
                                           {"D100", "M3", "D200"});
}

// A float64 (read alone: a random read cannot carry it) that gets no answer drops the link, and
// the values of the random read before it are kept.
TEST(MelsecPoll, ATagSilentAloneSparesTheRandomRead) {
  MelsecMemory mem;
  mem.silentD = {9000};
  mem.d[100] = 0x4120;
  mem.m[3] = true;
  testing::ScriptedPeer peer([&](PeerSession& s) { ServeMelsec(s, mem); });
  linkstream::ExpectTagSilentAloneSparesTheOthers(Driver(), MelsecDevice(peer.Port()),
                                                  {"D100", "M3", "D9000"}, "float64");
}

TEST(MelsecPoll, DriverPollsWritesAndReportsTheStop) {
  MelsecMemory mem;
  mem.d[100] = 0x4120;  // float32 10.0 in the codec's default word order
  mem.d[101] = 0x0000;
  mem.m[3] = true;
  auto peer = std::make_unique<testing::ScriptedPeer>([&](PeerSession& s) { ServeMelsec(s, mem); });
  const project::Device d = MelsecDevice(peer->Port());
  project::Project project;
  project.tags = {PolledTag("level", "D100", "float32"), PolledTag("run", "M3", "bool"),
                  PolledTag("count", "D300", "uint16")};
  tarveloquin::testing::Emitted emitted;  // outlives the driver
  auto driver =
      tarveloquin::testing::NewPolledDriver(linkstream::PolledWords(Driver()), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    auto level = emitted.Last("level");
    auto run = emitted.Last("run");
    return level && level->Number() == 10.0 && run && run->value == tags::AnyValue(true);
  }));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", peer->Port()));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  sources::WriteRequest request{.tag = project.tags[2], .value = 4660, .words = {0x1234}};
  auto wrote = writer->Write(base::Context().WithTimeout(5s), request);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().Message();
  {
    std::lock_guard lock(mem.mu);
    EXPECT_EQ(mem.d[300], 0x1234);
  }
  peer.reset();  // the station goes away
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] {
    std::lock_guard lock(emitted.mu);
    return std::ranges::any_of(
        emitted.values, [](const tags::Value& v) { return v.quality == tags::kDisconnected; });
  }));
  (*driver)->Close();
}

// The tags of the fault tests: every type a random read carries (a double word, a bit, words)
// and a float64 read alone beside it.
std::vector<project::Tag> FaultTags() {
  return {PolledTag("level", "D100", "float32"), PolledTag("run", "M3", "bool"),
          PolledTag("count", "D110", "uint16"),  PolledTag("total", "D112", "int32"),
          PolledTag("wide", "D120", "float64"),  PolledTag("a", "D104", "int16"),
          PolledTag("b", "D105", "int16"),       PolledTag("c", "D106", "uint16")};
}

using linkstream::Phase;
using namespace std::chrono_literals;

// A station in a fault for a while: what each phase of its poll saw.
struct FaultRun {
  MelsecMemory mem;
  tarveloquin::testing::LogLines log;
  std::vector<linkstream::PhaseSeen> Poll(const std::vector<Phase>& phases) {
    testing::ScriptedPeer peer([this](PeerSession& s) { ServeMelsec(s, mem); });
    return linkstream::PollPhases(
        Driver(), MelsecDevice(peer.Port()), FaultTags(), phases,
        [this] {
          std::lock_guard lock(mem.mu);
          return mem.requests;
        },
        log);
  }
  template <typename F>
  std::function<void()> Set(F f) {
    return [this, f] {
      std::lock_guard lock(mem.mu);
      f(mem);
    };
  }
};

// A station that spoils its replies for twelve rounds and is then healthy is back at once to one
// random read and the float64 alone a round, every tag at its rate, none read apart.
TEST(MelsecPoll, APassingSpellOfSpoiledRepliesMarksNothing) {
  FaultRun run;
  const auto seen = run.Poll(
      {{nullptr, 1000ms},
       {nullptr, 2000ms},
       {run.Set([](MelsecMemory& m) { m.spoilUntil = std::chrono::steady_clock::now() + 1200ms; }),
        1500ms},
       {nullptr, 2000ms}});
  ASSERT_EQ(seen.size(), 4u);
  const auto& before = seen[1];
  const auto& after = seen[3];
  EXPECT_LE(after.requests, before.requests * 11 / 10 + 2);
  for (const project::Tag& t : FaultTags()) {
    EXPECT_GE(after.good.count(t.tagId) ? after.good.at(t.tagId) : 0,
              before.good.at(t.tagId) * 9 / 10)
        << t.tagId;
  }
  EXPECT_EQ(run.log.With("read apart").size(), 0u)
      << fmt::format("{}", fmt::join(run.log.Lines(), "\n"));
}

// A silent station costs one time-out a round: every tag shows the failure within a second (a
// time-out per tag would take 2.7 s), the station is asked a few times while it stays silent, and
// every tag is GOOD again once it answers.
TEST(MelsecPoll, ASilentStationCostsOneTimeOutARound) {
  FaultRun run;
  const auto seen = run.Poll({{nullptr, 1000ms},
                              {run.Set([](MelsecMemory& m) { m.silent = true; }), 1000ms},
                              {nullptr, 3000ms},
                              {run.Set([](MelsecMemory& m) { m.silent = false; }), 4000ms}});
  ASSERT_EQ(seen.size(), 4u);
  for (const project::Tag& t : FaultTags()) {
    ASSERT_TRUE(seen[1].last.count(t.tagId)) << t.tagId;
    EXPECT_NE(seen[1].last.at(t.tagId).quality, tags::kGood) << t.tagId;
    ASSERT_TRUE(seen[3].last.count(t.tagId)) << t.tagId;
    EXPECT_EQ(seen[3].last.at(t.tagId).quality, tags::kGood) << t.tagId;
  }
  EXPECT_LE(seen[2].requests, 10);
}

// Two addresses that end the link are both read apart, and the other tags keep 0.9 of their
// rate.
TEST(MelsecPoll, TwoLinkDroppingAddressesAreReadApartAndTheOthersKeepTheirRate) {
  FaultRun run;
  const auto seen = run.Poll({{nullptr, 1000ms},
                              {nullptr, 2000ms},
                              {run.Set([](MelsecMemory& m) {
                                 m.dropD = {104, 105};
                               }),
                               3000ms},
                              {nullptr, 4000ms}});
  ASSERT_EQ(seen.size(), 4u);
  const std::string lines = fmt::format("{}", fmt::join(run.log.Lines(), "\n"));
  EXPECT_EQ(run.log.Count("tag a dropped the link when read alone; it is read apart"), 1u) << lines;
  EXPECT_EQ(run.log.Count("tag b dropped the link when read alone; it is read apart"), 1u) << lines;
  for (const project::Tag& t : FaultTags()) {
    if (t.tagId == "a" || t.tagId == "b") continue;
    EXPECT_GE(seen[3].Rate(t.tagId, 4000ms), 0.9 * seen[1].Rate(t.tagId, 2000ms)) << t.tagId << "\n"
                                                                                  << lines;
  }
}

// Random reads answered for one point fewer fail as requests: each round's tags are read alone at
// once, every tag keeps its rate, and after three such rounds the form is given up.
TEST(MelsecPoll, AnAnswerForAnotherPointCountIsReadAloneAtOnce) {
  FaultRun run;
  const auto seen = run.Poll({{nullptr, 1000ms},
                              {nullptr, 2000ms},
                              {run.Set([](MelsecMemory& m) { m.otherCount = true; }), 3000ms}});
  ASSERT_EQ(seen.size(), 3u);
  const std::string lines = fmt::format("{}", fmt::join(run.log.Lines(), "\n"));
  for (const project::Tag& t : FaultTags()) {
    EXPECT_GE(seen[2].Rate(t.tagId, 3000ms), 0.9 * seen[1].Rate(t.tagId, 2000ms)) << t.tagId << "\n"
                                                                                  << lines;
  }
  EXPECT_EQ(run.log.With("reads of several tags failed 3 times in a row").size(), 1u) << lines;
  EXPECT_EQ(run.log.With("read apart").size(), 0u) << lines;
}

// A device the station refuses fails the random read holding it: its round is read alone at once
// (no value of the others lost), and from the second such round it is read apart with its own
// end code while the others share one random read again.
TEST(MelsecPoll, ARefusedDeviceIsReadApartAndTheOthersShareARandomRead) {
  FaultRun run;
  std::vector<project::Tag> tags = FaultTags();
  tags[2].source.path = "R5";
  testing::ScriptedPeer peer([&run](PeerSession& s) { ServeMelsec(s, run.mem); });
  const auto seen = linkstream::PollPhases(
      Driver(), MelsecDevice(peer.Port()), tags, {{nullptr, 1000ms}, {nullptr, 2000ms}},
      [&run] {
        std::lock_guard lock(run.mem.mu);
        return static_cast<int>(run.mem.randomPoints.size());
      },
      run.log);
  ASSERT_EQ(seen.size(), 2u);
  const std::string lines = fmt::format("{}", fmt::join(run.log.Lines(), "\n"));
  EXPECT_EQ(run.log.Count("tag count is answered with an error when read alone; it is read apart"),
            1u)
      << lines;
  ASSERT_TRUE(seen[1].last.count("count"));
  EXPECT_EQ(seen[1].last.at("count").error,
            "read apart: is answered with an error when read alone: melsec: end code 0x4031: "
            "device number out of range");
  for (const project::Tag& t : tags) {
    if (t.tagId == "count") continue;
    EXPECT_EQ(seen[0].good.at(t.tagId) + seen[1].good.at(t.tagId) > 0, true) << t.tagId;
    EXPECT_EQ(seen[1].last.at(t.tagId).quality, tags::kGood) << t.tagId;
  }
  // The random reads answered in the second phase: one a round, each with the six tags it carries.
  std::lock_guard lock(run.mem.mu);
  ASSERT_GE(seen[1].requests, 10);
  for (auto it = run.mem.randomPoints.end() - seen[1].requests; it != run.mem.randomPoints.end();
       ++it) {
    EXPECT_EQ(*it, 6);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec
