#include "protocols/websocket/wire.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace tarveloquin::protocols::websocket {
namespace {

base::Time At(std::int64_t sec, std::int64_t nsec) { return base::Time::FromUnix(sec, nsec); }

TEST(WebSocketWire, GoldenTagLines) {
  const adapter::TagInfo pump{
      .id = "t1", .name = "Speed", .device = "Pump", .group = "Drive", .unit = "rpm"};
  const adapter::TagInfo bare{.id = "t2", .name = "Run <1>", .device = "Line"};
  const base::Time source = At(1767225600, 123456789);  // 2026-01-01T00:00:00.123456789Z
  const base::Time gateway = At(1767225601, 5000000);
  struct Case {
    const char* name;
    const adapter::TagInfo* info;
    std::optional<adapter::TagUpdate> last;
    std::string want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"good, every key", &pump,
       adapter::TagUpdate{.value = 12.5,
                          .quality = "GOOD",
                          .sourceTimestamp = source,
                          .gatewayTimestamp = gateway},
       R"({"type":"update","device":"Pump","tag":"Speed","group":"Drive","value":12.5,)"
       R"("unit":"rpm","quality":"GOOD","timestamp":"2026-01-01T00:00:00.123Z"})"},
      {"uncertain text, empty keys left out, html escaped", &bare,
       adapter::TagUpdate{.value = "a&b", .quality = "UNCERTAIN", .sourceTimestamp = source},
       R"({"type":"update","device":"Line","tag":"Run \u003c1\u003e","value":"a\u0026b",)"
       R"("quality":"UNCERTAIN","timestamp":"2026-01-01T00:00:00.123Z"})"},
      {"bad: null value, gateway time", &pump,
       adapter::TagUpdate{
           .value = 7, .quality = "BAD", .sourceTimestamp = source, .gatewayTimestamp = gateway},
       R"({"type":"update","device":"Pump","tag":"Speed","group":"Drive","value":null,)"
       R"("unit":"rpm","quality":"BAD","timestamp":"2026-01-01T00:00:01.005Z"})"},
      {"good without a source time", &bare,
       adapter::TagUpdate{.value = true, .quality = "GOOD", .gatewayTimestamp = gateway},
       R"({"type":"update","device":"Line","tag":"Run \u003c1\u003e","value":true,)"
       R"("quality":"GOOD"})"},
      {"not a number", &bare,
       adapter::TagUpdate{.value = nan, .quality = "GOOD", .sourceTimestamp = source},
       R"({"type":"update","device":"Line","tag":"Run \u003c1\u003e","value":null,)"
       R"("quality":"GOOD","timestamp":"2026-01-01T00:00:00.123Z"})"},
      {"infinity", &bare, adapter::TagUpdate{.value = -HUGE_VAL, .quality = "GOOD"},
       R"({"type":"update","device":"Line","tag":"Run \u003c1\u003e","value":null,)"
       R"("quality":"GOOD"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeUpdate(*c.info, *c.last), c.want) << c.name;
  }

  // A snapshot entry has no "type"; a tag never updated has a null value, an empty quality and
  // no time.
  const adapter::TagUpdate good{.value = 1, .quality = "GOOD", .sourceTimestamp = source};
  EXPECT_EQ(EncodeSnapshot({{&bare, nullptr}, {&pump, &good}}, gateway),
            R"({"tags":[{"device":"Line","tag":"Run \u003c1\u003e","value":null,"quality":""},)"
            R"({"device":"Pump","tag":"Speed","group":"Drive","value":1,"unit":"rpm",)"
            R"("quality":"GOOD","timestamp":"2026-01-01T00:00:00.123Z"}],)"
            R"("timestamp":"2026-01-01T00:00:01.005Z","type":"snapshot"})");
  EXPECT_EQ(EncodeSnapshot({}, At(0, 0)),
            R"({"tags":[],"timestamp":"1970-01-01T00:00:00.000Z","type":"snapshot"})");
}

TEST(WebSocketWire, ClientActions) {
  struct Case {
    const char* text;
    std::optional<Action> want;
  };
  const Case cases[] = {
      {R"({"action":"snapshot"})", Action{"snapshot", {}}},
      {R"({"action":"subscribe","tags":["Pump/*","Speed"]})",
       Action{"subscribe", {"Pump/*", "Speed"}}},
      {R"({"action":"subscribe","tags":null})", Action{"subscribe", {}}},
      {R"({"action":"subscribe","tags":[1]})", std::nullopt},
      {R"({"action":"subscribe","tags":"Pump/*"})", std::nullopt},
      {R"({"tags":[]})", std::nullopt},
      {R"(["snapshot"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseAction(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->action, c.want->action) << c.text;
      EXPECT_EQ(got->tags, c.want->tags) << c.text;
    }
  }
}

TEST(WebSocketWire, SubscriptionKeys) {
  const adapter::TagInfo speed{.name = "Speed", .device = "Pump"};
  struct Case {
    std::optional<std::set<std::string>> filter;
    bool wants;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {std::set<std::string>{"Pump/Speed"}, true},
      {std::set<std::string>{"Pump/*"}, true},
      {std::set<std::string>{"Speed"}, true},
      {std::set<std::string>{"pump/speed", "Pump/Spe*", "Fan/*", "*"}, false},
      {std::set<std::string>{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(Wants(c.filter, speed), c.wants);
}

}  // namespace
}  // namespace tarveloquin::protocols::websocket
