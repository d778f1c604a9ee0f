#include "polling/plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>

namespace tarveloquin::polling {
namespace {

// The cases name their tags; an item carries the name's index in this list.
std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}
TagIndex Tag(const std::string& name) {
  auto& names = Names();
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<TagIndex>(it - names.begin());
  names.push_back(name);
  return static_cast<TagIndex>(names.size() - 1);
}

Item I(const std::string& id, std::string_view space, std::int64_t address, std::int64_t count) {
  return Item{Tag(id), space, address, count};
}

std::vector<bool> Alone(const std::map<std::string, bool>& byName) {
  std::vector<bool> alone;
  for (const auto& [name, on] : byName) {
    const TagIndex tag = Tag(name);
    if (tag >= alone.size()) alone.resize(std::size_t{tag} + 1);
    alone[tag] = on;
  }
  return alone;
}

// The blocks as "space start+count[ids]" for readable failures.
std::vector<std::string> Show(const std::vector<Group>& groups) {
  std::vector<std::string> out;
  for (const Group& g : groups) {
    std::string s = g.space + " " + std::to_string(g.start) + "+" + std::to_string(g.count) + "[";
    for (std::size_t i = 0; i < g.items.size(); i++) s += (i ? "," : "") + Names()[g.items[i].tag];
    out.push_back(s + "]");
  }
  return out;
}

TEST(PlanTest, Table) {
  struct Case {
    std::string name;
    std::vector<Item> items;
    std::int64_t limit, gap;
    std::map<std::string, bool> alone;
    std::vector<std::string> want;
  };
  const std::string hr = "holding-register";
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {"adjacent items join with gap 0",
       {I("a", hr, 0, 2), I("b", hr, 2, 2)},
       125,
       0,
       {},
       {"holding-register 0+4[a,b]"}},
      {"a hole of one needs gap 1",
       {I("a", hr, 0, 2), I("b", hr, 3, 1)},
       125,
       0,
       {},
       {"holding-register 0+2[a]", "holding-register 3+1[b]"}},
      {"gap 1 bridges the hole",
       {I("a", hr, 0, 2), I("b", hr, 3, 1)},
       125,
       1,
       {},
       {"holding-register 0+4[a,b]"}},
      {"an overlapping item adds nothing",
       {I("a", hr, 10, 4), I("b", hr, 12, 1)},
       125,
       0,
       {},
       {"holding-register 10+4[a,b]"}},
      {"an item over the limit stands alone unsplit",
       {I("big", hr, 0, 200), I("next", hr, 200, 1)},
       125,
       0,
       {},
       {"holding-register 0+200[big]", "holding-register 200+1[next]"}},
      {"the limit ends a block",
       {I("a", hr, 0, 100), I("b", hr, 100, 25), I("c", hr, 125, 1)},
       125,
       0,
       {},
       {"holding-register 0+125[a,b]", "holding-register 125+1[c]"}},
      {"items are sorted by address",
       {I("c", hr, 8, 1), I("a", hr, 0, 1), I("b", hr, 4, 1)},
       125,
       4,
       {},
       {"holding-register 0+9[a,b,c]"}},
      {"spaces in byte order, never mixed",
       {I("i", "input-register", 0, 1), I("c", "coil", 0, 1), I("h", hr, 1, 1),
        I("d", "discrete-input", 0, 1)},
       125,
       10,
       {},
       {"coil 0+1[c]", "discrete-input 0+1[d]", "holding-register 1+1[h]",
        "input-register 0+1[i]"}},
      {"a gap as large as the configuration allows joins without wrapping",
       {I("a", hr, 0, 2), I("b", hr, 10, 1)},
       125,
       kMax,
       {},
       {"holding-register 0+11[a,b]"}},
      {"addresses at the top of the range do not wrap",
       {I("a", hr, kMax - 10, 5), I("b", hr, kMax - 1, 1), I("c", hr, kMax - 1, kMax)},
       125,
       kMax,
       {},
       {"holding-register 9223372036854775797+10[a,b]",
        "holding-register 9223372036854775806+9223372036854775807[c]"}},
      {"items read alone come first, in input order",
       {I("h", hr, 0, 1), I("x", "input-register", 5, 1), I("c", "coil", 0, 1), I("y", hr, 1, 1)},
       125,
       0,
       {{"x", true}, {"y", true}, {"h", false}},
       {"input-register 5+1[x]", "holding-register 1+1[y]", "coil 0+1[c]",
        "holding-register 0+1[h]"}},
  };
  for (const Case& c : cases) {
    auto limit = [&](std::string_view) { return c.limit; };
    EXPECT_EQ(Show(Plan(c.items, limit, c.gap, Alone(c.alone))), c.want) << c.name;
  }
}

TEST(PlanTest, LimitIsAskedPerSpace) {
  std::vector<std::string> asked;
  auto limit = [&](std::string_view space) {
    asked.emplace_back(space);
    return space == "coil" ? 2000 : 125;
  };
  auto groups = Plan({I("c1", "coil", 0, 1), I("c2", "coil", 1500, 1),
                      I("h1", "holding-register", 0, 1), I("h2", "holding-register", 200, 1)},
                     limit, 2000, {});
  EXPECT_EQ(asked, (std::vector<std::string>{"coil", "holding-register"}));
  EXPECT_EQ(Show(groups),
            (std::vector<std::string>{"coil 0+1501[c1,c2]", "holding-register 0+1[h1]",
                                      "holding-register 200+1[h2]"}));
}

}  // namespace
}  // namespace tarveloquin::polling
