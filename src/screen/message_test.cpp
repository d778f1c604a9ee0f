#include "screen/message.hpp"

#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "support/mutate.hpp"

namespace tarveloquin::screen {
namespace {

TEST(ScreenMessage, WritesOnlyWhatIsSet) {
  struct Case {
    Message m;
    std::string json;
  } const cases[] = {
      {{.t = "ack"}, R"({"t":"ack"})"},
      {{}, R"({"t":""})"},
      {{.t = "hello", .os = "linux", .user = "ann", .w = 1920, .h = 1080},
       R"({"t":"hello","os":"linux","user":"ann","w":1920,"h":1080})"},
      // A desktop that cannot be captured: why, and no size at all.
      {{.t = "hello", .os = "linux", .why = "the screen has no size"},
       R"({"t":"hello","os":"linux","why":"the screen has no size"})"},
      {{.t = "down", .x = 0, .y = 0.25, .b = 2}, R"({"t":"down","y":0.25,"b":2})"},
      {{.t = "wheel", .dy = -3}, R"({"t":"wheel","dy":-3})"},
      {{.t = "key", .k = "Enter", .down = true}, R"({"t":"key","k":"Enter","down":true})"},
      {{.t = "key", .k = "a"}, R"({"t":"key","k":"a"})"},
      {{.t = "text", .s = "<Grüße>"}, R"({"t":"text","s":"\u003cGrüße\u003e"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeMessage(c.m), c.json);
    auto back = ParseMessage(c.json);
    ASSERT_TRUE(back) << c.json << ": " << back.error().Message();
    EXPECT_EQ(*back, c.m) << c.json;
  }
}

TEST(ScreenMessage, ReadsAbsentKeysAsZeroAndIgnoresUnknownOnes) {
  auto m = ParseMessage(R"({"t":"up","y":1,"extra":{"a":[1,2]},"w":null})");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->t, "up");
  EXPECT_EQ(m->x, 0);
  EXPECT_EQ(m->y, 1);
  EXPECT_EQ(m->b, 0);  // "up" without "b": the left button
  EXPECT_EQ(m->w, 0);
  EXPECT_FALSE(m->down);
}

TEST(ScreenMessage, RefusesWhatIsNotAMessage) {
  for (const char* text : {
           "",
           "[]",
           R"("move")",
           R"({"t":"move")",
           R"({"t":3})",
           R"({"t":"down","b":1.5})",
           R"({"t":"down","b":"1"})",
           R"({"t":"wheel","dy":1e300})",
           R"({"t":"move","x":"0.5"})",
           R"({"t":"key","down":1})",
       }) {
    EXPECT_FALSE(ParseMessage(text)) << text;
  }
}

// Viewer messages edited at random: decoding never fails unsafely, and whatever it takes in
// is written back in a form that reads back to the same message.
TEST(ScreenMessage, MutationPass) {
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::string_view s : {
           R"({"t":"move","x":0.5,"y":0.25})",
           R"({"t":"down","x":1,"y":0,"b":2})",
           R"({"t":"wheel","dy":-3})",
           R"({"t":"key","k":"ArrowLeft","down":true})",
           R"({"t":"text","s":"Grüße €"})",
           R"({"t":"hello","os":"linux","user":"ann","w":1920,"h":1080})",
       }) {
    seeds.emplace_back(s.begin(), s.end());
  }
  const std::uint8_t boundary[] = {'{', '}', '"', ':', ',',  '[',  ']',  '\\', '-',
                                   '.', 'e', '0', '9', 0x00, 0x80, 0xc3, 0xff};
  std::mt19937 rng(117);
  int taken = 0;
  for (int i = 0; i < 20000; i++) {
    auto bytes = testing::MutateSeed(seeds, boundary, rng);
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto m = ParseMessage(text);
    if (!m) continue;
    taken++;
    auto again = ParseMessage(EncodeMessage(*m));
    ASSERT_TRUE(again) << text;
    ASSERT_EQ(*again, *m) << text;
  }
  EXPECT_GT(taken, 100);  // the pass reaches the decoder's paths, not only its first refusal
}

}  // namespace
}  // namespace tarveloquin::screen
