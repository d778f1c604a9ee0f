#include "transform/units.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarveloquin::transform {
namespace {

TEST(Convert, KnownValuesAndRefusals) {
  struct Case {
    std::string from, to;
    double value;
    double want;        // when error is empty
    std::string error;  // the whole message
  };
  const std::vector<Case> cases = {
      {"degC", "degF", 0, 32},
      {"degC", "degF", 100, 212},
      {"°F", "c", 212, 100},
      {"°C", "K", 0, 273.15},
      {"k", "f", 0, -459.67},
      {"bar", "psi", 1, 14.503773773375086},
      {" KW ", "w", 1.5, 1500},
      {"MW", "kw", 1, 1000},  // lower case: megawatt, not milliwatt
      {"mA", "A", 1, 0.001},
      {"MPa", "bar", 1, 10},
      {"hp", "W", 1, 745.699872},
      {"kWh", "kJ", 1, 3600},
      {"ft", "in", 1, 12},
      {"gal", "l", 1, 3.785411784},
      {"m3", "ml", 1, 1e6},
      {"l/s", "m3/h", 1, 3.6},
      {"gpm", "l/min", 1, 3.785411784},
      {"lb", "g", 1, 453.59237},
      {"h", "min", 1, 60},
      {"rpm", "hz", 60, 1},
      {"\u2003mbar\t", "PA", 2, 200},  // trimmed of any Unicode blank
      {"kw", "bar", 1, 0, "cannot convert kw (power) to bar (pressure)"},
      {" KW ", "Bar", 1, 0, "cannot convert  KW  (power) to Bar (pressure)"},
      {"kw", "furlong", 1, 0, "unknown unit \"furlong\""},
      {"Furlong ", "kw", 1, 0, "unknown unit \"Furlong \""},
      {"", "kw", 1, 0, "unknown unit \"\""},
      {"deg C", "f", 1, 0, "unknown unit \"deg C\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    auto got = Convert(c.from, c.to, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_NEAR(*got, c.want, std::abs(c.want) * 1e-12 + 1e-12);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // The exact figure the table gives for the boiling point.
  EXPECT_EQ(*Convert("degC", "degF", 100), 211.99999999999997);
}

TEST(Convert, EveryPairWithinADimensionRoundTrips) {
  for (const auto& [dim, names] : Units()) {
    for (const std::string& a : names) {
      for (const std::string& b : names) {
        auto there = Convert(a, b, 37.5);
        ASSERT_TRUE(there) << there.error().Message();
        auto back = Convert(b, a, *there);
        ASSERT_TRUE(back);
        EXPECT_NEAR(*back, 37.5, 1e-9) << a << " -> " << b;
      }
    }
  }
}

TEST(Units, ListsNamesByDimension) {
  auto units = Units();
  std::vector<std::string> dims;
  std::size_t count = 0;
  for (const auto& [dim, names] : units) {
    dims.push_back(dim);
    count += names.size();
  }
  EXPECT_EQ(dims, (std::vector<std::string>{"current", "energy", "flow", "frequency", "length",
                                            "mass", "power", "pressure", "temperature", "time",
                                            "voltage", "volume"}));
  EXPECT_EQ(count, 53u - 4u);  // the whole table but °c, °f, c and f
  auto temperature = units["temperature"];
  std::sort(temperature.begin(), temperature.end());
  EXPECT_EQ(temperature, (std::vector<std::string>{"degc", "degf", "k"}));
}

}  // namespace
}  // namespace tarveloquin::transform
