#include "protocols/sequence/script_env.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::sequence {
namespace {

TEST(ScriptEnv, KeysAliasesAndOutputsAndKeepsTheLastWriteEntry) {
  project::Script script{.code = "return 1",
                         .tags = {{" Speed ", "t1"}, {"LEVEL", "t2"}},
                         .writes = {{.tagId = "t1", .max = 10}, {.tagId = "t1", .min = 2}},
                         .outputs = {{.name = " Flow-Total", .type = "number"}}};
  auto env = NewScriptEnv(std::make_shared<const DeviceOf>(), script);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ((*env)->tags,
            (std::map<std::string, std::string, std::less<>>{{"level", "t2"}, {"speed", "t1"}}));
  ASSERT_EQ((*env)->writes.size(), 1u);
  EXPECT_EQ((*env)->writes.at("t1").min, 2);
  EXPECT_FALSE((*env)->writes.at("t1").max);
  ASSERT_TRUE((*env)->outputs.contains("flow-total"));
  EXPECT_EQ((*env)->outputs.at("flow-total").name, " Flow-Total");
  EXPECT_NE((*env)->prog, nullptr);

  script.code = "  \n\t ";
  auto empty = NewScriptEnv(nullptr, script);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the script is empty");
}

TEST(ScriptTargets, NamesEachWrittenDeviceOnceSorted) {
  const DeviceOf deviceOf = {{"a1", "pump"}, {"a2", "pump"}, {"b1", "dosing"}};
  project::Script script{
      .writes = {{.tagId = "a2"}, {.tagId = "b1"}, {.tagId = "a1"}, {.tagId = "nowhere"}}};
  EXPECT_EQ(ScriptTargets(deviceOf, script), (std::vector<std::string>{"dosing", "pump"}));
}

TEST(CheckRange, HoldsTheValueAgainstItsBounds) {
  struct Case {
    std::optional<double> min, max;
    tags::AnyValue value;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, tags::AnyValue("anything"), ""},
      {std::nullopt, 100.0, tags::AnyValue(100.0), ""},
      {std::nullopt, 100.0, tags::AnyValue(100.5),
       "100.5 was not written to Speed: the script may write 100 or less there"},
      {std::nullopt, 100.0, tags::AnyValue(" 50 "), ""},
      {2.0, std::nullopt, tags::AnyValue(true),
       "true was not written to Speed: the script may write 2 or more there"},
      {2.0, 5.0, tags::AnyValue(2.0), ""},
      {0.0, 1e6, tags::AnyValue(2e6),
       "2e+06 was not written to Speed: the script may write 1e+06 or less there"},
      {0.0, std::nullopt, tags::AnyValue("fast"),
       "fast was not written to Speed: the tag takes a number in a range, and this is not a "
       "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(tags::FormatValue(c.value));
    base::Status st = CheckRange("t1", c.min, c.max, "Speed", c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().Message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), c.error);
    }
  }
}

TEST(OutputValue, ConvertsToTheOutputsType) {
  struct Case {
    std::string type;
    tags::AnyValue value;
    tags::AnyValue want;
    std::string error;
  };
  const Case cases[] = {
      {"bool", tags::AnyValue("ON"), tags::AnyValue(true), ""},
      {"Bool", tags::AnyValue("2"), tags::AnyValue(true), ""},
      {"bool", tags::AnyValue("0.0"), tags::AnyValue(false), ""},
      {"bool", tags::AnyValue(" off "), tags::AnyValue(false), ""},
      {"bool", tags::AnyValue(""), tags::AnyValue(false), ""},
      {"bool", tags::AnyValue(false), tags::AnyValue(false), ""},
      {"bool", tags::AnyValue(0.5), tags::AnyValue(true), ""},
      {"bool", tags::AnyValue("yes"), {}, "output Flow is true/false, and yes is neither"},
      {"Text", tags::AnyValue(3.0), tags::AnyValue("3"), ""},
      {"string", tags::AnyValue(true), tags::AnyValue("true"), ""},
      {"", tags::AnyValue("12.5"), tags::AnyValue(12.5), ""},
      {"NUMBER", tags::AnyValue(true), tags::AnyValue(1.0), ""},
      {"number", tags::AnyValue("x"), {}, "output Flow is a number, and x is not one"},
      // The type is lower-cased, not trimmed: " bool" is a text output.
      {" bool", tags::AnyValue(1.0), tags::AnyValue("1"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + tags::FormatValue(c.value));
    auto got = OutputValue("Flow", c.type, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
