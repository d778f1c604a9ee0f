#include "protocols/mqttsub/filter.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::mqttsub {
namespace {

TEST(CheckFilter, AcceptsAndRefusesWithTheSourcesWords) {
  struct Case {
    std::string filter;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"cmd/#", ""},
      {"#", ""},
      {"plant/+/temp", ""},
      {"+", ""},
      {"a//b/", ""},  // empty levels are allowed
      {"  plant/line1  ", ""},
      {"", "the topic filter is empty: what should the gateway subscribe to?"},
      {" \t ", "the topic filter is empty: what should the gateway subscribe to?"},
      {"plant line/#", "\"plant line/#\": not a topic filter (no spaces)"},
      {std::string("a\0b", 3), "\"a\\x00b\": not a topic filter (no spaces)"},
      {"a/#/b", "\"a/#/b\": # may only be the last level of a filter"},
      {"#/a", "\"#/a\": # may only be the last level of a filter"},
      {"a/b#", "\"a/b#\": + and # must each be a whole level of the filter"},
      {" a/+x ", "\"a/+x\": + and # must each be a whole level of the filter"},
      {"a/++", "\"a/++\": + and # must each be a whole level of the filter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    base::Status s = CheckFilter(c.filter);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
