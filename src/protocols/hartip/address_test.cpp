#include "protocols/hartip/address.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::protocols::hartip {
namespace {

TEST(HartIpAddress, Parses) {
  const struct {
    const char* text;
    Ref want;
  } cases[] = {
      {"PV", {.kind = "pv"}},
      {"  pv  ", {.kind = "pv"}},
      {"Dynamic 0", {.kind = "dynamic"}},
      {"dynamic", {.kind = "dynamic"}},
      {"dynamic +3", {.kind = "dynamic", .index = 3}},
      {"sv", {.kind = "dynamic", .index = 1}},
      {"TV", {.kind = "dynamic", .index = 2}},
      {"qv", {.kind = "dynamic", .index = 3}},
      {"current", {.kind = "current"}},
      {"loopCurrent", {.kind = "current"}},
      {"percentOfRange", {.kind = "percent"}},
      {"variable 0", {.kind = "variable"}},
      {"var\t255", {.kind = "variable", .code = 255}},
      {"DV 5", {.kind = "variable", .code = 5}},
      {"variable 0000000012", {.kind = "variable", .code = 12}},
      {"deviceVariable 2", {.kind = "variable", .code = 2}},
      {"longTag", {.kind = "longtag"}},
      {"LONGTAG", {.kind = "longtag"}},
      {"message", {.kind = "message"}},
      {"Tag", {.kind = "tag"}},
      {"descriptor", {.kind = "descriptor"}},
  };
  for (const auto& c : cases) {
    auto ref = ParseRef(c.text);
    ASSERT_TRUE(ref) << c.text << ": " << ref.error().Message();
    EXPECT_EQ(*ref, c.want) << c.text;
  }
}

TEST(HartIpAddress, Refuses) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"", "hartip: no address (try variable 0, pv, current or longTag)"},
      {"   ", "hartip: no address (try variable 0, pv, current or longTag)"},
      {"variable 300", "hartip: \"variable 300\": device variable codes are 0-255"},
      {"variable x", "hartip: \"variable x\": device variable codes are 0-255"},
      {"variable -1", "hartip: \"variable -1\": device variable codes are 0-255"},
      {"variable -0", "hartip: \"variable -0\": device variable codes are 0-255"},
      {"dynamic +-1", "hartip: \"dynamic +-1\": the dynamic variables are 0 (PV) to 3 (QV)"},
      {"variable 99999999999", "hartip: \"variable 99999999999\": device variable codes are 0-255"},
      {"variable", "hartip: \"variable\": a device variable needs its code (variable 0)"},
      {"dynamic 4", "hartip: \"dynamic 4\": the dynamic variables are 0 (PV) to 3 (QV)"},
      {"pv 1", "hartip: \"pv 1\": unexpected \"1\""},
      {"variable 5 6", "hartip: \"variable 5 6\": unexpected \"6\""},
      {"DB1.DBW0",
       "hartip: \"DB1.DBW0\" is not a HART read (variable N, pv, current, percent, dynamic N, "
       "longTag, message, tag, descriptor)"},
  };
  for (const auto& c : cases) {
    auto ref = ParseRef(c.text);
    ASSERT_FALSE(ref) << c.text;
    EXPECT_EQ(ref.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
