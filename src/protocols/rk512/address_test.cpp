#include "protocols/rk512/address.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

TEST(Rk512Address, Table) {
  struct Case {
    std::string text;
    Addr want;
    std::string error;  // "%q" stands for the quoted text
  };
  const Case cases[] = {
      {"  db2.dw5 ", {2, 5}, ""},
      {"DB2.5", {2, 5}, ""},
      {"DB2.DBW5", {2, 5}, ""},
      {"DB+255.DW+65535", {255, 65535}, ""},
      {"", {}, "rk512: no address"},
      {"M10", {}, "rk512: %q is not a data block address; this driver reads DB only, e.g. DB1.DW0"},
      {"DB2", {}, "rk512: %q needs a data word, e.g. DB1.DW0"},
      {"DB.DW5", {}, "rk512: %q has no data block number"},
      {"DB2.DWX", {}, "rk512: %q has no data word number"},
      {"DB2.DW 5", {}, "rk512: %q has no data word number"},
      // What the telegram cannot carry is refused, not cut to its low bits.
      {"DB256.DW0", {}, "rk512: %q: data block number must be 0-255"},
      {"DB-1.DW0", {}, "rk512: %q: data block number must be 0-255"},
      {"DB1.DW65536", {}, "rk512: %q: data word number must be 0-65535"},
      {"DB1.DW-1", {}, "rk512: %q: data word number must be 0-65535"},
      {"DB1.DW99999999999999999999", {}, "rk512: %q: data word number must be 0-65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseAddress(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      std::string want = c.error;
      if (auto at = want.find("%q"); at != std::string::npos)
        want.replace(at, 2, base::Quote(c.text));
      EXPECT_EQ(got.error().Message(), want);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512
