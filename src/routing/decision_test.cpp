#include "routing/decision.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "base/json.hpp"

namespace tarveloquin::routing {
namespace {

using std::chrono::milliseconds;

project::Deadband Band(std::string type, double value) { return {std::move(type), value}; }

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(ChangedTest, Table) {
  struct Case {
    tags::AnyValue last, next;
    project::Deadband db;
    bool want;
  };
  const Case cases[] = {
      {5.0, 5.0, Band("none", 0), false},
      {5.0, 6.0, Band("none", 0), true},
      {10.0, 10.3, Band("absolute", 0.5), false},
      {10.0, 10.6, Band("absolute", 0.5), true},
      {10.0, 10.5, Band("absolute", 0.5), true},
      {10.0, 10.0, Band("absolute", 0), false},
      {10.0, 10.0001, Band("absolute", 0), true},
      {0.0, 0.001, Band("percent", 10), true},
      {0.0, 0.0, Band("percent", 10), false},
      {50.0, 54.0, Band("percent", 10), false},
      {50.0, 55.0, Band("percent", 10), true},
      {-50.0, -45.0, Band("percent", 10), true},
      {std::int64_t{5}, 5.0, Band("none", 0), false},  // number kinds compare as numbers
      {std::int64_t{5}, 5.4, Band("absolute", 1), false},
      // 64-bit integers beyond a double's precision still differ by one.
      {std::int64_t{9007199254740992}, std::int64_t{9007199254740993}, Band("none", 0), true},
      {std::uint64_t{18446744073709551614u}, std::uint64_t{18446744073709551615u},
       Band("absolute", 0), true},
      {true, true, Band("absolute", 5), false},
      {true, false, Band("none", 0), true},
      {"on", "on", Band("none", 0), false},
      {"on", "off", Band("none", 0), true},
      {"1", 1.0, Band("none", 0), true},  // kinds differ
      {tags::AnyValue(), 1.0, Band("none", 0), true},
      // A NaN (a float register that holds no number) and a number differ under any deadband,
      // or a route that published a NaN would hold back every later value.
      {kNan, 10.0, Band("absolute", 0.5), true},
      {kNan, 10.0, Band("percent", 10), true},
      {10.0, kNan, Band("absolute", 0.5), true},
      {10.0, kNan, Band("percent", 10), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Changed(c.last, c.next, c.db), c.want)
        << tags::ToJson(c.last) << " -> " << tags::ToJson(c.next) << " " << c.db.type << " "
        << c.db.value;
  }
}

TEST(ChangedTest, ListsAndObjectsCompareTheirCanonicalText) {
  auto obj = [](const char* text) { return tags::AnyValue::FromJson(*base::ParseJson(text)); };
  const project::Deadband none = Band("none", 0);
  EXPECT_FALSE(Changed(obj(R"({"a":1,"b":[1,2]})"), obj(R"({"b":[1,2],"a":1})"), none));
  EXPECT_TRUE(Changed(obj(R"({"a":1})"), obj(R"({"a":2})"), none));
  EXPECT_TRUE(Changed(obj("[1,2]"), obj("[2,1]"), none));
  EXPECT_FALSE(Changed(obj("[1,2]"), obj("[1,2]"), Band("absolute", 100)));
  EXPECT_TRUE(Changed(obj("[1]"), obj(R"({"0":1})"), none));
}

// Runs values through one tag state and gives each decision.
class DecideTest : public ::testing::Test {
 protected:
  Decision Feed(tags::AnyValue v, std::string quality = "GOOD", int atMs = 0) {
    tags::Value value;
    value.value = std::move(v);
    value.quality = quality;
    base::Time now = start_.Add(milliseconds(atMs));
    Decision d = Decide(route_, state_, value, now);
    Remember(state_, value, d == Decision::kPublish, now);
    return d;
  }

  project::Route route_ = [] {
    project::Route r;
    r.publishMode = "on-change";
    r.deadband = Band("none", 0);
    r.heartbeatMs = 60000;
    r.periodMs = 10000;
    return r;
  }();
  TagPublishState state_;
  base::Time start_ = base::Time::FromUnix(1'767'225'600);
};

TEST_F(DecideTest, OnChangeSuppressesRepeats) {
  EXPECT_EQ(Feed(5.0), Decision::kPublish);
  EXPECT_EQ(Feed(5.0), Decision::kSuppress);
  EXPECT_EQ(Feed(6.0), Decision::kPublish);
}

TEST_F(DecideTest, DeadbandComparesWithTheLastPublishedValue) {
  route_.deadband = Band("absolute", 0.5);
  EXPECT_EQ(Feed(10.0), Decision::kPublish);
  EXPECT_EQ(Feed(10.3), Decision::kSuppress);
  EXPECT_EQ(Feed(10.6), Decision::kPublish);
}

TEST_F(DecideTest, HeartbeatOnlyInItsMode) {
  route_.publishMode = "on-change-heartbeat";
  route_.heartbeatMs = 1000;
  EXPECT_EQ(Feed(1.0, "GOOD", 0), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "GOOD", 999), Decision::kSuppress);
  EXPECT_EQ(Feed(1.0, "GOOD", 1000), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "GOOD", 1500), Decision::kSuppress);  // measured from the last publish
  // Within the second, to the nanosecond: a publish at 2.25 s is not a publish at 2 s.
  EXPECT_EQ(Feed(1.0, "GOOD", 2250), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "GOOD", 3249), Decision::kSuppress);
  EXPECT_EQ(Feed(1.0, "GOOD", 3250), Decision::kPublish);
  route_.publishMode = "on-change";
  EXPECT_EQ(Feed(1.0, "GOOD", 5000), Decision::kSuppress);
}

TEST_F(DecideTest, BadQualityReportedOnceAfterAUsableValue) {
  route_.reportBadQuality = true;
  EXPECT_EQ(Feed(1.0), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "TIMEOUT"), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "DISCONNECTED"), Decision::kSkip);  // bad to bad
  EXPECT_EQ(Feed(1.0, "TIMEOUT"), Decision::kSkip);
  EXPECT_EQ(Feed(1.0), Decision::kPublish);  // back to usable: always published
  EXPECT_EQ(Feed(2.0, "UNCERTAIN"), Decision::kPublish);

  // Without reporting, unusable values are skipped, and the first before anything too.
  route_.reportBadQuality = false;
  state_ = {};
  EXPECT_EQ(Feed(1.0, "BAD"), Decision::kSkip);
  EXPECT_EQ(Feed(1.0), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "BAD"), Decision::kSkip);
}

TEST_F(DecideTest, FirstValueBadIsReportedWhenReporting) {
  route_.reportBadQuality = true;
  EXPECT_EQ(Feed(tags::AnyValue(), "CONFIG_ERROR"), Decision::kPublish);
  EXPECT_EQ(Feed(tags::AnyValue(), "CONFIG_ERROR"), Decision::kSkip);
}

TEST_F(DecideTest, PeriodicHoldsValuesAndReportsQualityChangesAfterAPublish) {
  route_.publishMode = "periodic";
  route_.reportBadQuality = true;
  EXPECT_EQ(Feed(1.0), Decision::kHold);
  EXPECT_EQ(Feed(1.0, "TIMEOUT"), Decision::kHold);  // nothing published yet
  state_.published = true;                           // the periodic publisher sent something
  EXPECT_EQ(Feed(1.0, "DISCONNECTED"), Decision::kPublish);
  EXPECT_EQ(Feed(1.0, "DISCONNECTED"), Decision::kHold);
  route_.reportBadQuality = false;
  EXPECT_EQ(Feed(1.0, "BAD"), Decision::kHold);
}

}  // namespace
}  // namespace tarveloquin::routing
