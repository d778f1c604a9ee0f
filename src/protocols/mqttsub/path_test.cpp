#include "protocols/mqttsub/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::mqttsub {
namespace {

TEST(ParsePath, ReadsTopicAndFieldOrSaysWhatIsWrong) {
  struct Case {
    std::string text;
    std::string key;    // the tag's key when it reads
    std::string error;  // empty: reads
  };
  const Case cases[] = {
      {"meter/voltage", "meter/voltage", ""},
      {"meter/data|voltage", "meter/data|voltage", ""},
      {" meter/data | a.b ", "meter/data|a.b", ""},
      {"meter/data|", "meter/data", ""},  // an empty field reads the whole payload
      {"/a//b/", "/a//b/", ""},
      {"", "", "empty MQTT topic (try meter/voltage, or meter/data|voltage for a JSON field)"},
      {" \t ", "", "empty MQTT topic (try meter/voltage, or meter/data|voltage for a JSON field)"},
      {"|voltage", "", "empty MQTT topic"},
      {"a/+/b", "", "\"a/+/b\": a tag's topic names one topic; + and # are filter wildcards"},
      {"a/#", "", "\"a/#\": a tag's topic names one topic; + and # are filter wildcards"},
      {"a b", "", "\"a b\": not an MQTT topic (no spaces)"},
      {std::string("a\0b", 3), "", "\"a\\x00b\": not an MQTT topic (no spaces)"},
      {"a|b c", "", "\"b c\": a JSON field name has no spaces; nest with dots (data.temp)"},
      {"a|b|c", "", "\"b|c\": a JSON field name has no spaces; nest with dots (data.temp)"},
      {std::string(65536, 't'), "", "the topic is longer than MQTT allows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto p = ParsePath(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(p.has_value()) << p.error().Message();
      EXPECT_EQ(p->String(), c.key);
    } else {
      ASSERT_FALSE(p.has_value()) << p->String();
      EXPECT_EQ(p.error().Message(), c.error);
    }
  }
  EXPECT_TRUE(ParsePath(std::string(65535, 't')).has_value());
}

TEST(FixedPrefix, KeepsTheLevelsBeforeTheFirstWildcard) {
  const std::pair<std::string, std::string> cases[] = {
      {"cmd/#", "cmd/"}, {"plant/+/temp", "plant/"},          {"#", ""},       {"+/x", ""},
      {"a/b", "a/b/"},   {" plant/line1/# ", "plant/line1/"}, {"a//+", "a//"},
  };
  for (const auto& [filter, prefix] : cases) EXPECT_EQ(FixedPrefix(filter), prefix) << filter;
}

}  // namespace
}  // namespace tarveloquin::protocols::mqttsub
