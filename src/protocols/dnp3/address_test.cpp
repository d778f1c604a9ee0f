#include "protocols/dnp3/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::dnp3 {
namespace {

TEST(Dnp3Address, ParseRef) {
  struct Case {
    std::string text;
    Ref want;
    std::string error;
  };
  const Case cases[] = {
      {"AI3", {30, 0, 3}, ""},
      {"ai3", {30, 0, 3}, ""},
      {"CO2", {20, 0, 2}, ""},
      {"BI0", {1, 0, 0}, ""},
      {"bo7", {10, 0, 7}, ""},
      {"AO65535", {40, 0, 65535}, ""},
      {"g30v5 idx0", {30, 5, 0}, ""},
      {"g30v5idx0", {30, 5, 0}, ""},
      {"G30V5 0", {30, 5, 0}, ""},
      {"g30v5, 0", {30, 5, 0}, ""},
      {"g30v5,3", {30, 5, 3}, ""},
      {"G1V2 index 7", {1, 2, 7}, ""},
      {"g1v2 i 7", {1, 2, 7}, ""},
      {"30:1:3", {30, 1, 3}, ""},
      {"  30:1:3 ", {30, 1, 3}, ""},
      {"255:255:65535", {255, 255, 65535}, ""},
      {"XY3", {}, "XY3: unknown point class \"XY\" (use AI, AO, BI, BO or CO)"},
      {"AIX", {}, "AIX: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)"},
      {"g30v5 IDX0", {}, "g30v5 IDX0: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)"},
      {" 30:1", {}, " 30:1: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)"},
      {"", {}, ": not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)"},
      {"AI-1", {}, "AI-1: not a DNP3 point (try AI3, g30v5 idx0 or 30:1:3)"},
      {"256:1:3", {}, "256:1:3: group and variation must be 0-255 and the index 0-65535"},
      {"g30v256 0", {}, "g30v256 0: group and variation must be 0-255 and the index 0-65535"},
      {"AI65536", {}, "AI65536: group and variation must be 0-255 and the index 0-65535"},
      {"30:1:99999999999999999999",
       {},
       "30:1:99999999999999999999: group and variation must be 0-255 and the index 0-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRef(c.text);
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
}  // namespace tarveloquin::protocols::dnp3
