#include "engine/trends.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "tags/store.hpp"

namespace tarveloquin::engine {
namespace {

using base::Time;

Time Ms(std::int64_t ms) { return Time::FromUnixMilli(ms); }

std::vector<TrendPoint> P(std::initializer_list<std::pair<std::int64_t, double>> points) {
  std::vector<TrendPoint> out;
  for (const auto& [t, v] : points) out.push_back({t, v});
  return out;
}

TEST(Trends, QueriesGiveEachBucketsLowestAndHighestPointInTimeOrder) {
  Trends trends;
  const double values[] = {5, 1, 9, 3, 3, 7, 2, 8, 4, 6};  // at 0, 10, ... 90 ms
  for (int i = 0; i < 10; ++i) trends.Record("a", Ms(i * 10), values[i]);
  for (int i = 0; i < 5; ++i) trends.Record("flat", Ms(i * 10), 4);
  const auto all =
      P({{0, 5}, {10, 1}, {20, 9}, {30, 3}, {40, 3}, {50, 7}, {60, 2}, {70, 8}, {80, 4}, {90, 6}});
  struct Case {
    const char* name;
    const char* tag;
    std::int64_t start, end;
    int max;
    std::int64_t count;
    std::vector<TrendPoint> points;
  };
  const std::vector<Case> cases = {
      {"fewer than 4 asked", "a", 0, 90, 3, 10, all},
      {"no fewer points than asked", "a", 0, 90, 10, 10, all},
      {"two buckets", "a", 0, 90, 4, 10, P({{10, 1}, {20, 9}, {60, 2}, {70, 8}})},
      {"an odd maximum", "a", 0, 90, 5, 10, P({{10, 1}, {20, 9}, {60, 2}, {70, 8}})},
      {"three buckets, the highest first where it is earlier", "a", 0, 90, 6, 10,
       P({{10, 1}, {20, 9}, {50, 7}, {60, 2}, {70, 8}, {80, 4}})},
      {"the points run out before the buckets", "a", 0, 1000, 4, 10, P({{10, 1}, {20, 9}})},
      {"equal values give one point, the first", "flat", 0, 40, 4, 5, P({{0, 4}, {30, 4}})},
      {"both bounds included", "a", 30, 40, 0, 2, P({{30, 3}, {40, 3}})},
      {"nothing in range", "a", 31, 39, 0, 0, {}},
      {"unknown tag", "b", 0, 90, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrendSeries s = trends.Query(c.tag, c.start, c.end, c.max);
    EXPECT_EQ(s.tagId, c.tag);
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.points, c.points);
  }

  // Bounds from outside may span every time there is.
  TrendSeries wide = trends.Query("a", std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max(), 4);
  EXPECT_EQ(wide.count, 10);
  EXPECT_LE(wide.points.size(), 4u);

  TrendSeries s = trends.Query("a", 0, 90, 4);
  EXPECT_EQ(s.min, 1);
  EXPECT_EQ(s.max, 9);
  EXPECT_DOUBLE_EQ(*s.avg, 4.8);
  EXPECT_EQ(base::WriteJson(ToJson(trends.Query("a", 30, 40, 0))),
            R"({"tagId":"a","points":[{"t":30,"v":3},{"t":40,"v":3}],"min":3,"max":3,"avg":3,)"
            R"("count":2})");
  EXPECT_EQ(base::WriteJson(ToJson(trends.Query("a", 31, 39, 0))),
            R"({"tagId":"a","points":[],"min":null,"max":null,"avg":null,"count":0})");
}

TEST(Trends, AtMost200TagsAndRetainFreesTheirPlaces) {
  Trends trends;
  for (int i = 0; i < 201; ++i) trends.Record("t" + std::to_string(i), Ms(1000), i);
  EXPECT_EQ(trends.Query("t200", 0, 2000, 0).count, 0);
  trends.Record("t0", Ms(2000), 1);
  EXPECT_EQ(trends.Query("t0", 0, 2000, 0).count, 2);

  std::unordered_map<std::string, bool> keep;
  for (int i = 0; i < 199; ++i) keep["t" + std::to_string(i)] = true;
  keep["t199"] = false;
  trends.Retain(keep);
  EXPECT_EQ(trends.Query("t199", 0, 2000, 0).count, 0);
  EXPECT_EQ(trends.Query("t5", 0, 2000, 0).count, 1);
  trends.Record("t200", Ms(1000), 1);
  EXPECT_EQ(trends.Query("t200", 0, 2000, 0).count, 1);
}

TEST(Trends, OldPointsAreThinnedToOnePer10sAndDroppedAfterADay) {
  Trends trends;
  // Ten points a second for 2500 s: the newest 20000 stay at full rate (2000 s, less than an
  // hour); of the 5000 before them one per 10 s is kept.
  for (std::int64_t i = 0; i < 25000; ++i) trends.Record("a", Ms(i * 100), static_cast<double>(i));
  TrendSeries s = trends.Query("a", 0, 2'500'000, 0);
  EXPECT_EQ(s.count, 20000 + 50);
  EXPECT_EQ(s.points[0], (TrendPoint{0, 0}));
  EXPECT_EQ(s.points[1], (TrendPoint{10'000, 100}));
  EXPECT_EQ(s.points[49], (TrendPoint{490'000, 4900}));
  EXPECT_EQ(s.points[50], (TrendPoint{500'000, 5000}));

  // An hour after the newest point the full-rate points move to the older list too; a day after
  // it the older list forgets what is older than a day.
  trends.Record("a", Ms(2'500'000 + 3'600'000), -1);
  s = trends.Query("a", 0, 10'000'000, 0);
  EXPECT_EQ(s.count, 250 + 1);
  trends.Record("a", Ms(86'400'000 + 1'000'000), -2);
  s = trends.Query("a", 0, 100'000'000, 0);
  EXPECT_EQ(s.points.front(), (TrendPoint{1'000'000, 10000}));
  EXPECT_EQ(s.points.back(), (TrendPoint{87'400'000, -2}));
}

TEST(Trends, APointEarlierThanTheLastOlderPointIsDroppedWhenItLeaves) {
  Trends trends;
  trends.Record("a", Ms(0), 1);
  trends.Record("a", Ms(20'000), 2);
  trends.Record("a", Ms(5'000), 3);  // out of order
  trends.Record("a", Ms(3'625'000), 4);
  EXPECT_EQ(trends.Query("a", 0, 4'000'000, 0).points, P({{0, 1}, {20'000, 2}, {3'625'000, 4}}));
}

TEST(Trends, TheRecorderTakesUsableNumbersAndBooleansOfTrendedTags) {
  Trends trends;
  tags::Store store;
  base::Remover remove = store.Subscribe(trends.Recorder({"num", "flag", "text", "int"}));
  struct Case {
    const char* tag;
    tags::AnyValue value;
    const char* quality;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"num", 1.5, "GOOD"},
      {"num", 2.5, "UNCERTAIN"},
      {"num", 3.5, "BAD"},
      {"num", std::numeric_limits<double>::quiet_NaN(), "GOOD"},
      {"num", inf, "GOOD"},
      {"flag", true, "GOOD"},
      {"flag", false, "GOOD"},
      {"text", "12", "GOOD"},
      {"int", std::int64_t{7}, "GOOD"},
      {"other", 4.5, "GOOD"},
  };
  std::int64_t ms = 0;
  for (const Case& c : cases) {
    tags::Value v;
    v.tagId = c.tag;
    v.value = c.value;
    v.quality = c.quality;
    v.sourceTimestamp = Ms(ms += 100);
    store.Update(std::move(v));
  }
  remove();
  EXPECT_EQ(trends.Query("num", 0, 10'000, 0).points, P({{100, 1.5}, {200, 2.5}}));
  EXPECT_EQ(trends.Query("flag", 0, 10'000, 0).points, P({{600, 1}, {700, 0}}));
  EXPECT_EQ(trends.Query("text", 0, 10'000, 0).count, 0);
  EXPECT_EQ(trends.Query("int", 0, 10'000, 0).points, P({{900, 7}}));
  EXPECT_EQ(trends.Query("other", 0, 10'000, 0).count, 0);
}

}  // namespace
}  // namespace tarveloquin::engine
