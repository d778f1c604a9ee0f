// The S7 kind table: each fault of a PLC, through the client and the driver, with what the fault
// rules are told and what the tag shows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "protocols/isotcp/isotcp.hpp"
#include "protocols/s7/client.hpp"
#include "protocols/s7/driver.hpp"
#include "protocols/s7/test_replies.hpp"
#include "support/emitted.hpp"
#include "support/kind_table.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::s7 {
namespace {

using namespace std::chrono_literals;
using sources::Heard;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;

std::uint16_t ReferenceOf(const PeerBytes& packet) {
  return static_cast<std::uint16_t>((packet[11] << 8) | packet[12]);
}

// The connection request, then the setup, granted 240 octets; false when the client went.
bool Handshake(PeerSession& s) {
  if (!s.ReadTpkt()) return false;
  s.Send(PeerBytes{0x03, 0x00, 0x00, 0x0B, 0x06, 0xD0, 0x00, 0x01, 0x00, 0x01, 0x00});
  auto setup = s.ReadTpkt();
  if (!setup) return false;
  s.Send(isotcp::DataPacket(AckFor(ReferenceOf(*setup), {0xF0, 0, 0, 1, 0, 1, 0, 240}, {})));
  return true;
}

TEST(S7Kinds, EachFaultTellsItsKind) {
  enum class Play { kAnswer, kNoObject, kSilent, kOtherReference, kSpoiled, kHalf, kClose };
  std::atomic<Play> play{Play::kAnswer};
  tarveloquin::testing::ScriptedPeer peer([&](PeerSession& s) {
    if (!Handshake(s)) return;
    while (auto req = s.ReadTpkt()) {
      const std::uint16_t ref = ReferenceOf(*req);
      const Bytes two{0xFF, 0x04, 0x00, 0x10, 0x00, 0x07};  // 7
      switch (play.load()) {
        case Play::kAnswer:
          s.Send(isotcp::DataPacket(AckFor(ref, {0x04, 0x01}, two)));
          break;
        case Play::kNoObject:  // item error 0x0A: the object does not exist
          s.Send(isotcp::DataPacket(AckFor(ref, {0x04, 0x01}, {0x0A, 0x00, 0x00, 0x00})));
          break;
        case Play::kSilent:
          break;
        case Play::kOtherReference:
          s.Send(
              isotcp::DataPacket(AckFor(static_cast<std::uint16_t>(ref + 5), {0x04, 0x01}, two)));
          break;
        case Play::kSpoiled:  // too short to carry a reference
          s.Send(isotcp::DataPacket(Bytes{0x32, 0x03, 0x00}));
          break;
        case Play::kHalf:  // two octets of the reply's header, then nothing
          s.Send(PeerBytes{0x03, 0x00});
          break;
        case Play::kClose:
          return;
      }
    }
  });
  const project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 400);
  const project::Tag tag = tarveloquin::testing::PolledTag("level", "DB1.DBW20", "int16");
  project::Project project;
  project.tags = {tag};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledS7(), project, d);
  ASSERT_TRUE(driver) << driver.error().Message();

  const auto set = [&](Play p) { return [&play, p] { play = p; }; };
  tarveloquin::testing::CheckKinds(
      **driver, d.id, tag,
      {
          {"answered", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"no such object", set(Play::kNoObject), Heard::kAnswered, tags::kBad},
          // One silence keeps the link (a late reply is read past by its reference); a second in
          // a row ends it.
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"answers again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"silent", set(Play::kSilent), Heard::kSilent, tags::kTimeout},
          {"silent again (the client ends its link)", set(Play::kSilent), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on a new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"answers another request", set(Play::kOtherReference), Heard::kLinkDown,
           tags::kDisconnected},
          {"answers on another new link", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"spoiled reply", set(Play::kSpoiled), Heard::kLinkDown, tags::kDisconnected},
          {"answers after all", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"half a header, then nothing", set(Play::kHalf), Heard::kLinkDown, tags::kDisconnected},
          {"answers on a link of its own again", set(Play::kAnswer), Heard::kAnswered, tags::kGood},
          {"closes the link", set(Play::kClose), Heard::kLinkDown, tags::kDisconnected},
      },
      3s);
  (*driver)->Close();
}

// A job of two items: what the fault rules are told of each way a PLC fails it.
TEST(S7Kinds, AJobOfSeveralItemsTellsItsKind) {
  enum class Play { kSilent, kClose, kContext, kResources, kOneItem, kSpoiled, kOtherReference };
  struct Row {
    const char* fault;
    Play play;
    tarveloquin::testing::Told told;
  };
  using tarveloquin::testing::Told;
  const Row rows[] = {
      {"silent", Play::kSilent, Told::kTimeout},
      {"closes the link", Play::kClose, Told::kLinkLost},
      {"refuses the job in this context (class 0x81)", Play::kContext, Told::kManyRefused},
      {"lacks the resources for it (class 0x82)", Play::kResources, Told::kManyFailed},
      {"acknowledges one item of two", Play::kOneItem, Told::kManyRefused},
      {"spoiled reply", Play::kSpoiled, Told::kLinkLost},
      {"answers another request", Play::kOtherReference, Told::kLinkLost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    tarveloquin::testing::ScriptedPeer peer([&](PeerSession& s) {
      if (!Handshake(s)) return;
      while (auto req = s.ReadTpkt()) {
        const std::uint16_t ref = ReferenceOf(*req);
        const Bytes seven{0xFF, 0x04, 0x00, 0x10, 0x00, 0x07};
        switch (row.play) {
          case Play::kSilent:
            break;
          case Play::kClose:
            return;
          case Play::kContext:
            s.Send(isotcp::DataPacket(AckFor(ref, {}, {}, 0x81, 0x04)));
            break;
          case Play::kResources:
            s.Send(isotcp::DataPacket(AckFor(ref, {}, {}, 0x82, 0x04)));
            break;
          case Play::kOneItem:
            s.Send(isotcp::DataPacket(AckFor(ref, {0x04, 0x01}, seven)));
            break;
          case Play::kSpoiled:
            s.Send(isotcp::DataPacket(Bytes{0x32, 0x03, 0x00}));
            break;
          case Play::kOtherReference: {
            Bytes both = seven;
            both.insert(both.end(), seven.begin(), seven.end());
            s.Send(isotcp::DataPacket(
                AckFor(static_cast<std::uint16_t>(ref + 5), {0x04, 0x02}, both)));
            break;
          }
        }
      }
    });
    // A PLC that answers does so at once: the long time-out only keeps a loaded machine from
    // turning its answer into silence, and only the silent row waits one out.
    const auto timeout = row.play == Play::kSilent ? 400ms : 2000ms;
    Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout});
    ASSERT_TRUE(client.Connect(base::Context()));
    const Item items[] = {{.count = 2, .db = 1, .area = kDataBlocks, .address = 20 * 8},
                          {.count = 2, .db = 1, .area = kDataBlocks, .address = 40 * 8}};
    auto got = client.ReadItems(base::Context(), items);
    std::optional<base::Error> err;
    if (!got) {
      err = got.error();
    } else if (!got->at(0)) {
      err = got->at(0).error();
    }
    ASSERT_TRUE(err) << "the fault went unnoticed";
    EXPECT_EQ(NameOf(tarveloquin::testing::TellOf(*err, client.Connected())), NameOf(row.told))
        << err->Message();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::s7
