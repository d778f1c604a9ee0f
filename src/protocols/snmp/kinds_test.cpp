// The SNMP kind table: each fault of an agent, through the client and the driver, with what the
// fault rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "protocols/snmp/ber.hpp"
#include "protocols/snmp/names.hpp"
#include "protocols/snmp/pdu.hpp"
#include "protocols/snmp/source.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::snmp {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::PeerBytes;

TEST(SnmpKinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kNoSuchObject, kGenErr, kSilent, kOtherId, kSpoiled };
  std::atomic<Play> play{Play::kAnswer};
  tarveloquin::testing::ScriptedUdpPeer agent([&](const PeerBytes& datagram) {
    std::vector<PeerBytes> out;
    auto msg = DecodeCommunityMessage(datagram);
    if (!msg) return out;
    auto pdu = DecodePDU(msg->pdu);
    if (!pdu || pdu->varBinds.empty()) return out;
    const OID oid = pdu->varBinds[0].oid;
    const auto answer = [&](std::int32_t id, std::int64_t status, VarBind bind) {
      const Bytes b = EncodeCommunityMessage(
          1, "public", EncodePDU(kResponse, id, status, status != 0 ? 1 : 0, 0, 0, {bind}));
      out.emplace_back(b.begin(), b.end());
    };
    switch (play.load()) {
      case Play::kAnswer:
        answer(pdu->requestId, 0, {.oid = oid, .tag = kTagInteger, .intValue = 7});
        break;
      case Play::kNoSuchObject:
        answer(pdu->requestId, 0, {.oid = oid, .tag = kTagNoSuchObject});
        break;
      case Play::kGenErr:  // error status 5 on the binding
        answer(pdu->requestId, 5, {.oid = oid, .tag = kTagNull});
        break;
      case Play::kSilent:
        break;
      case Play::kOtherId:  // the answer to another request only
        answer(pdu->requestId + 9, 0, {.oid = oid, .tag = kTagInteger, .intValue = 7});
        break;
      case Play::kSpoiled: {  // cut short: it does not decode
        answer(pdu->requestId, 0, {.oid = oid, .tag = kTagInteger, .intValue = 7});
        out.back().resize(out.back().size() - 3);
        break;
      }
    }
    return out;
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, agent.Port(), 1000);
  d.version = "2c";
  d.limits.retries = 0;
  const project::Tag tag = tarveloquin::testing::PolledTag("count", "1.3.6.1.2.1.1.7.0", "int32");
  project::Project project;
  project.devices = {d};
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewDriver(
      sources::DriverKind<DeviceConfig>{.addressing = sources::Addressing::kText,
                                        .protocols = {std::string(kProtocol)},
                                        .parse = ConfigOf,
                                        .make = NewDriver},
      project, {d});
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"no such object", set(Play::kNoSuchObject), Heard::kAnswered, tags::kBad},
          {"error status", set(Play::kGenErr), Heard::kAnswered, tags::kBad},
          // An SNMP tag shows a silence as BAD, with the silence in its error.
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kBad},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"answers another request", set(Play::kOtherId), Heard::kSilent, tags::kBad},
          {"spoiled answer", set(Play::kSpoiled), Heard::kSilent, tags::kBad},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
      },
      3s);
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::snmp
