#include "protocols/rk512/address.hpp"

#include <gtest/gtest.h>

#include "support/parse_cases.hpp"

namespace tarveloquin::protocols::rk512 {
namespace {

TEST(Rk512Address, Table) {
  const testing::ParseCase<Addr> cases[] = {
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
  testing::ExpectParses(cases, ParseAddress);
}

}  // namespace
}  // namespace tarveloquin::protocols::rk512
