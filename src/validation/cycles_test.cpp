// The circle search among calculated tags, against a plain search over the same graphs, and on
// graphs where a search that walks every path would never end.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "validation/validate.hpp"

namespace tarveloquin::validation {
namespace {

constexpr std::string_view kCircle = "calculated tags depend on each other in a circle";

project::Tag Calculated(std::string id, std::string name, std::string expression) {
  project::Tag t;
  t.tagId = std::move(id);
  t.name = std::move(name);
  t.enabled = true;
  t.expression = std::move(expression);
  return t;
}

// Identifiers of the tags that got the circle error, in the order of the report.
std::vector<std::string> CircleErrors(const project::Project& p) {
  std::vector<std::string> ids;
  for (const adapter::Issue& issue : Validate(p).issues) {
    if (issue.message == kCircle) ids.push_back(issue.id);
  }
  return ids;
}

// The search exactly as written down for the rule: the current path only, nothing remembered.
// Dependencies are given by the test, as it built the expressions.
std::vector<std::string> PlainCircles(
    const std::vector<project::Tag>& tags,
    const std::map<std::string, std::vector<std::string>>& dependencies) {
  std::set<std::string> path;
  std::function<bool(const std::string&)> search = [&](const std::string& name) {
    if (path.contains(name)) return true;
    path.insert(name);
    if (auto entry = dependencies.find(name); entry != dependencies.end()) {
      for (const std::string& read : entry->second) {
        if (search(read)) {
          path.erase(name);
          return true;
        }
      }
    }
    path.erase(name);
    return false;
  };
  std::vector<std::string> ids;
  for (const project::Tag& t : tags) {
    path.clear();
    if (t.Calculated() && search(t.name)) ids.push_back(t.tagId);
  }
  return ids;
}

TEST(CalculatedTagCircles, SameIssuesAsAPlainSearchOnRandomGraphs) {
  std::mt19937 random(20261214);
  const std::vector<std::string> names = {"A", "B", "C", "D", "E", "F"};
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int withCircles = 0;
  for (int round = 0; round < 3000; ++round) {
    project::Project p;
    p.id = "p";
    p.name = "Plant";
    std::map<std::string, std::vector<std::string>> dependencies;
    std::size_t count = 1 + pick(9);
    for (std::size_t i = 0; i < count; ++i) {
      // Names repeat, so later tags of a name replace earlier ones in the table.
      std::string name = names[pick(names.size())];
      std::string id = "t" + std::to_string(i);
      std::size_t kind = pick(10);
      if (kind == 0) {
        project::Tag device;
        device.tagId = id;
        device.name = name;
        p.tags.push_back(device);  // no entry: a path ends here
        continue;
      }
      if (kind == 1) {
        // Does not compile: no entry of its own, and an earlier tag's entry for the name stays.
        p.tags.push_back(Calculated(id, name, name + " + ("));
        continue;
      }
      std::vector<std::string> reads;
      std::string expression = "1";
      for (std::size_t r = pick(4); r > 0; --r) {
        std::string read = pick(8) == 0 ? "Unknown" : names[pick(names.size())];
        expression += " + max(" + read + ", 0)";
        if (std::find(reads.begin(), reads.end(), read) == reads.end()) reads.push_back(read);
      }
      p.tags.push_back(Calculated(id, name, expression));
      dependencies[name] = reads;
    }
    std::vector<std::string> expected = PlainCircles(p.tags, dependencies);
    if (!expected.empty()) ++withCircles;
    ASSERT_EQ(CircleErrors(p), expected) << "round " << round;
  }
  // The graphs must exercise both outcomes.
  EXPECT_GT(withCircles, 300);
  EXPECT_LT(withCircles, 2700);
}

// Layer k reads both tags of layer k-1: 2^40 paths from the top, 82 tags.
project::Project Diamond(int layers, std::string bottom) {
  project::Project p;
  p.id = "p";
  p.name = "Plant";
  p.tags.push_back(Calculated("a0", "A0", std::move(bottom)));
  p.tags.push_back(Calculated("b0", "B0", "2"));
  for (int k = 1; k <= layers; ++k) {
    std::string below = "A" + std::to_string(k - 1) + " + B" + std::to_string(k - 1);
    p.tags.push_back(Calculated("a" + std::to_string(k), "A" + std::to_string(k), below));
    p.tags.push_back(Calculated("b" + std::to_string(k), "B" + std::to_string(k), below + " * 2"));
  }
  return p;
}

TEST(CalculatedTagCircles, DeepDiamondsFinishWithExactIssues) {
  Report free = Validate(Diamond(40, "1"));
  EXPECT_TRUE(free.ok);
  EXPECT_TRUE(CircleErrors(Diamond(40, "1")).empty());

  // Closing the bottom onto the top puts every tag of the diamond on a circle or above one, but
  // for B0, which reads a constant.
  std::vector<std::string> closed = CircleErrors(Diamond(40, "A40 + 1"));
  ASSERT_EQ(closed.size(), 81u);
  EXPECT_EQ(closed[0], "a0");
  EXPECT_EQ(closed[1], "a1");
  EXPECT_EQ(closed.back(), "b40");
}

TEST(CalculatedTagCircles, LongChainDoesNotExhaustTheStack) {
  project::Project p;
  p.id = "p";
  p.name = "Plant";
  constexpr int kLength = 30000;
  for (int i = 0; i < kLength; ++i) {
    p.tags.push_back(Calculated("t" + std::to_string(i), "T" + std::to_string(i),
                                "T" + std::to_string(i + 1) + " + 1"));
  }
  p.tags.push_back(Calculated("end", "T" + std::to_string(kLength), "T0"));
  EXPECT_EQ(CircleErrors(p).size(), static_cast<std::size_t>(kLength + 1));
}

}  // namespace
}  // namespace tarveloquin::validation
