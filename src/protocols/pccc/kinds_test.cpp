// The kind of every failure, through the real client against the scripted controller: each fault
// of a typed read and what the fault policy is told of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocols/pccc/client.hpp"
#include "protocols/pccc/test_controller.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::pccc {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::Told;
using namespace std::chrono_literals;

TEST(PcccKinds, EveryFaultTellsThePolicyItsKind) {
  // The reply to the read; empty: say nothing; none: the link is closed.
  using Play = std::function<std::optional<Bytes>(const SeenCommand&)>;
  struct Row {
    std::string fault;
    Play play;
    Told told;
  };
  const std::vector<Row> rows = {
      {"silent", [](const SeenCommand&) { return Bytes{}; }, Told::kTimeout},
      {"closes the link", [](const SeenCommand&) { return std::nullopt; }, Told::kLinkLost},
      {"refuses the command",
       [](const SeenCommand& c) -> std::optional<Bytes> {
         return enip::SendRRDataFrame(c.session, c.context, PcccCipReply(c.tns, 0x10, {}));
       },
       Told::kAnswered},
      {"spoils the encapsulation",
       [](const SeenCommand& c) -> std::optional<Bytes> {
         Bytes frame =
             enip::SendRRDataFrame(c.session, c.context, PcccCipReply(c.tns, 0, {0x2A, 0}));
         frame[0] = 0x70;  // a SendUnitData where the SendRRData reply belongs
         return frame;
       },
       Told::kLinkLost},
      {"answers out of step",
       [](const SeenCommand& c) -> std::optional<Bytes> {
         return enip::SendRRDataFrame(
             c.session, c.context,
             PcccCipReply(static_cast<std::uint16_t>(c.tns + 1), 0, {0x2A, 0}));
       },
       Told::kLinkLost},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    FakePlc plc;
    plc.Set("N", 7, 0, {0x2A, 0x00});
    ScriptedPeer peer{[&](PeerSession& s) { plc.Serve(s); }};
    Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s}};
    ASSERT_TRUE(client.Connect(base::Context()));
    plc.SetDrops([&](const SeenCommand& c) { return !row.play(c); });
    plc.SetOverride([&](int, const SeenCommand& c) { return row.play(c); });
    auto got = client.Read(base::Context(), ParseAddress("N7:0").value(), 1);
    ASSERT_FALSE(got.has_value()) << "the fault went unnoticed";
    const Told told = testing::TellOf(got.error(), client.Connected());
    EXPECT_EQ(NameOf(told), NameOf(row.told)) << got.error().Message();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::pccc
