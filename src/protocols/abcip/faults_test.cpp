// Faults end to end: the registered kind on the generic poller against the scripted controller
// (checked against the ethernet-ip client in node_client_test.cpp), which plays each fault: a tag
// whose reads end the link, a controller that ends the link after every answer, one that never
// answers a Multiple Service Packet. Read one tag per request (the controller refuses the packet)
// and with packets.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "protocols/abcip/driver.hpp"
#include "protocols/abcip/test_controller.hpp"
#include "support/emitted.hpp"
#include "support/fault_rows.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

using tarveloquin::testing::FaultPeer;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

// The controller of the rows and the driver polling it, with a time-out of `timeoutMs`.
struct FaultyController {
  FakeController fake;
  ScriptedPeer peer{[this](PeerSession& s) { fake.Serve(s); }};

  explicit FaultyController(std::int64_t timeoutMs = 500) : timeoutMs_(timeoutMs) {
    fake.Set("Count", kDint, {0x2A, 0, 0, 0});
    fake.Set("Far", kInt, {0x07, 0});
    fake.Set("Killer", kDint, {0x01, 0, 0, 0});
    fake.Set("Level", kReal, {0x00, 0x00, 0x20, 0x41});
    fake.Set("Run", kSint, {0x01});
  }

  FaultPeer Peer() {
    return {.connections = [this] { return peer.Accepted(); },
            .dropKiller =
                [this](bool on) {
                  fake.SetDrops(on ? FakeController::Drops([](const SeenRequest& r) {
                    return std::string(r.embedded.begin(), r.embedded.end()).find("Killer") !=
                           std::string::npos;
                  })
                                   : FakeController::Drops());
                },
            .endWhenIdle = [this](std::chrono::milliseconds idle) { peer.EndWhenIdle(idle); },
            .endAfterEveryAnswer = [this](bool on) { fake.EndAfterEveryAnswer(on); },
            .silentToMany =
                [this](bool on) {
                  fake.SetOverride(on ? FakeController::Override(
                                            [](int, const SeenRequest& r) -> std::optional<Bytes> {
                                              if (r.embedded.empty() ||
                                                  r.embedded[0] != kMultipleServiceService) {
                                                return std::nullopt;
                                              }
                                              return Bytes{};
                                            })
                                      : FakeController::Override());
                },
            .refuseMany = [this] { fake.RefuseMultipleService(); },
            .driver =
                [this](const sources::Deps& deps, std::int64_t reconnectMs, std::int64_t pollMs) {
                  project::Device d =
                      tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), timeoutMs_);
                  d.limits.reconnectIntervalMs = reconnectMs;
                  project::Project project;
                  project.tags = {
                      PolledTag("count", "Count", "int32"), PolledTag("far", "Far", "int16"),
                      PolledTag("killer", "Killer", "int32"),
                      PolledTag("level", "Level", "float32"), PolledTag("run", "Run", "int16")};
                  const sources::PolledKind<Config, std::string> kind = PolledAbcip();
                  for (project::Tag& t : project.tags) t.pollIntervalMs = pollMs;
                  return sources::NewPolled(kind.spec, project, {{d, ConfigOf(d).value()}}, deps);
                }};
  }

 private:
  const std::int64_t timeoutMs_;
};

// A controller behind an idle timer that ends links shorter than the poll interval: each round's
// link is made again at once, charged to nobody, on both paths.
TEST(AbcipFaults, ALinkEndedWhileIdleIsMadeAgainAtOnceOnEveryPath) {
  for (const bool packets : {false, true}) {
    SCOPED_TRACE(packets ? "with packets" : "one tag per request");
    FaultyController controller;
    FaultPeer peer = controller.Peer();
    if (!packets) peer.refuseMany();
    tarveloquin::testing::IdleCloseRow(peer);
  }
}

// Beside a tag whose reads end the link, the other tags keep at least nine tenths of their rate,
// read one tag per request or with packets, and the packets keep at least the GOOD tags that one
// tag per request keeps.
TEST(AbcipFaults, ATagThatEndsTheLinkCostsTheOthersLittleOnEveryPath) {
  std::size_t good[2] = {0, 0};
  for (const bool packets : {false, true}) {
    SCOPED_TRACE(packets ? "with packets" : "one tag per request");
    FaultyController controller;
    FaultPeer peer = controller.Peer();
    if (!packets) peer.refuseMany();
    good[packets ? 1 : 0] = tarveloquin::testing::KillerRow(peer, 2s);
  }
  EXPECT_EQ(good[0], 4u);
  EXPECT_GE(good[1], good[0]);
}

TEST(AbcipFaults, AControllerThatEndsEveryLinkIsBackedOffOnEveryPath) {
  for (const bool packets : {false, true}) {
    SCOPED_TRACE(packets ? "with packets" : "one tag per request");
    FaultyController controller;
    FaultPeer peer = controller.Peer();
    if (!packets) peer.refuseMany();
    tarveloquin::testing::EndsEveryLinkRow(peer);
  }
}

TEST(AbcipFaults, APacketThatTimesOutIsFollowedAtOnceByTheRoundTagByTag) {
  FaultyController controller(300);
  FaultPeer peer = controller.Peer();
  tarveloquin::testing::SilentToManyRow(peer);
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
