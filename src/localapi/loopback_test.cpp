#include "localapi/loopback.hpp"

#include <gtest/gtest.h>

namespace tarveloquin::localapi {
namespace {

TEST(IsLoopback, Hosts) {
  struct Case {
    std::string host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {" localhost\t", true},
      {"127.0.0.1", true},
      {"127.255.0.9", true},
      {"::1", true},
      {"[::1]", true},
      {"LOCALHOST", true},  // host names are not case-sensitive
      {"", false},
      {"0.0.0.0", false},
      {"128.0.0.1", false},
      {"::", false},
      {"::2", false},
      {"127.1", false},
      {"localhost.example", false},
      {"10.0.0.1", false},
      {"::ffff:10.0.0.1", false},
      // IPv4-mapped loopback is loopback, as for the destinations.
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.1.2.3]", true},
      {std::string("127.0.0.1\0.example.com", 22), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsLoopback(c.host), c.loopback) << '"' << c.host << '"';
}

}  // namespace
}  // namespace tarveloquin::localapi
