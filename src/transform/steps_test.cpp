#include "transform/steps.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarveloquin::transform {
namespace {

using project::Tag;
using project::Transform;

Tag TagWith(double scale, double offset, std::vector<Transform> steps = {}) {
  Tag tag;
  tag.scale = scale;
  tag.offset = offset;
  tag.transforms = project::List<Transform>(std::move(steps));
  return tag;
}

Transform Map(std::map<std::string, std::string> mapping, std::string fallback = "") {
  return {.type = "map", .mapping = std::move(mapping), .defaultValue = std::move(fallback)};
}
Transform Clamp(std::optional<double> min, std::optional<double> max) {
  return {.type = "clamp", .min = min, .max = max};
}
Transform Round(std::int64_t decimals) { return {.type = "round", .decimals = decimals}; }
Transform Invert() { return {.type = "invert"}; }
Transform ConvertStep(std::string from, std::string to) {
  return {.type = "convert", .from = std::move(from), .to = std::move(to)};
}

const std::map<std::string, std::string> kOnOff = {{"0", "Off"}, {"1", "On"}};

struct ApplyCase {
  std::string name;
  Value in;
  Tag tag;
  Value want;  // when error is empty
  bool clamped = false;
  std::string error;
};

TEST(Apply, ScalingAndSteps) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ApplyCase> cases = {
      {"scale 0 counts as 1", 100.0, TagWith(0, 5), 105.0},
      {"scale 0.1", 100.0, TagWith(0.1, 0), 10.0},
      {"boolean not scaled", true, TagWith(10, 5), true},
      {"text not scaled", std::string("12"), TagWith(10, 5), std::string("12")},
      {"none passes", Value{}, TagWith(10, 5), Value{}},
      {"scale before steps", 50.0, TagWith(2, 1, {Clamp(0, 100)}), 100.0, true},
      {"clamp above", 120.0, TagWith(1, 0, {Clamp(0, 100)}), 100.0, true},
      {"clamp below", -3.0, TagWith(1, 0, {Clamp(0, 100)}), 0.0, true},
      {"clamp inside", 50.0, TagWith(1, 0, {Clamp(0, 100)}), 50.0, false},
      {"clamp at the bound", 100.0, TagWith(1, 0, {Clamp(0, 100)}), 100.0, false},
      {"clamp max only", -5.0, TagWith(1, 0, {Clamp(std::nullopt, 100)}), -5.0, false},
      {"clamp min only", -5.0, TagWith(1, 0, {Clamp(0, std::nullopt)}), 0.0, true},
      {"clamp mark kept by later steps", 120.0, TagWith(1, 0, {Clamp(0, 100), Round(0)}), 100.0,
       true},
      {"clamp of a text",
       std::string("5"),
       TagWith(1, 0, {Clamp(0, 1)}),
       {},
       false,
       "transform 1 (clamp): needs a numeric value"},
      {"clamp lets NaN through to the final check",
       kNaN,
       TagWith(1, 0, {Clamp(0, 1)}),
       {},
       false,
       "result is not a finite number"},
      {"round 2", 3.14159, TagWith(1, 0, {Round(2)}), 3.14},
      {"round 2 negative", -2.5551, TagWith(1, 0, {Round(2)}), -2.56},
      {"round 20 holds to 12", 0.1234567890123456, TagWith(1, 0, {Round(20)}), 0.123456789012},
      {"round -1 holds to 0", 2.5, TagWith(1, 0, {Round(-1)}), 3.0},
      {"round half away", -0.5, TagWith(1, 0, {Round(0)}), -1.0},
      {"round leaves a large whole number", 1e300, TagWith(1, 0, {Round(2)}), 1e300},
      {"round of a number too large to scale", 1e300, TagWith(1, 0, {Round(12)}), 1e300},
      {"round of a boolean",
       true,
       TagWith(1, 0, {Round(0)}),
       {},
       false,
       "transform 1 (round): needs a numeric value"},
      {"map float 1", 1.0, TagWith(1, 0, {Map(kOnOff)}), std::string("On")},
      {"map float 2, no default", 2.0, TagWith(1, 0, {Map(kOnOff)}), std::string("2")},
      {"map float 2, default", 2.0, TagWith(1, 0, {Map(kOnOff, "Unknown")}),
       std::string("Unknown")},
      {"map key without exponent", 1e-7, TagWith(1, 0, {Map({{"0.0000001", "tiny"}})}),
       std::string("tiny")},
      {"map scaled key", 5.0, TagWith(0.5, 0, {Map({{"2.5", "half"}})}), std::string("half")},
      {"map negative zero as key 0", -0.4, TagWith(1, 0, {Round(0), Map(kOnOff)}),
       std::string("Off")},
      {"map true through 1", true, TagWith(1, 0, {Map(kOnOff)}), std::string("On")},
      {"map false through 0", false, TagWith(1, 0, {Map(kOnOff)}), std::string("Off")},
      {"map true by its word first", true, TagWith(1, 0, {Map({{"true", "yes"}, {"1", "one"}})}),
       std::string("yes")},
      {"map false, no key", false, TagWith(1, 0, {Map({{"true", "yes"}})}), std::string("0")},
      {"map text", std::string("A"), TagWith(1, 0, {Map({{"A", "Auto"}})}), std::string("Auto")},
      {"map none, empty key", Value{}, TagWith(1, 0, {Map({{"", "nothing"}})}),
       std::string("nothing")},
      {"numeric step after map",
       1.0,
       TagWith(1, 0, {Map(kOnOff), Round(0)}),
       {},
       false,
       "transform 2 (round): needs a numeric value"},
      {"invert", true, TagWith(1, 0, {Invert()}), false},
      {"invert after map",
       1.0,
       TagWith(1, 0, {Map(kOnOff), Invert()}),
       {},
       false,
       "transform 2 (invert): needs a Boolean value"},
      {"convert degC to degF", 100.0, TagWith(1, 0, {ConvertStep("degC", "degF")}),
       211.99999999999997},
      {"convert bar to psi", 1.0, TagWith(1, 0, {ConvertStep("bar", "psi")}), 14.503773773375086},
      {"convert with blanks", 1.5, TagWith(1, 0, {ConvertStep(" KW ", "w")}), 1500.0},
      {"convert across dimensions",
       1.0,
       TagWith(1, 0, {ConvertStep("kw", "bar")}),
       {},
       false,
       "transform 1 (convert): cannot convert kw (power) to bar (pressure)"},
      {"convert unknown unit",
       1.0,
       TagWith(1, 0, {ConvertStep("kw", "parsec")}),
       {},
       false,
       "transform 1 (convert): unknown unit \"parsec\""},
      {"convert of NaN",
       kNaN,
       TagWith(1, 0, {ConvertStep("c", "f")}),
       {},
       false,
       "result is not a finite number"},
      {"unknown type",
       1.0,
       TagWith(1, 0, {{.type = "Scale"}}),
       {},
       false,
       "transform 1 (Scale): unknown transform type \"Scale\""},
      {"infinite after scaling", 1e308, TagWith(10, 0), {}, false, "result is not a finite number"},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Apply(c.in, c.tag);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->value, c.want);
      EXPECT_EQ(got->clamped, c.clamped);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

struct ReverseCase {
  std::string name;
  Value in;
  Tag tag;
  Value want;
  std::string error;
};

TEST(Reverse, StepsBackwardsThenScaling) {
  const Tag onOff = TagWith(2, 1, {Map(kOnOff, "Unknown")});
  const std::vector<ReverseCase> cases = {
      {"scaling only", 11.0, TagWith(2, 1), 5.0},
      {"scale 0 counts as 1", 11.0, TagWith(0, 1), 10.0},
      {"round passes", 11.0, TagWith(2, 1, {Round(0)}), 5.0},
      {"clamp passes, even outside", 500.0, TagWith(1, 0, {Clamp(0, 100)}), 500.0},
      {"boolean not scaled", true, TagWith(2, 1), true},
      {"text not scaled", std::string("x"), TagWith(2, 1), std::string("x")},
      {"map text to key, then scaling", std::string("On"), onOff, 0.0},
      {"map text that is a key", std::string("1"), onOff, 0.0},
      {"map number that is a key", 1.0, onOff, 0.0},
      {"map default plays no part",
       std::string("Unknown"),
       onOff,
       {},
       "transform 1 (map): \"Unknown\" is not one of the mapped values"},
      {"map unknown text",
       std::string("Maybe"),
       onOff,
       {},
       "transform 1 (map): \"Maybe\" is not one of the mapped values"},
      {"map ambiguous",
       std::string("On"),
       TagWith(1, 0, {Map({{"1", "On"}, {"2", "On"}, {"3", "Off"}})}),
       {},
       "transform 1 (map): \"On\" maps back to 2 raw values (1, 2); the map is ambiguous"},
      {"map key true", std::string("yes"), TagWith(1, 0, {Map({{"true", "yes"}})}), true},
      {"map key false", std::string("no"), TagWith(1, 0, {Map({{"false", "no"}})}), false},
      {"map key True stays text", std::string("yes"), TagWith(1, 0, {Map({{"True", "yes"}})}),
       std::string("True")},
      {"map key text", std::string("Auto"), TagWith(1, 0, {Map({{"A", "Auto"}})}),
       std::string("A")},
      {"map key not a whole number", std::string("x"), TagWith(1, 0, {Map({{"1x", "x"}})}),
       std::string("1x")},
      {"map key hexadecimal stays text", std::string("x"), TagWith(1, 0, {Map({{"0x10", "x"}})}),
       std::string("0x10")},
      {"map number printed with exponent", 1e6,
       TagWith(1, 0, {Map({{"7", "1e+06"}, {"8", "1000000"}})}), 7.0},
      {"map boolean printed as a word", true, TagWith(1, 0, {Map({{"1", "true"}})}), 1.0},
      {"map key with sign", std::string("minus"), TagWith(0.5, 0, {Map({{"-2.5", "minus"}})}),
       -5.0},
      {"invert", false, TagWith(1, 0, {Invert()}), true},
      {"invert of a number",
       1.0,
       TagWith(1, 0, {Invert()}),
       {},
       "transform 1 (invert): needs a Boolean value"},
      {"convert back", 212.0, TagWith(1, 0, {ConvertStep("degC", "degF")}), 100.0},
      {"convert of a text",
       std::string("1"),
       TagWith(1, 0, {ConvertStep("c", "f")}),
       {},
       "transform 1 (convert): needs a numeric value"},
      {"failing step named by position",
       std::string("x"),
       TagWith(1, 0, {Round(0), ConvertStep("c", "f"), Clamp(0, 1)}),
       {},
       "transform 2 (convert): needs a numeric value"},
      {"steps from last to first", std::string("On"),
       TagWith(1, 0, {ConvertStep("c", "f"), Map({{"32", "On"}})}), 0.0},
      {"unknown type",
       1.0,
       TagWith(1, 0, {{.type = "scale"}}),
       {},
       "transform 1 (scale): unknown transform type \"scale\""},
      {"raw value not finite", 1.0, TagWith(1e-320, 0), {}, "the raw value is not a finite number"},
  };
  for (const ReverseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Reverse(c.in, c.tag);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      if (std::holds_alternative<double>(c.want) && std::holds_alternative<double>(*got)) {
        EXPECT_NEAR(std::get<double>(*got), std::get<double>(c.want), 1e-9);
      } else {
        EXPECT_EQ(*got, c.want);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

// Writing the value a read showed gives back the raw value that was read.
TEST(Reverse, UndoesApply) {
  const std::vector<std::pair<Value, Tag>> cases = {
      {7.0, TagWith(0.25, -3, {ConvertStep("bar", "kpa"), Round(6)})},
      {1.0, TagWith(1, 0, {Map(kOnOff)})},
      {true, TagWith(1, 0, {Invert(), Map({{"true", "open"}, {"false", "shut"}})})},
      {std::string("B"), TagWith(1, 0, {Map({{"A", "Auto"}, {"B", "Manual"}})})},
  };
  for (const auto& [raw, tag] : cases) {
    auto shown = Apply(raw, tag);
    ASSERT_TRUE(shown) << shown.error().Message();
    auto back = Reverse(shown->value, tag);
    ASSERT_TRUE(back) << back.error().Message();
    if (std::holds_alternative<double>(raw)) {
      EXPECT_NEAR(std::get<double>(*back), std::get<double>(raw), 1e-9);
    } else {
      EXPECT_EQ(*back, raw);
    }
  }
}

TEST(ValidateStep, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    Transform step;
    std::string error;  // empty when accepted
  };
  const std::vector<Case> cases = {
      {"map", Map(kOnOff), ""},
      {"map empty", Map({}), "mapping is empty"},
      {"clamp min only", Clamp(0, std::nullopt), ""},
      {"clamp equal bounds", Clamp(10, 10), ""},
      {"clamp min above max", Clamp(11, 10), "clamp minimum is above the maximum"},
      {"clamp without bounds", Clamp(std::nullopt, std::nullopt),
       "clamp needs a minimum or a maximum"},
      {"round any decimals", Round(-40), ""},
      {"invert", Invert(), ""},
      {"convert", ConvertStep("degC", "K"), ""},
      {"convert across dimensions", ConvertStep("kw", "bar"),
       "cannot convert kw (power) to bar (pressure)"},
      {"convert unknown", ConvertStep("kw", "stone"), "unknown unit \"stone\""},
      {"unknown type", {.type = "Round"}, "unknown transform type \"Round\""},
      {"empty type", {.type = ""}, "unknown transform type \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateStep(c.step);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::transform
