#include "tags/convert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarveloquin::tags {
namespace {

using base::Json;

TEST(AsNumber, EveryKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<Json, std::optional<double>> cases[] = {
      {Json(2.5), 2.5},
      {Json(-inf), -inf},
      {Json(std::int64_t{-7}), -7.0},
      {Json(std::uint64_t{18446744073709551615u}), 18446744073709551616.0},
      {Json(true), 1.0},
      {Json(false), 0.0},
      {Json(" 42 "), 42.0},
      {Json("\t1e3"), 1000.0},
      {Json("-1.5E-2"), -0.015},
      {Json("+.5"), 0.5},
      {Json("5."), 5.0},
      {Json("12abc"), 12.0},
      {Json("1e"), 1.0},
      {Json("1e+x"), 1.0},
      {Json("0x1p4"), 16.0},
      {Json("-0X1.8P1"), -3.0},
      {Json("Inf"), inf},
      {Json("-infinity"), -inf},
      {Json("1e-400"), 0.0},
      {Json("0x10"), std::nullopt},
      {Json("0x"), std::nullopt},
      {Json("abc"), std::nullopt},
      {Json(""), std::nullopt},
      {Json("."), std::nullopt},
      {Json("-"), std::nullopt},
      {Json("1e400"), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({1}), std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(AsNumber(value), want);
  }
  EXPECT_TRUE(std::isnan(*AsNumber(Json("NaN"))));
  EXPECT_TRUE(std::isnan(*AsNumber(Json(std::numeric_limits<double>::quiet_NaN()))));
  EXPECT_TRUE(std::signbit(*AsNumber(Json("-0"))));
}

TEST(AsBool, EveryKind) {
  const std::pair<Json, std::optional<bool>> cases[] = {
      {Json(true), true},
      {Json(false), false},
      {Json(0.0), false},
      {Json(-0.5), true},
      {Json(std::int64_t{0}), false},
      {Json(std::int64_t{-3}), true},
      {Json(std::uint64_t{1}), true},
      {Json("ON"), true},
      {Json(" true\n"), true},
      {Json("1"), true},
      {Json("Off"), false},
      {Json("FALSE"), false},
      {Json("0"), false},
      {Json("yes"), std::nullopt},
      {Json("2"), std::nullopt},
      {Json(""), std::nullopt},
      {Json(nullptr), std::nullopt},
      {Json::array({true}), std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(AsBool(value), want);
  }
}

}  // namespace
}  // namespace tarveloquin::tags
