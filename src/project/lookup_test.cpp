#include <gtest/gtest.h>
#include <re2/re2.h>

#include <limits>
#include <string>
#include <vector>

#include "project/normalize.hpp"

namespace tarveloquin::project {
namespace {

TEST(Lookup, FindDevice) {
  Project p;
  p.devices = {Device{.id = "a", .name = "first"}, Device{.id = "b", .name = "second"},
               Device{.id = "a", .name = "third"}};
  Device* d = FindDevice(p, "a");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "first");
  d->name = "renamed";
  EXPECT_EQ(p.devices[0].name, "renamed");

  const Project& cp = p;
  ASSERT_NE(FindDevice(cp, "b"), nullptr);
  EXPECT_EQ(FindDevice(cp, "b")->name, "second");
  EXPECT_EQ(FindDevice(cp, "A"), nullptr);
  EXPECT_EQ(FindDevice(cp, ""), nullptr);
  EXPECT_EQ(FindDevice(cp, "a "), nullptr);
}

TEST(Lookup, Interval) {
  // The longest interval: the most milliseconds that nanoseconds hold.
  constexpr auto kMaxInterval =
      std::chrono::duration_cast<std::chrono::milliseconds>(base::Duration::max());
  Project p;
  p.pollGroups = {PollGroup{"fast", "Fast", 500}, PollGroup{"dup", "Off", 0},
                  PollGroup{"dup", "On", 2000}, PollGroup{"neg", "Neg", -5},
                  PollGroup{"huge", "Huge", 10'000'000'000'000}};
  struct Case {
    std::string name;
    std::int64_t pollIntervalMs;
    std::string pollGroupId;
    std::int64_t wantMs;
  };
  const std::vector<Case> cases = {
      {"own interval wins", 250, "fast", 250},
      {"group", 0, "fast", 500},
      {"negative own interval falls to the group", -1, "fast", 500},
      {"unknown group", 0, "nope", 1000},
      {"no group", 0, "", 1000},
      {"group without interval is passed over", 0, "dup", 2000},
      {"only group has a negative interval", 0, "neg", 1000},
      {"group ids are exact", 0, "FAST", 1000},
      // Longer than nanoseconds hold: held at the longest interval, so no conversion wraps.
      {"own interval of 10^13 ms", 10'000'000'000'000, "", kMaxInterval.count()},
      {"largest own interval", std::numeric_limits<std::int64_t>::max(), "", kMaxInterval.count()},
      {"group interval of 10^13 ms", 0, "huge", kMaxInterval.count()},
  };
  for (const Case& tc : cases) {
    Tag t;
    t.pollIntervalMs = tc.pollIntervalMs;
    t.pollGroupId = tc.pollGroupId;
    EXPECT_EQ(Interval(p, t), std::chrono::milliseconds(tc.wantMs)) << tc.name;
    EXPECT_GT(base::Duration(Interval(p, t)), base::Duration::zero()) << tc.name;
  }
}

TEST(Lookup, Selected) {
  Tag plain;
  plain.tagId = "t1";
  plain.source.deviceId = "d1";
  plain.group = "line";
  Tag bare;  // no identifier, device or group
  Tag calc;
  calc.tagId = "t2";
  calc.group = "Line";

  struct Case {
    std::string name;
    Selector selector;
    const Tag* tag;
    bool want;
  };
  const std::vector<Case> cases = {
      {"all", Selector{.all = true}, &bare, true},
      {"nothing", Selector{}, &plain, false},
      {"by tag", Selector{.tagIds = {"x", "t1"}}, &plain, true},
      {"tag ids compared exactly", Selector{.tagIds = {"T1", " t1"}}, &plain, false},
      {"empty tag id entry matches a tag without id", Selector{.tagIds = {""}}, &bare, true},
      {"by device", Selector{.deviceIds = {"d1"}}, &plain, true},
      {"empty device entry selects no deviceless tag", Selector{.deviceIds = {""}}, &calc, false},
      {"empty device entry", Selector{.deviceIds = {""}}, &bare, false},
      {"by group", Selector{.groups = {"line"}}, &plain, true},
      {"groups compared exactly", Selector{.groups = {"line"}}, &calc, false},
      {"empty group entry", Selector{.groups = {""}}, &bare, false},
      {"other device and group", Selector{.deviceIds = {"d2"}, .groups = {"hall"}}, &plain, false},
  };
  for (const Case& tc : cases) {
    Route r;
    r.selector = tc.selector;
    EXPECT_EQ(Selected(r, *tc.tag), tc.want) << tc.name;
    r.enabled = !r.enabled;  // enabled flags are not looked at
    EXPECT_EQ(Selected(r, *tc.tag), tc.want) << tc.name;
  }
}

TEST(Lookup, RegisterTypeTable) {
  struct Case {
    std::string registerType, ioTagName;
    int code;
  };
  const std::vector<Case> cases = {{"coil", "coil", 1},
                                   {"discrete", "discrete-input", 2},
                                   {"holding", "holding-register", 3},
                                   {"input", "input-register", 4}};
  for (const Case& tc : cases) {
    EXPECT_EQ(IoTagRegisterName(tc.registerType), tc.ioTagName);
    EXPECT_EQ(IoTagFunctionCode(tc.registerType), tc.code);
    EXPECT_EQ(RegisterTypeOfIoTagName(tc.ioTagName), tc.registerType);
  }
  EXPECT_EQ(IoTagRegisterName(""), "");
  EXPECT_EQ(IoTagFunctionCode("Holding"), 0);
  // The project's own word is not an io-tag name (except for coils, where they agree).
  EXPECT_EQ(RegisterTypeOfIoTagName("holding"), "");
  EXPECT_EQ(RegisterTypeOfIoTagName("Coil"), "");
}

TEST(Lookup, PlaceholderPattern) {
  const re2::RE2& re = PlaceholderPattern();
  ASSERT_TRUE(re.ok());
  struct Case {
    std::string text;
    std::string want;  // the first placeholder's name; empty: none
  };
  const std::vector<Case> cases = {
      {"{{line}}", "line"},   {"host-{{ line }}.plant", "line"},
      {"{{\t_a1\n}}", "_a1"}, {"{{Machine_2}}", "Machine_2"},
      {"{{1x}}", ""},         {"{{a-b}}", ""},
      {"{{a b}}", ""},        {"{line}", ""},
      {"{{}}", ""},           {"{{{x}}}", "x"},
  };
  for (const Case& tc : cases) {
    std::string name;
    bool found = re2::RE2::PartialMatch(tc.text, re, &name);
    EXPECT_EQ(found, !tc.want.empty()) << tc.text;
    EXPECT_EQ(name, tc.want) << tc.text;
  }
  EXPECT_EQ(&PlaceholderPattern(), &re);
}

}  // namespace
}  // namespace tarveloquin::project
