// The kind of every failure, through the real client against the scripted router: each fault of
// a variable's read, alone and in a sum read, and what the fault policy is told of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocols/twincat/client.hpp"
#include "protocols/twincat/test_router.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::Told;
using namespace std::chrono_literals;

// A value read: alone through its handle, or a sum read.
bool ReadsValues(const SeenAds& r) {
  const Bytes& d = r.data;
  if (r.header.command == kRead) return d.size() >= 4 && TestU32(d, 0) == kSymbolValueByHandle;
  return r.header.command == kReadWrite && d.size() >= 16 && TestU32(d, 0) == kSumRead;
}

TEST(TwincatKinds, EveryFaultTellsThePolicyItsKind) {
  using Play = std::function<void(PeerSession&, const SeenAds&, FakeRouter&)>;
  struct Row {
    std::string fault;
    Play play;
    std::optional<Told> alone;  // a variable read through its handle (none: no fault alone)
    Told sum;                   // two variables in one sum read
  };
  const std::vector<Row> rows = {
      {"silent", [](PeerSession&, const SeenAds&, FakeRouter&) {}, Told::kTimeout, Told::kTimeout},
      {"closes the link", [](PeerSession& s, const SeenAds&, FakeRouter&) { s.Close(); },
       Told::kLinkLost, Told::kLinkLost},
      {"refuses with an ADS error",
       [](PeerSession& s, const SeenAds& r, FakeRouter&) {
         s.Send(ReplyTo(r.header, ResultOnly(0x706)));
       },
       Told::kAnswered, Told::kManyFailed},
      {"refuses with an AMS error in the header",
       [](PeerSession& s, const SeenAds& r, FakeRouter&) { s.Send(ReplyTo(r.header, {}, 0x6)); },
       Told::kAnswered, Told::kManyFailed},
      {"does not take sum reads",
       [](PeerSession& s, const SeenAds& r, FakeRouter& router) {
         s.Send(
             ReplyTo(r.header, r.header.command == kRead ? router.Answer(r) : ResultOnly(0x701)));
       },
       std::nullopt, Told::kManyRefused},
      {"spoils the frame",
       [](PeerSession& s, const SeenAds& r, FakeRouter& router) {
         Bytes frame = ReplyTo(r.header, router.Answer(r));
         frame[1] = 1;  // reserved bytes
         s.Send(frame);
       },
       Told::kLinkLost, Told::kLinkLost},
      {"answers out of step",
       [](PeerSession& s, const SeenAds& r, FakeRouter& router) {
         Bytes frame = ReplyTo(r.header, router.Answer(r));
         frame[34] += 1;  // another invoke id
         s.Send(frame);
       },
       Told::kLinkLost, Told::kLinkLost},
      {"answers a sum read one item short",
       [](PeerSession& s, const SeenAds& r, FakeRouter& router) {
         Bytes data = router.Answer(r);
         if (r.header.command == kReadWrite) data.resize(data.size() - 1);
         s.Send(ReplyTo(r.header, data));
       },
       std::nullopt, Told::kManyFailed},
  };
  for (const Row& row : rows) {
    for (const bool sum : {false, true}) {
      if (!sum && !row.alone) continue;
      SCOPED_TRACE(fmt::format("{}, {}", row.fault, sum ? "sum read" : "alone"));
      FakeRouter router;
      router.Set("MAIN.nCount", {0x2A, 0, 0, 0});
      router.Set("GVL.nFar", {0x07, 0});
      ScriptedPeer peer{[&](PeerSession& s) { router.Serve(s); }};
      Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s}};
      // The handles first, answered; then the fault plays on the value reads.
      const std::string a = "MAIN.nCount", b = "GVL.nFar";
      ASSERT_TRUE(client.ReadSymbol(base::Context(), a, 4));
      ASSERT_TRUE(client.ReadSymbol(base::Context(), b, 2));
      router.SetOverride([&](PeerSession& s, int, const SeenAds& r) {
        if (!ReadsValues(r)) return false;
        row.play(s, r, router);
        return true;
      });
      base::Error err;
      if (sum) {
        const std::vector<Client::SymbolRead> reads = {{&a, 4}, {&b, 2}};
        auto got = client.ReadSymbols(base::Context(), reads);
        if (got) {
          ASSERT_FALSE((*got)[0].has_value()) << "the fault went unnoticed";
          err = (*got)[0].error();
        } else {
          err = got.error();
        }
      } else {
        auto got = client.ReadSymbol(base::Context(), a, 4);
        ASSERT_FALSE(got.has_value()) << "the fault went unnoticed";
        err = got.error();
      }
      const Told told = testing::TellOf(err, client.Connected());
      EXPECT_EQ(NameOf(told), NameOf(sum ? row.sum : *row.alone)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
