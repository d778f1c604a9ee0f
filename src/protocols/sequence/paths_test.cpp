#include "protocols/sequence/paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"

namespace tarveloquin::protocols::sequence {
namespace {

struct PathCase {
  std::string path;
  std::string key;  // empty: refused
};

TEST(ParsePath, TakesTheSixWordsTrimmedInAnyCase) {
  const PathCase cases[] = {
      {" status ", "status"}, {"COMMAND", "command"}, {"\tStep\n", "step"}, {"message", "message"},
      {"Runs", "runs"},       {"result", "result"},   {"state", ""},        {"", ""},
      {"out:level", ""},      {"status x", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = ParsePath(c.path);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(),
                "a sequence's tag is command, status, step, message, runs, result, not " +
                    base::Quote(c.path));
    } else {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(*key, c.key);
    }
  }
}

TEST(ParseScriptPath, TakesFiveWordsAndOutputNames) {
  const PathCase cases[] = {
      {" Out:Flow_1 ", "out:flow_1"},
      {"out:flow-total", "out:flow-total"},
      {"STATUS", "status"},
      {"out:" + std::string(40, 'a'), "out:" + std::string(40, 'a')},
      {"step", ""},
      {"out:", ""},
      {"out:1abc", ""},
      {"out:a.b", ""},
      {"out:" + std::string(41, 'a'), ""},
      {"out:\xc3\xa9t\xc3\xa9", ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    auto key = ParseScriptPath(c.path);
    if (c.key.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Message(),
                "a script's tag is command, status, message, runs, result or out:<output>, not " +
                    base::Quote(c.path));
    } else {
      ASSERT_TRUE(key) << key.error().Message();
      EXPECT_EQ(*key, c.key);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::sequence
