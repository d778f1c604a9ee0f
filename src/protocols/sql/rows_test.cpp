#include "protocols/sql/rows.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::protocols::sql {
namespace {

const base::Time kNow = base::Time::FromUnixMilli(1'767'225'600'123);

// A row in one line: "device/tag value|text quality unit".
std::string Line(const Row& r) {
  return r.device + "/" + r.tag + " " + (r.number ? base::FormatV(*r.number) : "NULL") + "|" +
         (r.text ? *r.text : "NULL") + " " + r.quality + (r.unit.empty() ? "" : " " + r.unit);
}

std::vector<std::string> Lines(std::string_view payload) {
  auto read = Rows(payload, kNow);
  EXPECT_TRUE(read) << payload;
  if (!read) return {};
  std::vector<std::string> out;
  for (const Row& r : read->rows) out.push_back(Line(r));
  std::sort(out.begin(), out.end());  // groups come in no particular order
  return out;
}

TEST(SqlRowsTest, Shapes) {
  struct Case {
    const char* name;
    const char* payload;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"number",
       R"({"device":"P1","tag":"speed","value":12.5,"unit":"rpm"})",
       {"P1/speed 12.5|NULL GOOD rpm"}},
      {"true",
       R"({"device":"P1","tag":"run","value":true,"quality":"BAD"})",
       {"P1/run 1|NULL BAD"}},
      {"text", R"({"device":"P1","tag":"mode","value":"AUTO"})", {"P1/mode NULL|AUTO GOOD"}},
      {"null", R"({"device":"P1","tag":"x","value":null})", {"P1/x NULL|NULL GOOD"}},
      {"object value",
       R"({"tag":"x","value":{"b":1,"a":"<"}})",
       {R"(/x NULL|{"b":1,"a":"<"} GOOD)"}},
      {"quality not a text", R"({"tag":"x","value":1,"quality":3})", {"/x 1|NULL GOOD"}},
      {"nothing at all", "{}", {"/ NULL|NULL GOOD"}},
      {"group",
       R"({"device":"P1","values":{"a":1,"b":false,"c":"x"},"quality":{"b":"BAD"},"unit":"u"})",
       {"P1/a 1|NULL GOOD", "P1/b 0|NULL BAD", "P1/c NULL|x GOOD"}},
      {"joined",
       R"({"values":{"P1":{"a":1},"P2":{"a":2}},"quality":{"P2":{"a":"STALE"}}})",
       {"P1/a 1|NULL GOOD", "P2/a 2|NULL STALE"}},
      {"joined-looking with a plain number",
       R"({"values":{"P1":{"a":1},"n":5}})",
       {R"(/P1 NULL|{"a":1} GOOD)", "/n 5|NULL GOOD"}},
      {"alarm",
       R"({"type":"alarm","alarm":"High temp","event":"raised","severity":"major","message":"too hot","device":"Oven","value":81.5})",
       {"Oven/alarm:High temp 81.5|raised [major] too hot ALARM"}},
      {"alarm with a text value",
       R"({"type":"alarm","alarm":"a","value":"x"})",
       {"/alarm:a NULL| []  ALARM"}},
      {"batch",
       R"([{"tag":"a","value":1},[{"tag":"b","value":2}]])",
       {"/a 1|NULL GOOD", "/b 2|NULL GOOD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.payload), c.rows) << c.name;
}

TEST(SqlRowsTest, Time) {
  auto read =
      Rows(R"([{"timestamp":"2026-03-01T10:00:00.5+02:00"},{"timestamp":"yesterday"},{}])", kNow);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rows.size(), 3u);
  EXPECT_EQ(base::FormatRfc3339MilliUtc(read->rows[0].time), "2026-03-01T08:00:00.500Z");
  EXPECT_EQ(read->rows[0].time.GetZone(), base::Time::Zone::kUtc);
  EXPECT_EQ(read->rows[1].time, kNow);
  EXPECT_EQ(read->rows[2].time, kNow);
}

TEST(SqlRowsTest, Unreadable) {
  for (const char* payload : {"42", R"("text")", "not json", R"({"tag":5})", R"({"values":[1]})"}) {
    EXPECT_FALSE(Rows(payload, kNow)) << payload;
  }
  // In a batch only the unreadable elements are left out.
  auto read = Rows(R"([{"tag":"a","value":1}, 7, {"device":{}}, {"tag":"b"}])", kNow);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->rows.size(), 2u);
  EXPECT_EQ(read->skipped, 2);
  EXPECT_THAT(read->firstSkip, ::testing::HasSubstr("object"));
}

}  // namespace
}  // namespace tarveloquin::protocols::sql
