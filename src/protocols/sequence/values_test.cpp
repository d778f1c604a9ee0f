#include "protocols/sequence/values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

using tags::AnyValue;

AnyValue ListOf(const char* json) { return AnyValue::FromJson(base::Json::parse(json)); }

TEST(SequenceNumber, ReadsEveryKindOfValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    AnyValue value;
    std::optional<double> number;
  } cases[] = {
      {true, 1},
      {false, 0},
      {std::int64_t{-7}, -7},
      {std::uint64_t{65535}, 65535},
      {2.5, 2.5},
      {nan, std::nullopt},
      {-inf, std::nullopt},
      {" 12.5 ", 12.5},
      {"+1e3", 1000},
      {"-.5", -0.5},
      {"5.", 5},
      {"1e400", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {"e5", std::nullopt},
      {AnyValue(), std::nullopt},
      {ListOf("[1]"), std::nullopt},
      {ListOf("{\"a\":1}"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FormatAny(c.value));
    EXPECT_EQ(Number(c.value), c.number);
  }
}

TEST(SequenceCompare, DecidesEveryWord) {
  struct Case {
    std::string op;
    AnyValue operand, value;
    bool holds;
  } cases[] = {
      {"eq", 1.0, "1.0", true},
      {"eq", "ON", "on", true},
      {"eq", " on ", "On", true},
      {"eq", true, std::int64_t{1}, true},
      {"eq", 1e12, 1e12 + 1e2, true},  // within 1e-9 of the larger
      {"eq", 0.0, 1e-300, false},      // 0 equals only 0
      {"ne", 0.0, 1e-12, true},
      {"ne", "a", "A", false},
      {"eq", AnyValue(), "<nil>", true},
      {"lt", 1.0, "2", true},
      {"le", 2.0, 2.0, true},
      {"gt", "3", false, true},
      {"ge", 1.0, 2.0, false},
      {"in", 2.0000000001, ListOf("[1,2,3]"), true},
      {"in", "3", ListOf("[1,2,3]"), true},
      {"in", 4.0, ListOf("[1,2,3]"), false},
      {"in", "b", "B", true},  // one value counts as a list of one
      {"notIn", 5.0, std::int64_t{4}, true},
      {"notIn", 2.0, ListOf("[1,2]"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " " + FormatAny(c.operand) + " " + FormatAny(c.value));
    auto got = Compare(c.op, c.operand, c.value);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.holds);
  }
}

TEST(SequenceCompare, SaysWhyItCannotDecide) {
  struct Case {
    std::string op;
    AnyValue operand, value;
    std::string error;
  } cases[] = {
      {"gt", "abc", 1.0, "abc cannot be compared with 1: both must be numbers"},
      {"lt", 1.5, AnyValue(), "1.5 cannot be compared with <nil>: both must be numbers"},
      {"EQ", 1.0, 1.0, "\"EQ\" is not a comparison this runtime knows"},
      {"", 1.0, 1.0, "\"\" is not a comparison this runtime knows"},
  };
  for (const Case& c : cases) {
    auto got = Compare(c.op, c.operand, c.value);
    ASSERT_FALSE(got) << c.op;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

TEST(SequenceScale, MapsClampsAndRounds) {
  struct Case {
    bool clamp, round;
    double inMin, inMax, outMin, outMax, x;
    double y;
  } cases[] = {
      {false, false, 4, 20, 0, 100, 12, 50},
      {false, false, 4, 20, 0, 100, 25, 131.25},
      {true, false, 4, 20, 0, 100, 25, 100},
      {true, false, 4, 20, 100, 0, 25, 0},  // a reversed output range clamps too
      {true, false, 4, 20, 100, 0, 0, 100},
      {false, true, 0, 10, 0, 5, 5, 3},    // 2.5 rounds away from zero
      {false, true, 0, 10, 0, -5, 5, -3},  // -2.5 too
      {false, true, 0, 10, 0, 5, 4.8, 2},  // 2.4
  };
  for (const Case& c : cases) {
    auto y = Scale(c.clamp, c.round, c.inMin, c.inMax, c.outMin, c.outMax, c.x);
    ASSERT_TRUE(y) << y.error().Message();
    EXPECT_DOUBLE_EQ(*y, c.y) << c.x;
  }
  auto empty = Scale(false, false, 4, 4, 0, 100, 12);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the scaling's input range is empty (4 to 4)");
  auto huge = Scale(false, false, 0, 1e-300, 0, 1e300, 1e10);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "scaling 1e+10 gives no number");
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
