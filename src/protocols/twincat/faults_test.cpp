// Faults end to end: the registered kind on the generic poller against the scripted router
// (checked against the ads-client package in node_client_test.cpp), which plays each fault: a
// variable whose reads end the link, a runtime that ends the link after every answer, one that
// never answers a sum read. Read one variable per request (the runtime refuses sum reads) and with
// sum reads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "protocols/twincat/driver.hpp"
#include "protocols/twincat/test_router.hpp"
#include "support/emitted.hpp"
#include "support/fault_rows.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

using tarveloquin::testing::FaultPeer;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

// The router of the rows and the driver polling it (a time-out of 1 s, the client's shortest).
struct FaultyRouter {
  FakeRouter router;
  ScriptedPeer peer{[this](PeerSession& s) { router.Serve(s); }};
  std::atomic<bool> drop{false}, end{false}, silent{false};
  std::atomic<int> handlesAsked{0};
  std::mutex mu;
  std::set<std::uint32_t> killer;  // the handles handed out for it

  FaultyRouter() {
    router.Set("MAIN.nCount", {0x2A, 0, 0, 0});
    router.Set("GVL.nFar", {0x07, 0});
    router.Set("MAIN.nKiller", {0x01, 0, 0, 0});
    router.Set("MAIN.fLevel", {0x00, 0x00, 0x20, 0x41});
    router.Set("GVL.bRun", {0x01});
    router.SetOverride([this](PeerSession& s, int, const SeenAds& r) { return Play(s, r); });
  }

  // Whether a read names the variable's handle: alone or among a sum read's.
  bool ReadsKiller(const SeenAds& r) {
    const Bytes& d = r.data;
    std::lock_guard lock(mu);
    if (r.header.command == kRead && d.size() >= 8 && TestU32(d, 0) == kSymbolValueByHandle) {
      return killer.contains(TestU32(d, 4));
    }
    if (r.header.command != kReadWrite || d.size() < 16 || TestU32(d, 0) != kSumRead) return false;
    for (std::size_t at = 16; at + 12 <= d.size(); at += 12) {
      if (killer.contains(TestU32(d, at + 4))) return true;
    }
    return false;
  }

  bool Play(PeerSession& s, const SeenAds& r) {
    const Bytes& d = r.data;
    const bool sum = r.header.command == kReadWrite && d.size() >= 16 && TestU32(d, 0) == kSumRead;
    if (r.header.command == kReadWrite && d.size() > 16 && TestU32(d, 0) == kSymbolHandleByName) {
      // Handles are the link's setup: answered as the runtime does, the killer's noted.
      ++handlesAsked;
      std::string name(d.begin() + 16, d.end());
      if (!name.empty() && name.back() == '\0') name.pop_back();
      const Bytes answer = router.Answer(r);
      if (name == "MAIN.nKiller" && answer.size() >= 12 && TestU32(answer, 0) == 0) {
        std::lock_guard lock(mu);
        killer.insert(TestU32(answer, 8));
      }
      s.Send(ReplyTo(r.header, answer));
      return true;
    }
    if (drop && ReadsKiller(r)) {
      s.Close();
      return true;
    }
    if (silent && sum) return true;
    if (end && (sum || r.header.command == kRead)) {
      s.Send(ReplyTo(r.header, router.Answer(r)));
      s.Close();
      return true;
    }
    return false;
  }

  FaultPeer Peer() {
    return {.connections = [this] { return peer.Accepted(); },
            .dropKiller = [this](bool on) { drop = on; },
            .endWhenIdle = [this](std::chrono::milliseconds idle) { peer.EndWhenIdle(idle); },
            .endAfterEveryAnswer = [this](bool on) { end = on; },
            .silentToMany = [this](bool on) { silent = on; },
            .refuseMany = [this] { router.RefuseSumRead(); },
            .driver =
                [this](const sources::Deps& deps, std::int64_t reconnectMs, std::int64_t pollMs) {
                  project::Device d =
                      tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
                  d.limits.reconnectIntervalMs = reconnectMs;
                  project::Project project;
                  project.tags = {PolledTag("count", "MAIN.nCount", "int32"),
                                  PolledTag("far", "GVL.nFar", "int16"),
                                  PolledTag("killer", "MAIN.nKiller", "int32"),
                                  PolledTag("level", "MAIN.fLevel", "float32"),
                                  PolledTag("run", "GVL.bRun", "bool")};
                  const sources::PolledKind<Config, Item> kind = PolledTwincat();
                  for (project::Tag& t : project.tags) t.pollIntervalMs = pollMs;
                  return sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
                }};
  }
};

// A runtime behind an idle timer that ends links shorter than the poll interval: each round's
// link is made again at once (its handles with it), charged to nobody, on both paths.
TEST(TwincatFaults, ALinkEndedWhileIdleIsMadeAgainAtOnceOnEveryPath) {
  for (const bool sums : {false, true}) {
    SCOPED_TRACE(sums ? "with sum reads" : "one variable per request");
    FaultyRouter router;
    FaultPeer peer = router.Peer();
    if (!sums) peer.refuseMany();
    tarveloquin::testing::IdleCloseRow(peer);
  }
}

// Beside a variable whose reads end the link, the other tags keep at least nine tenths of their
// rate, read one variable per request or with sum reads, and the sum reads keep at least the GOOD
// tags that one variable per request keeps.
TEST(TwincatFaults, AVariableThatEndsTheLinkCostsTheOthersLittleOnEveryPath) {
  std::size_t good[2] = {0, 0};
  for (const bool sums : {false, true}) {
    SCOPED_TRACE(sums ? "with sum reads" : "one variable per request");
    FaultyRouter router;
    FaultPeer peer = router.Peer();
    if (!sums) peer.refuseMany();
    good[sums ? 1 : 0] = tarveloquin::testing::KillerRow(peer, 2s);
  }
  EXPECT_EQ(good[0], 4u);
  EXPECT_GE(good[1], good[0]);
}

TEST(TwincatFaults, ARuntimeThatEndsEveryLinkIsBackedOffOnEveryPath) {
  for (const bool sums : {false, true}) {
    SCOPED_TRACE(sums ? "with sum reads" : "one variable per request");
    FaultyRouter router;
    FaultPeer peer = router.Peer();
    if (!sums) peer.refuseMany();
    tarveloquin::testing::EndsEveryLinkRow(peer);
  }
}

TEST(TwincatFaults, ASumReadThatTimesOutIsFollowedAtOnceByTheRoundTagByTag) {
  FaultyRouter router;
  FaultPeer peer = router.Peer();
  tarveloquin::testing::SilentToManyRow(peer);
}

// A sum read the runtime never answers while the link stays up: the link and its handles are
// kept (each variable's handle asked for once, one connection), and the round is read tag by tag.
TEST(TwincatFaults, ASilentSumReadKeepsTheLinkAndItsHandles) {
  FaultyRouter router;
  FaultPeer peer = router.Peer();
  peer.silentToMany(true);
  tarveloquin::testing::FaultRun run(peer);
  ASSERT_TRUE(run.driver);
  EXPECT_TRUE(tarveloquin::testing::WaitUntil(
      [&] {
        return run.log.Count(
                   "reads of several tags failed 3 times in a row while single reads "
                   "answered") == 1;
      },
      std::chrono::seconds(30)))
      << run.Log();
  EXPECT_EQ(peer.connections(), 1) << run.Log();
  EXPECT_EQ(router.handlesAsked.load(), 5) << run.Log();
  EXPECT_EQ(tarveloquin::testing::GoodNow(run.emitted, tarveloquin::testing::kFaultTags),
            tarveloquin::testing::kFaultTags.size());
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
