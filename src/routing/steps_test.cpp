#include "routing/steps.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>

namespace tarveloquin::routing {
namespace {

TEST(ParseNumberTest, Forms) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<Case> cases = {
      {"1", 1},
      {" -2.5 ", -2.5},
      {"+3e2", 300},
      {".5", 0.5},
      {"1.0", 1},
      {"0x1p-2", 0.25},
      {"-0X1.8P1", -3},
      {"Inf", inf},
      {"-infinity", -inf},
      {"0x10", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"nan(1)", std::nullopt},
      {"0x.8p1", 1},
      {"0x-1p0", std::nullopt},  // the sign goes before the prefix
      {"-0x-1p0", std::nullopt},
      {"0xnan(p)", std::nullopt},
      {"0xinfp", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseNumber(c.text), c.want) << c.text;
  }
  auto nan = ParseNumber("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ConditionHitTest, Rules) {
  struct Case {
    std::string op;
    std::string operand;
    std::string operand2;
    std::optional<tags::AnyValue> subject;
    bool want;
  };
  const tags::AnyValue nan = std::nan("");
  std::vector<Case> cases = {
      {"eq", "ON", "", tags::AnyValue("on"), true},  // texts ignore case
      {"eq", " on ", "", tags::AnyValue("ON"), true},
      {"eq", "1.0", "", tags::AnyValue(1.0), true},  // numbers compared
      {"eq", "1.0", "", tags::AnyValue("1"), true},
      {"eq", "1.0", "", tags::AnyValue(true), true},
      {"eq", "x", "", std::nullopt, false},
      {"neq", "5", "", tags::AnyValue(std::int64_t{5}), false},
      {"neq", "a", "", tags::AnyValue("b"), true},
      {"gt", "10", "", tags::AnyValue(11.0), true},
      {"gt", "10", "", tags::AnyValue(10.0), false},
      {"gte", "10", "", tags::AnyValue(10.0), true},
      {"lt", "0", "", tags::AnyValue(-5.0), true},
      {"lte", "0", "", tags::AnyValue("abc"), false},  // not a number: never
      {"between", "1", "3", tags::AnyValue(3.0), true},
      {"between", "1", "3", tags::AnyValue(3.5), false},
      {"between", "1", "x", tags::AnyValue(2.0), false},
      {"contains", "RUN", "", tags::AnyValue("running"), true},
      {"contains", "", "", tags::AnyValue("x"), true},
      {"contains", "", "", std::nullopt, false},
      {"true", "", "", tags::AnyValue("1"), true},
      {"true", "", "", tags::AnyValue(2.0), true},
      {"true", "", "", tags::AnyValue(true), true},
      {"true", "", "", nan, true},
      {"true", "", "", tags::AnyValue("TRUE"), true},
      {"true", "", "", tags::AnyValue("yes"), false},
      {"true", "", "", tags::AnyValue(false), false},
      {"false", "", "", tags::AnyValue(0.0), true},
      {"false", "", "", tags::AnyValue("False"), true},
      {"false", "", "", tags::AnyValue(false), true},
      {"false", "", "", tags::AnyValue(true), false},
      {"false", "", "", std::nullopt, false},
      {"null", "", "", std::nullopt, true},
      {"null", "", "", tags::AnyValue(), true},  // a null reading is no subject
      {"contains", "", "", tags::AnyValue(), false},
      {"like", "x", "", tags::AnyValue("x"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConditionHit(c.op, c.operand, c.operand2, nullptr, c.subject), c.want)
        << c.op << " " << c.operand << " on "
        << (c.subject ? tags::FormatValue(*c.subject) : "no subject");
  }

  RE2 re("^Pump [0-9]+");
  EXPECT_TRUE(ConditionHit("regex", "", "", &re, tags::AnyValue("Pump 12 running")));
  EXPECT_FALSE(ConditionHit("regex", "", "", &re, tags::AnyValue("Fan 1")));
  EXPECT_FALSE(ConditionHit("regex", "", "", nullptr, tags::AnyValue("Pump 1")));
  EXPECT_FALSE(ConditionHit("regex", "", "", &re, std::nullopt));
}

TEST(CastValueTest, Kinds) {
  struct Case {
    tags::AnyValue in;
    std::string to;
    std::optional<tags::AnyValue> want;
  };
  std::vector<Case> cases = {
      {-3.7, "uint64", tags::AnyValue(0.0)},
      {-3.7, "int64", tags::AnyValue(-3.0)},
      {-0.5, "int64", tags::AnyValue(0.0)},
      {"12.9", "int64", tags::AnyValue(12.0)},
      {true, "int64", tags::AnyValue(1.0)},
      {1e19, "int64", std::nullopt},  // out of range: never wrapped
      {1e19, "uint64", tags::AnyValue(1e19)},
      {1e20, "uint64", std::nullopt},
      {std::nan(""), "int64", std::nullopt},
      {std::numeric_limits<double>::infinity(), "uint64", std::nullopt},
      {"abc", "int64", std::nullopt},
      {" On ", "bool", tags::AnyValue(true)},
      {"yes", "bool", tags::AnyValue(false)},
      {0.0, "bool", tags::AnyValue(false)},
      {std::nan(""), "bool", tags::AnyValue(true)},
      {std::int64_t{2}, "bool", tags::AnyValue(true)},
      {tags::AnyValue(), "bool", std::nullopt},
      {1e21, "string", tags::AnyValue("1000000000000000000000")},
      {false, "bytes", tags::AnyValue("false")},
      {"2.5", "float64", tags::AnyValue(2.5)},
      {"x", "float64", std::nullopt},
      {1.0, "decimal", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = CastValue(c.in, c.to);
    EXPECT_EQ(got, c.want) << tags::FormatValue(c.in) << " to " << c.to;
  }
}

}  // namespace
}  // namespace tarveloquin::routing
