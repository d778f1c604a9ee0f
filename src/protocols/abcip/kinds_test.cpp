// The kind of every failure, through the real client against the scripted controller: each fault
// of a tag's read, alone and in a Multiple Service packet, and what the fault policy is told.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocols/abcip/client.hpp"
#include "protocols/abcip/test_controller.hpp"
#include "protocols/abcip/test_replies.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::abcip {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::Told;
using namespace std::chrono_literals;

Bytes InSend(const SeenRequest& r, const Bytes& cip) {
  return RRDataReply(r.session, r.context, CipReplyOf(kUnconnectedSendService, 0, cip));
}

TEST(AbcipKinds, EveryFaultTellsThePolicyItsKind) {
  // The reply to the faulty request (its embedded service is `service`); empty: say nothing;
  // none: the link is closed.
  using Play = std::function<std::optional<Bytes>(const SeenRequest&, std::uint8_t service)>;
  struct Row {
    std::string fault;
    Play play;
    Told alone;  // a Read Tag of its own
    Told many;   // two tags in one Multiple Service packet
  };
  const std::vector<Row> rows = {
      {"silent", [](const SeenRequest&, std::uint8_t) { return Bytes{}; }, Told::kTimeout,
       Told::kTimeout},
      {"closes the link", [](const SeenRequest&, std::uint8_t) { return std::nullopt; },
       Told::kLinkLost, Told::kLinkLost},
      {"refuses with a CIP status",
       [](const SeenRequest& r, std::uint8_t service) -> std::optional<Bytes> {
         return InSend(r, CipReplyOf(service, 0x05, {}, {0x0000}));
       },
       Told::kAnswered, Told::kManyFailed},
      {"does not take the service",
       [](const SeenRequest& r, std::uint8_t service) -> std::optional<Bytes> {
         return InSend(r, CipReplyOf(service, kServiceNotSupportedStatus, {}));
       },
       Told::kAnswered, Told::kManyRefused},
      {"spoils the encapsulation",
       [](const SeenRequest& r, std::uint8_t) -> std::optional<Bytes> {
         Bytes frame = InSend(r, CipReplyOf(kReadTagService, 0, {0xC4, 0, 1, 0, 0, 0}));
         frame[0] = 0x70;  // a SendUnitData where the SendRRData reply belongs
         return frame;
       },
       Told::kLinkLost, Told::kLinkLost},
      {"answers out of step",
       [](const SeenRequest& r, std::uint8_t) -> std::optional<Bytes> {
         return RRDataReply(r.session, r.context + 1,
                            CipReplyOf(kUnconnectedSendService, 0,
                                       CipReplyOf(kReadTagService, 0, {0xC4, 0, 1, 0, 0, 0})));
       },
       Told::kLinkLost, Told::kLinkLost},
  };
  for (const Row& row : rows) {
    for (const bool many : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.fault, many ? "many" : "alone"));
      FakeController fake;
      fake.Set("Speed", kDint, {0x2A, 0, 0, 0});
      fake.Set("Level", kDint, {0x07, 0, 0, 0});
      ScriptedPeer peer{[&](PeerSession& s) { fake.Serve(s); }};
      Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
      ASSERT_TRUE(client.Connect(base::Context()));
      auto faulty = [&](const SeenRequest& r) {
        return !r.embedded.empty() &&
               r.embedded[0] == (many ? kMultipleServiceService : kReadTagService);
      };
      fake.SetDrops([&](const SeenRequest& r) { return faulty(r) && !row.play(r, 0); });
      fake.SetOverride([&](int, const SeenRequest& r) -> std::optional<Bytes> {
        if (!faulty(r)) return std::nullopt;
        return row.play(r, r.embedded[0]);
      });
      base::Error err;
      if (many) {
        const std::string a = "Speed", b = "Level";
        const std::vector<const std::string*> tags = {&a, &b};
        auto got = client.ReadTags(base::Context(), tags);
        if (got) {
          ASSERT_FALSE((*got)[0].has_value()) << "the fault went unnoticed";
          err = (*got)[0].error();
        } else {
          err = got.error();
        }
      } else {
        auto got = client.ReadTag(base::Context(), "Speed", 1);
        ASSERT_FALSE(got.has_value()) << "the fault went unnoticed";
        err = got.error();
      }
      const Told told = testing::TellOf(err, client.Connected());
      EXPECT_EQ(NameOf(told), NameOf(many ? row.many : row.alone)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::abcip
