#include "tags/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json.hpp"

namespace tarveloquin::tags {
namespace {

using base::Json;

TEST(AsNumber, EveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<AnyValue, std::optional<double>> cases[] = {
      {AnyValue(2.5), 2.5},
      {AnyValue(-inf), -inf},
      {AnyValue(std::int64_t{-7}), -7.0},
      {AnyValue(std::uint64_t{18446744073709551615u}), 18446744073709551616.0},
      {AnyValue(true), 1.0},
      {AnyValue(false), 0.0},
      {AnyValue(" 42 "), 42.0},
      {AnyValue("\t1e3"), 1000.0},
      {AnyValue("-1.5E-2"), -0.015},
      {AnyValue("+.5"), 0.5},
      {AnyValue("5."), 5.0},
      {AnyValue("12abc"), 12.0},
      {AnyValue("1e"), 1.0},
      {AnyValue("1e+x"), 1.0},
      {AnyValue("0x1p4"), 16.0},
      {AnyValue("-0X1.8P1"), -3.0},
      {AnyValue("Inf"), inf},
      {AnyValue("-infinity"), -inf},
      {AnyValue("1e-400"), 0.0},
      {AnyValue("0x10"), std::nullopt},
      {AnyValue("0x"), std::nullopt},
      {AnyValue("abc"), std::nullopt},
      {AnyValue(""), std::nullopt},
      {AnyValue("."), std::nullopt},
      {AnyValue("-"), std::nullopt},
      {AnyValue("1e400"), std::nullopt},
      {AnyValue(nullptr), std::nullopt},
      {AnyValue::FromJson(Json::array({1})), std::nullopt},
      {AnyValue::FromJson(Json::object()), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(FormatValue(value));
    EXPECT_EQ(AsNumber(value), want);
  }
  EXPECT_TRUE(std::isnan(*AsNumber(AnyValue("NaN"))));
  EXPECT_TRUE(std::isnan(*AsNumber(AnyValue(std::numeric_limits<double>::quiet_NaN()))));
  EXPECT_TRUE(std::signbit(*AsNumber(AnyValue("-0"))));
}

TEST(AsBool, EveryKind) {
  const std::pair<AnyValue, std::optional<bool>> cases[] = {
      {AnyValue(true), true},
      {AnyValue(false), false},
      {AnyValue(0.0), false},
      {AnyValue(-0.5), true},
      {AnyValue(std::int64_t{0}), false},
      {AnyValue(std::int64_t{-3}), true},
      {AnyValue(std::uint64_t{1}), true},
      {AnyValue("ON"), true},
      {AnyValue(" true\n"), true},
      {AnyValue("1"), true},
      {AnyValue("Off"), false},
      {AnyValue("FALSE"), false},
      {AnyValue("0"), false},
      {AnyValue("yes"), std::nullopt},
      {AnyValue("2"), std::nullopt},
      {AnyValue(""), std::nullopt},
      {AnyValue(nullptr), std::nullopt},
      {AnyValue::FromJson(Json::array({true})), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(FormatValue(value));
    EXPECT_EQ(AsBool(value), want);
  }
}

}  // namespace
}  // namespace tarveloquin::tags
