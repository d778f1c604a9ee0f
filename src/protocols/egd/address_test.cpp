#include "protocols/egd/address.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarveloquin::protocols::egd {
namespace {

TEST(EgdAddress, ParsesExchangeAndOffset) {
  struct Case {
    std::string text;
    std::uint32_t exchange;
    std::int64_t offset;
    std::string key, error;
  };
  const std::string nines(20, '9');
  const Case cases[] = {
      {"1:0", 1, 0, "1@0", ""},
      {"  12:20 ", 12, 20, "12@20", ""},
      {"4294967295:0", 4294967295u, 0, "4294967295@0", ""},
      {"1:" + nines, 1, std::numeric_limits<std::int64_t>::max(), "1@9223372036854775807", ""},
      {"4294967296:0", 0, 0, "", "4294967296:0: exchange id is out of range"},
      {"99999999999999999999999:0", 0, 0, "",
       "99999999999999999999999:0: exchange id is out of range"},
      {"1", 0, 0, "", "1: not an EGD address (use exchange:offset, such as 1:0)"},
      {"1:2:3", 0, 0, "", "1:2:3: not an EGD address (use exchange:offset, such as 1:0)"},
      {"1:-1", 0, 0, "", "1:-1: not an EGD address (use exchange:offset, such as 1:0)"},
      {" :4", 0, 0, "", " :4: not an EGD address (use exchange:offset, such as 1:0)"},
      {"1: 4", 0, 0, "", "1: 4: not an EGD address (use exchange:offset, such as 1:0)"},
      {"", 0, 0, "", ": not an EGD address (use exchange:offset, such as 1:0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = ParseAddr(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->exchange, c.exchange);
    EXPECT_EQ(a->offset, c.offset);
    EXPECT_EQ(SampleKey(*a), c.key);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::egd
