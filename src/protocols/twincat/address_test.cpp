// Variable paths, Net Ids and the width a tag's data type gives.
#include "protocols/twincat/address.hpp"

#include <gtest/gtest.h>

#include <string>

#include "protocols/twincat/driver.hpp"

namespace tarveloquin::protocols::twincat {
namespace {

const std::string kPathHint = ": not an ADS variable path (try MAIN.fSpeed or GVL.Counter)";

TEST(TwincatAddress, ParseSymbol) {
  struct Case {
    std::string text;
    std::string want;  // the trimmed path, or the error
    bool ok;
  };
  const Case cases[] = {
      {"MAIN.fSpeed", "MAIN.fSpeed", true},
      {"GVL.Counter", "GVL.Counter", true},
      {"MAIN.arr[3].x", "MAIN.arr[3].x", true},
      {"Counter", "Counter", true},
      {"_a.b_c[0][1]", "_a.b_c[0][1]", true},
      {"  MAIN.fSpeed\t", "MAIN.fSpeed", true},
      {"   ", "empty TwinCAT variable name", false},
      {"MAIN.arr[1,2]", "MAIN.arr[1,2]" + kPathHint, false},
      {".x", ".x" + kPathHint, false},
      {"MAIN..x", "MAIN..x" + kPathHint, false},
      {"MAIN.x[ 1]", "MAIN.x[ 1]" + kPathHint, false},
      {"a[-1]", "a[-1]" + kPathHint, false},
      {"MAIN.x[]", "MAIN.x[]" + kPathHint, false},
      {"MAIN.", "MAIN." + kPathHint, false},
      {"MAIN x", "MAIN x" + kPathHint, false},
      {"1abc", "1abc" + kPathHint, false},
      {"MAIN.x[1", "MAIN.x[1" + kPathHint, false},
      {" a..b ", " a..b " + kPathHint, false},
  };
  for (const Case& c : cases) {
    auto got = ParseSymbol(c.text);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(TwincatAddress, NetIds) {
  struct Case {
    std::string text;
    std::string want;  // the Net Id's text, or the error
  };
  const Case parsed[] = {
      {"192.168.1.10.1.1", "192.168.1.10.1.1"},
      {" 192 . 168.1.10 .1.1 ", "192.168.1.10.1.1"},
      {"010.+0.0.5.1.001", "10.0.0.5.1.1"},
      {"192.168.1.10.1",
       "twincat: AMS Net Id \"192.168.1.10.1\" must have six dotted parts, e.g. "
       "\"192.168.1.10.1.1\""},
      {"192.168.1.300.1.1", "twincat: AMS Net Id part 4 of \"192.168.1.300.1.1\" must be 0-255"},
      {"1.2.3.4.5.x", "twincat: AMS Net Id part 6 of \"1.2.3.4.5.x\" must be 0-255"},
      {"1.-1.3.4.5.6", "twincat: AMS Net Id part 2 of \"1.-1.3.4.5.6\" must be 0-255"},
      {"1..3.4.5.6", "twincat: AMS Net Id part 2 of \"1..3.4.5.6\" must be 0-255"},
      {"1.99999999999999999999.3.4.5.6",
       "twincat: AMS Net Id part 2 of \"1.99999999999999999999.3.4.5.6\" must be 0-255"},
  };
  for (const Case& c : parsed) {
    auto got = ParseNetID(c.text);
    EXPECT_EQ(got ? got->ToString() : got.error().Message(), c.want) << c.text;
  }
  EXPECT_EQ(NetIDFromIP("10.0.0.5")->ToString(), "10.0.0.5.1.1");
  EXPECT_EQ(NetIDFromIP("10.0.0.300").error().Message(),
            "twincat: AMS Net Id part 4 of \"10.0.0.300.1.1\" must be 0-255");
  EXPECT_FALSE(NetIDFromIP("plc1").has_value());
  EXPECT_FALSE(NetIDFromIP("fe80::5").has_value());
  EXPECT_TRUE(NetID{}.IsZero());
}

TEST(TwincatAddress, WidthsFollowTheDataType) {
  struct Case {
    std::string type;
    int bytes;
  };
  const Case cases[] = {{"BOOL", 1},     {"bool", 1},    {"boolean", 1}, {"int16", 2},
                        {"bit", 2},      {"uint16", 2},  {"ascii", 2},   {"hex", 2},
                        {"nonsense", 2}, {"int32", 4},   {"float32", 4}, {"uint32", 4},
                        {"int64", 8},    {"float64", 8}, {"uint64", 8}};
  for (const Case& c : cases) EXPECT_EQ(WidthOf(c.type), c.bytes) << c.type;
}

}  // namespace
}  // namespace tarveloquin::protocols::twincat
