#include "adapter/records.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::adapter {
namespace {

base::Time At(std::int64_t unixMs) { return base::Time::FromUnixMilli(unixMs); }

TEST(RecordsTest, MessageRoundTripsThroughItsJsonAndLeavesEmptyKeysOut) {
  Message full{.routeId = "r1",
               .topic = "plant/line1",
               .payload = base::Json::parse(R"({"b":1.5,"a":[1,"x"]})"),
               .contentType = "application/json",
               .time = At(1767225600123),
               .meta = {{"defaultTopic", "true"}}};
  EXPECT_EQ(base::WriteJson(ToJson(full)),
            R"({"routeId":"r1","topic":"plant/line1","payload":{"b":1.5,"a":[1,"x"]},)"
            R"("contentType":"application/json","time":"2026-01-01T00:00:00.123Z",)"
            R"("meta":{"defaultTopic":"true"}})");

  Message bare{.routeId = "alarm:a1", .payload = base::Json(3), .time = At(0)};
  EXPECT_EQ(base::WriteJson(ToJson(bare)),
            R"({"routeId":"alarm:a1","topic":"","payload":3,"time":"1970-01-01T00:00:00Z"})");

  for (const Message& m : {full, bare}) {
    Message back;
    ASSERT_TRUE(FromJson(ToJson(m), "record", back));
    EXPECT_EQ(back, m);
  }
}

TEST(RecordsTest, MessageReadingNamesTheBadField) {
  Message m;
  auto st = FromJson(base::Json{{"routeId", "r"}, {"time", "yesterday"}}, "segment 3", m);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("segment 3.time"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(FromJson(base::Json::array(), "segment 3", m));
}

TEST(RecordsTest, OptionalKeysAreLeftOutWhenEmpty) {
  struct Case {
    base::Json json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {ToJson(Issue{.level = "error", .scope = "destination", .message = "m"}),
       R"({"level":"error","scope":"destination","message":"m"})"},
      {ToJson(Issue{.level = "warning",
                    .scope = "tag",
                    .id = "t1",
                    .name = "flow",
                    .field = "storeForward.maxSizeMb",
                    .message = "m"}),
       R"({"level":"warning","scope":"tag","id":"t1","name":"flow",)"
       R"("field":"storeForward.maxSizeMb","message":"m"})"},
      {ToJson(TagInfo{.id = "t", .name = "n", .device = "calculated", .dataType = "float32"}),
       R"({"id":"t","name":"n","device":"calculated","dataType":"float32"})"},
      {ToJson(TagInfo{.id = "t",
                      .name = "n",
                      .device = "d",
                      .group = "g",
                      .description = "x",
                      .unit = "°C",
                      .dataType = "int16",
                      .writable = true}),
       R"({"id":"t","name":"n","device":"d","group":"g","description":"x","unit":"°C",)"
       R"("dataType":"int16","writable":true})"},
      {ToJson(Status{.state = "connected", .since = At(1000)}),
       R"({"state":"connected","since":"1970-01-01T00:00:01Z"})"},
      {ToJson(Status{.state = "error", .lastError = "refused"}),
       R"({"state":"error","lastError":"refused","since":"0001-01-01T00:00:00Z"})"},
      {ToJson(TestResult{.ok = false, .message = "no", .durationMs = 1.25}),
       R"({"ok":false,"message":"no","durationMs":1.25})"},
      {ToJson(TrafficEvent{.time = At(0),
                           .protocol = "mqtt",
                           .destination = "broker",
                           .action = "publish",
                           .target = "a/b",
                           .qos = 1,
                           .bytes = 12,
                           .durationMs = 0.5,
                           .status = "ok"}),
       R"({"time":"1970-01-01T00:00:00Z","protocol":"mqtt","destination":"broker",)"
       R"("action":"publish","target":"a/b","qos":1,"bytes":12,"durationMs":0.5,"status":"ok"})"},
      {ToJson(TrafficEvent{.time = At(0),
                           .protocol = "http",
                           .action = "POST",
                           .httpStatus = 503,
                           .status = "error",
                           .note = "retry"}),
       R"({"time":"1970-01-01T00:00:00Z","protocol":"http","destination":"","action":"POST",)"
       R"("target":"","qos":0,"bytes":0,"httpStatus":503,"durationMs":0,"status":"error",)"
       R"("note":"retry"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::WriteJson(c.json), c.want);
}

}  // namespace
}  // namespace tarveloquin::adapter
