#include "base/shared_text.hpp"

#include <gtest/gtest.h>

#include <compare>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/record.hpp"

namespace tarveloquin::base {
namespace {

// Made while the program's statics are made, released after main returns.
const SharedText kMadeBeforeMain = "made-before-main";

TEST(SharedText, AStaticTextIsSharedLikeAnyOther) {
  const SharedText later = std::string("made-before-main");
  EXPECT_EQ(later, kMadeBeforeMain);
  EXPECT_EQ(later.data(), kMadeBeforeMain.data());
}

TEST(SharedText, EqualTextsShareOneEntryUntilTheLastCopyGoes) {
  const std::size_t before = SharedText::Count();
  {
    SharedText a = "holding-register-test";
    SharedText b(std::string("holding-register-test"));
    SharedText c;
    c = std::string_view("holding-register-test");
    EXPECT_EQ(SharedText::Count(), before + 1);
    EXPECT_EQ(a.data(), b.data());  // one entry
    EXPECT_EQ(a.data(), c.data());
    SharedText moved = std::move(b);
    EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
    c = "other-text-test";
    EXPECT_EQ(SharedText::Count(), before + 2);
    c.clear();
    EXPECT_EQ(SharedText::Count(), before + 1);
  }
  EXPECT_EQ(SharedText::Count(), before);
  SharedText empty = "";
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, SharedText());
  EXPECT_EQ(SharedText::Count(), before);  // the empty text is no entry
}

TEST(SharedText, ReadsComparesAndFormatsLikeAString) {
  SharedText t = "float32";
  const std::string& s = t;
  std::string_view v = t;
  EXPECT_EQ(s, "float32");
  EXPECT_EQ(v, "float32");
  EXPECT_TRUE(t == "float32");
  EXPECT_TRUE("float32" == t);
  EXPECT_TRUE(t == std::string("float32"));
  EXPECT_TRUE(std::string_view("float32") == t);
  EXPECT_TRUE(t != "float64");
  EXPECT_TRUE(t < SharedText("float64"));
  EXPECT_TRUE(t < "int16" && "bool" < t);
  EXPECT_EQ(t + "/x", "float32/x");
  EXPECT_EQ("x/" + t, "x/float32");
  EXPECT_EQ(t.size(), 7U);
  EXPECT_EQ(t.substr(5), "32");
  EXPECT_EQ(t.find('3'), 5U);
  EXPECT_TRUE(t.starts_with("float"));
  EXPECT_EQ(fmt::format("[{}] [{:>9}]", t, t), "[float32] [  float32]");
  std::map<std::string, int> byText{{"float32", 1}};
  EXPECT_EQ(byText.at(t), 1);
  EXPECT_EQ(std::hash<SharedText>()(t), std::hash<std::string_view>()("float32"));
}

TEST(SharedText, ComparesAndHashesAsTheStringOfTheSameCharacters) {
  using namespace std::string_literals;
  const std::string longA(300, 'x');
  const std::string longB = longA.substr(0, 299) + "y";
  const std::vector<std::string> texts = {
      ""s,
      "a"s,
      "ab"s,
      "a\0b"s,
      "a\0c"s,
      "a\0"s,
      "\xff"s,
      "\x7f"s,
      "B"s,
      "b"s,
      longA,
      longB,
      longA + '\0',
      "uint16"s,
      "uint16 "s,
      " uint16"s,
      "\xc3\xa9t\xc3\xa9"s,
  };
  for (const std::string& x : texts) {
    const SharedText sx(x);
    SCOPED_TRACE(::testing::PrintToString(x));
    EXPECT_EQ(sx.str(), x);
    EXPECT_EQ(sx.size(), x.size());
    EXPECT_EQ(sx.empty(), x.empty());
    EXPECT_EQ(std::hash<SharedText>()(sx), std::hash<std::string>()(x));
    for (const std::string& y : texts) {
      const SharedText sy(y);
      SCOPED_TRACE(::testing::PrintToString(y));
      EXPECT_EQ(sx == sy, x == y);
      EXPECT_EQ(sx <=> sy, x <=> y);
      EXPECT_EQ(sx == y, x == y);
      EXPECT_EQ(sx <=> y, x <=> y);
      EXPECT_EQ(std::string_view(y) <=> sx, y <=> x);
    }
  }
}

TEST(SharedText, SelfAssignmentKeepsTheText) {
  const std::size_t before = SharedText::Count();
  SharedText t = std::string(40, 'q');
  const SharedText& same = t;
  t = same;
  EXPECT_EQ(t, std::string(40, 'q'));
  SharedText& alias = t;
  t = std::move(alias);
  EXPECT_EQ(t, std::string(40, 'q'));
  t = t.view();
  EXPECT_EQ(t, std::string(40, 'q'));
  EXPECT_EQ(SharedText::Count(), before + 1);
  t.clear();
  EXPECT_EQ(SharedText::Count(), before);
}

struct Record {
  SharedText always;
  SharedText ifSet;
  bool operator==(const Record&) const = default;
};
constexpr auto kRecordFields = std::tuple{
    record::Always("always", &Record::always),
    record::IfSet("ifSet", &Record::ifSet),
};

TEST(SharedText, RecordFieldsReadAndWriteAsStrings) {
  struct Case {
    const char* json;
    const char* written;
    const char* error;
  };
  const Case cases[] = {
      {R"({"always":"a","ifSet":"b"})", R"({"always":"a","ifSet":"b"})", ""},
      {R"({"always":"","ifSet":""})", R"({"always":""})", ""},
      {R"({})", R"({"always":""})", ""},
      {R"({"always":null})", R"({"always":""})", ""},
      {R"({"always":1})", "", "always"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Record r;
    auto st = record::Read(Json::parse(c.json), "", r, kRecordFields);
    if (*c.error != '\0') {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(record::Write(r, kRecordFields).dump(), c.written);
  }
}

TEST(SharedText, CopiesAndReleasesFromManyTasksKeepOneEntryPerText) {
  const std::size_t before = SharedText::Count();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 4; t++) {
    tasks.emplace_back([t] {
      for (int i = 0; i < 2000; i++) {
        SharedText a = "unit-" + std::to_string(i % 7);
        SharedText b = a;
        SharedText c = "unit-" + std::to_string((i + t) % 7);
        EXPECT_EQ(a == c, (i % 7) == ((i + t) % 7));
        EXPECT_EQ(b, a);
      }
    });
  }
  for (auto& task : tasks) task.join();
  EXPECT_EQ(SharedText::Count(), before);
}

}  // namespace
}  // namespace tarveloquin::base
