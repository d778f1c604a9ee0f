// The kind of every failure, through the real client against a scripted station: each fault of
// a batch read and of a random read of several points (as the driver hands its error on), and
// what the fault policy is told.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocols/linkstream/polled_words.hpp"
#include "protocols/melsec/client.hpp"
#include "protocols/melsec/test_station.hpp"
#include "support/kind_table.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::melsec {
namespace {

using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using tarveloquin::testing::Told;
using namespace std::chrono_literals;

TEST(MelsecKinds, EveryFaultTellsThePolicyItsKind) {
  // The reply to the request (`answer` is the station's own); empty: say nothing; none: the link
  // is closed.
  using Play = std::function<std::optional<PeerBytes>(const PeerBytes& q, PeerBytes answer)>;
  struct Row {
    std::string fault;
    Play play;
    Told batch;   // a batch read of one tag
    Told random;  // a random read of two points
  };
  const std::vector<Row> rows = {
      {"silent", [](const PeerBytes&, PeerBytes) { return PeerBytes{}; }, Told::kTimeout,
       Told::kTimeout},
      {"closes the link", [](const PeerBytes&, PeerBytes) { return std::nullopt; }, Told::kLinkLost,
       Told::kLinkLost},
      {"refuses with an end code",
       [](const PeerBytes& q, PeerBytes) -> std::optional<PeerBytes> {
         return MelsecRefusal(q, 0xC051);
       },
       Told::kAnswered, Told::kManyFailed},
      {"does not take the command",
       [](const PeerBytes& q, PeerBytes) -> std::optional<PeerBytes> {
         return MelsecRefusal(q, kCommandRefused);
       },
       Told::kAnswered, Told::kManyRefused},
      {"spoils the subheader",
       [](const PeerBytes&, PeerBytes answer) -> std::optional<PeerBytes> {
         answer[0] = 0xD1;
         return answer;
       },
       // A whole frame that does not read: the stream is still in step, the link kept.
       Told::kAnswered, Told::kManyFailed},
      {"answers with data of another size",
       [](const PeerBytes&, PeerBytes answer) -> std::optional<PeerBytes> {
         answer.push_back(0);
         answer.push_back(0);
         answer[7] = static_cast<std::uint8_t>(answer[7] + 2);
         return answer;
       },
       Told::kAnswered, Told::kManyFailed},
  };
  for (const Row& row : rows) {
    for (const bool random : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", row.fault, random ? "random read" : "batch read"));
      MelsecMemory mem;
      mem.d[100] = 42;
      mem.d[101] = 7;
      bool faulty = false;
      ScriptedPeer peer{[&](PeerSession& s) {
        while (auto q = ReadMelsecRequest(s)) {
          PeerBytes answer = MelsecAnswer(mem, *q);
          if (!faulty) {
            s.Send(answer);
            continue;
          }
          auto reply = row.play(*q, std::move(answer));
          if (!reply) {
            s.Close();
            return;
          }
          if (!reply->empty()) s.Send(*reply);
        }
      }};
      Client client({.host = "127.0.0.1", .port = peer.Port(), .timeout = 1s});
      ASSERT_TRUE(client.ReadWords(base::Context(), *ParseAddress("D100"), 1));
      faulty = true;
      base::Error err;
      if (random) {
        const std::vector<DevicePoint> words = {{.num = 100, .code = 0xA8},
                                                {.num = 101, .code = 0xA8}};
        auto got = client.ReadRandom(base::Context(), words, {});
        ASSERT_FALSE(got.has_value()) << "the fault went unnoticed";
        err = linkstream::RequestFailed(got.error());
      } else {
        auto got = client.ReadWords(base::Context(), *ParseAddress("D100"), 1);
        ASSERT_FALSE(got.has_value()) << "the fault went unnoticed";
        err = got.error();
      }
      const Told told = testing::TellOf(err, client.Connected());
      EXPECT_EQ(NameOf(told), NameOf(random ? row.random : row.batch)) << err.Message();
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::melsec
