#include "protocols/iec104/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarveloquin::protocols::iec104 {
namespace {

TEST(Iec104Address, Accepted) {
  const struct {
    std::string path;
    Ref want;
  } cases[] = {
      {"IOA 201", {.ioa = 201}},
      {"ioa=201", {.ioa = 201}},
      {"IOA201", {.ioa = 201}},
      {"201", {.ioa = 201}},
      {"ioa =201", {.ioa = 201}},
      {"  IOA 16777215 ", {.ioa = 16777215}},
      {"IOA 201 double select", {.ioa = 201, .isDouble = true, .select = true}},
      {"ioa 3000 scaled sbo", {.ioa = 3000, .scaled = true, .select = true}},
      {"IOA 17 NORMALISED", {.ioa = 17, .normalized = true}},
      {"IOA 5 dp dp normalized", {.ioa = 5, .isDouble = true, .normalized = true}},
  };
  for (const auto& tc : cases) {
    auto r = ParseRef(tc.path);
    ASSERT_TRUE(r.has_value()) << tc.path << ": " << r.error().Message();
    EXPECT_EQ(*r, tc.want) << tc.path;
  }
}

TEST(Iec104Address, Refused) {
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"  ", "iec104: no information object address (try IOA 201)"},
      {"ioa", "iec104: \"ioa\" has no information object address (try IOA 201)"},
      {"IOA 0", "iec104: \"IOA 0\" is not an information object address (1-16777215, as IOA 201)"},
      {"IOA 16777216",
       "iec104: \"IOA 16777216\" is not an information object address (1-16777215, as IOA 201)"},
      {"IOA = 201",
       "iec104: \"IOA = 201\" is not an information object address (1-16777215, as IOA 201)"},
      {"IOA: 201",
       "iec104: \"IOA: 201\" is not an information object address (1-16777215, as IOA 201)"},
      {"IOA -5",
       "iec104: \"IOA -5\" is not an information object address (1-16777215, as IOA 201)"},
      {"IOA 201 float",
       "iec104: \"IOA 201 float\": unknown word \"float\" (double, scaled, normalized, select)"},
      {"IOA 201 Float",
       "iec104: \"IOA 201 Float\": unknown word \"float\" (double, scaled, normalized, select)"},
  };
  for (const auto& tc : cases) {
    auto r = ParseRef(tc.path);
    ASSERT_FALSE(r.has_value()) << tc.path;
    EXPECT_EQ(r.error().Message(), tc.want) << tc.path;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
