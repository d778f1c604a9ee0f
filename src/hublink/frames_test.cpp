#include "hublink/frames.hpp"

#include <gtest/gtest.h>

#include <random>

#include "support/mutate.hpp"

namespace tarveloquin::hublink {
namespace {

TEST(HubCheckUrl, TableOfAddresses) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"wss://hub.example.com/v1/link", ""},
      {"WSS://hub.example.com", ""},
      {"ws://localhost/v1/link", ""},
      {"ws://localhost:8080/v1/link", ""},
      {"ws://127.0.0.1/v1/link", ""},
      {"ws://127.0.0.1:9000", ""},
      {"ws://[::1]/v1/link", ""},
      {"ws://[::1]:9000/v1/link", ""},
      {"WS://localhost:1", ""},
      {"ws://hub.example.com/v1/link",
       "the hub's address \"ws://hub.example.com/v1/link\" is not encrypted (ws); only wss is "
       "dialled"},
      {"ws://10.0.0.1:80",
       "the hub's address \"ws://10.0.0.1:80\" is not encrypted (ws); only wss "
       "is dialled"},
      {"https://hub.example.com",
       "the hub's address \"https://hub.example.com\" is not a WebSocket address (wss://…)"},
      {"wss:///v1/link", "the hub's address \"wss:///v1/link\" is not a URL"},
      {"hub.example.com", "the hub's address \"hub.example.com\" is not a URL"},
      // What may be logged: no query and no user-info.
      {"ws://hub.example.com/?token=secret",
       "the hub's address \"ws://hub.example.com/\" is not encrypted (ws); only wss is dialled"},
  };
  for (const auto& c : cases) {
    auto st = CheckURL(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.url << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.url;
      EXPECT_EQ(st.error().Message(), c.error) << c.url;
    }
  }
}

TEST(HubFrames, DecodeTakesObjectsWithTextTypeAndWholeId) {
  auto f = DecodeFrame(R"({"t":"logs","id":7,"d":{"level":"info","forSec":30}})"
                       "\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->t, "logs");
  EXPECT_EQ(f->id, 7);
  EXPECT_EQ(DecodeLogs(f->d).forSec, 30);

  for (const char* bad : {"", "[]", "\"logs\"", R"({"t":5})", R"({"t":"x","id":"7"})",
                          R"({"t":"x","id":1.5})", "{\"t\":\"x\"", "null"}) {
    EXPECT_FALSE(DecodeFrame(bad)) << bad;
  }
  auto bare = DecodeFrame(R"({"id":3})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->t, "");
}

TEST(HubFrames, RecordThatDoesNotDecodeStaysAtZero) {
  // A wrong type anywhere leaves every field at zero, not only the broken one.
  auto logs = DecodeLogs(base::ParseJson(R"({"level":"error","forSec":"30","tail":5})").value());
  EXPECT_EQ(logs.level, "");
  EXPECT_EQ(logs.tail, 0);
  EXPECT_EQ(DecodeWatch(base::Json()).everyMs, 0);
  EXPECT_EQ(DecodeWatch(base::ParseJson("[1,2]").value()).forSec, 0);
  auto watch = DecodeWatch(base::ParseJson(R"({"everyMs":200,"forSec":60})").value());
  EXPECT_EQ(watch.everyMs, 200);
  EXPECT_EQ(watch.forSec, 60);
  EXPECT_EQ(DecodeNudge(base::ParseJson(R"({"what":"design"})").value()).what, "design");
}

TEST(HubFrames, EncodeLeavesOutZeroIdAndEmptyData) {
  EXPECT_EQ(EncodeFrame(Frame{"beat", 0, {}}), "{\"t\":\"beat\"}\n");
  base::Json d = base::Json::object();
  d["error"] = "x<y";
  EXPECT_EQ(EncodeFrame(Frame{"error", 9, d}),
            "{\"t\":\"error\",\"id\":9,\"d\":{\"error\":\"x\\u003cy\"}}\n");
  EXPECT_EQ(base::WriteJson(SampleJson(Sample{1000, 12.5, std::nullopt, 40})),
            R"({"t":1000,"cpu":12.5,"disk":40})");
  EXPECT_EQ(base::WriteJson(HealthJson(Health{std::nullopt, std::nullopt, std::nullopt, 3})),
            R"({"uptimeSec":3})");
}

TEST(HubFrames, MessagesAreCutAtCharacterBoundaries) {
  EXPECT_EQ(CutMessage(std::string(2000, 'a')), std::string(2000, 'a'));
  EXPECT_EQ(CutMessage(std::string(3000, 'a')), std::string(2000, 'a') + "…");
  // 1999 bytes and a two-byte character: the character does not fit and is not split.
  std::string text = std::string(1999, 'a') + "é" + "tail";
  EXPECT_EQ(CutMessage(text), std::string(1999, 'a') + "…");
}

TEST(HubFrames, LevelRanks) {
  EXPECT_EQ(LevelRank("debug"), 0);
  EXPECT_EQ(LevelRank("info"), 1);
  EXPECT_EQ(LevelRank("warning"), 2);
  EXPECT_EQ(LevelRank("error"), 3);
  EXPECT_EQ(LevelRank("ERROR"), 1);  // exact words only
  EXPECT_EQ(LevelRank("trace"), 1);
}

// Frames from the hub, edited at random: decoding and every record reader must never crash.
TEST(HubFrames, MutationPassNeverCrashes) {
  std::vector<std::string> texts = {
      R"({"t":"logs","id":1,"d":{"level":"warning","forSec":60,"tail":20}})",
      R"({"t":"watch","d":{"everyMs":200,"forSec":30}})",
      R"({"t":"history","id":4,"d":{"sinceSec":3600}})",
      R"({"t":"nudge","d":{"what":"design"}})",
      R"({"t":"tunnel","id":-9,"d":{"tunnel":"a1"}})",
      R"({"t":"x","id":9223372036854775807,"d":[[[{"a":1e308}]]]})",
  };
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& t : texts) seeds.emplace_back(t.begin(), t.end());
  const std::uint8_t boundary[] = {'{',  '}', '[', ']', '"',  ':', ',',
                                   '\\', '-', '0', 'e', 0xC3, 0xFF};
  std::mt19937 rng(112);
  int decoded = 0;
  for (int i = 0; i < 20000; i++) {
    auto bytes = testing::MutateSeed(seeds, boundary, rng);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto f = DecodeFrame(text);
    if (!f) continue;
    decoded++;
    (void)DecodeLogs(f->d);
    (void)DecodeWatch(f->d);
    (void)DecodeHistoryRequest(f->d);
    (void)DecodeNudge(f->d);
    (void)DecodeTunnelRequest(f->d);
    (void)EncodeFrame(*f);
  }
  EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace tarveloquin::hublink
