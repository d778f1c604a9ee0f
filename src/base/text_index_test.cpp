#include "base/text_index.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::base {
namespace {

struct ListKey {
  const std::vector<std::string>* list = nullptr;
  std::string_view operator()(std::uint32_t place) const { return (*list)[place]; }
};

// Every place of `list` entered, by Insert (the first of a text stays) or Assign (the last).
TextIndex<ListKey> IndexOf(const std::vector<std::string>& list, bool assign) {
  TextIndex<ListKey> index(ListKey{&list});
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    if (assign) {
      index.Assign(i);
    } else {
      index.Insert(i);
    }
  }
  return index;
}

TEST(TextIndex, FindsEachTextAtItsPlace) {
  const std::vector<std::string> list = {"a", "", "b", "a", "B", std::string("x\0y", 3), "b"};
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> first;  // by Insert
    std::optional<std::uint32_t> last;   // by Assign
  };
  const Case cases[] = {
      {"a", 0, 3},
      {"", 1, 1},  // the empty text is a text like any other
      {"b", 2, 6},
      {"B", 4, 4},  // case counts
      {std::string_view("x\0y", 3), 5, 5},
      {"x", std::nullopt, std::nullopt},  // a prefix of a text is not it
      {"ab", std::nullopt, std::nullopt},
  };
  const auto first = IndexOf(list, false);
  const auto last = IndexOf(list, true);
  EXPECT_EQ(first.size(), 5u);
  EXPECT_EQ(last.size(), 5u);
  for (const Case& c : cases) {
    EXPECT_EQ(first.Find(c.text), c.first) << c.text;
    EXPECT_EQ(last.Find(c.text), c.last) << c.text;
  }
}

TEST(TextIndex, InsertTellsWhetherTheTextWasNew) {
  const std::vector<std::string> list = {"t1", "t2", "t1"};
  TextIndex<ListKey> index(ListKey{&list});
  EXPECT_FALSE(index.Find("t1"));  // nothing entered: no slots yet
  EXPECT_TRUE(index.Insert(0));
  EXPECT_TRUE(index.Insert(1));
  EXPECT_FALSE(index.Insert(2));
  EXPECT_EQ(index.Find("t1"), 0u);
}

// Every text of one hash: the texts alone tell them apart, along one run of slots that starts in
// the last slot and wraps round, while the index grows; texts never entered are not found.
TEST(TextIndex, TextsOfOneHashAreToldApartByTheirText) {
  struct OneHash {
    std::size_t operator()(std::string_view) const { return 0xffffffff; }
  };
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back("k" + std::to_string(i));
  list.emplace_back("k3");  // place 40
  for (bool assign : {false, true}) {
    TextIndex<ListKey, OneHash> index(ListKey{&list});
    for (std::uint32_t i = 0; i < list.size(); ++i) {
      if (assign) {
        index.Assign(i);
      } else {
        EXPECT_EQ(index.Insert(i), i != 40) << i;
      }
    }
    EXPECT_EQ(index.size(), 40u);
    for (std::uint32_t i = 0; i < 40; ++i) {
      const std::uint32_t want = i == 3 && assign ? 40 : i;
      EXPECT_EQ(index.Find(list[i]), want) << list[i];
    }
    for (std::string_view absent : {"k40", "k", "", "k03"}) {
      EXPECT_FALSE(index.Find(absent)) << absent;
    }
  }
}

// Many texts, entered with and without room made first: every one is found after the index grew
// (slots moved) and texts never entered are not, whatever their hashes share.
TEST(TextIndex, KeepsEveryTextAcrossGrowth) {
  std::vector<std::string> list;
  for (int i = 0; i < 20000; ++i)
    list.push_back("Dev" + std::to_string(i / 100) + ".T" + std::to_string(i % 100));
  for (bool reserve : {false, true}) {
    TextIndex<ListKey> index(ListKey{&list});
    if (reserve) index.Reserve(list.size());
    for (std::uint32_t i = 0; i < list.size(); ++i) ASSERT_TRUE(index.Insert(i));
    ASSERT_EQ(index.size(), list.size());
    for (std::uint32_t i = 0; i < list.size(); ++i) ASSERT_EQ(index.Find(list[i]), i) << list[i];
    for (int i = 0; i < 1000; ++i) {
      ASSERT_FALSE(index.Find("Dev" + std::to_string(i) + ".T100")) << i;
    }
  }
}

}  // namespace
}  // namespace tarveloquin::base
