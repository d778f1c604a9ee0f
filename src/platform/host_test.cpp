#include "platform/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http_server.hpp"
#include "platform/resolver.hpp"
#include "platform/tcp.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::platform {
namespace {

TEST(HostTest, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("10.0.0.5", 44818), "10.0.0.5:44818");
  EXPECT_EQ(JoinHostPort("plc.local", 2222), "plc.local:2222");
  EXPECT_EQ(JoinHostPort("fe80::1", 102), "[fe80::1]:102");
  EXPECT_EQ(JoinHostPort("::1", 0), "[::1]:0");
}

// The one loopback rule: plain http, plain ws and listeners without the network switch rely on
// it, so anything that could leave the machine must give false.
// One rule for every listen and dial: the system's parser would take a name, and keep only the
// low 16 bits of a larger number (99999 would be 34463).
TEST(HostTest, PortRule) {
  const std::pair<const char*, int> cases[] = {
      {"0", 0},        {"1", 1},      {"8787", 8787}, {"65535", 65535},
      {"08787", 8787}, {"65536", -1}, {"99999", -1},  {"100000", -1},
      {"", -1},        {"http", -1},  {"-1", -1},     {"+80", -1},
      {" 80", -1},     {"80 ", -1},   {"8e2", -1},    {"000080", -1},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParsePort(text);
    EXPECT_EQ(got ? int{*got} : -1, want) << text;
  }
  // Listening and dialling refuse what it refuses, before the system's parser sees it.
  for (const char* address : {"127.0.0.1:99999", "127.0.0.1:http", "127.0.0.1:65536"}) {
    auto listened = HttpListener::Listen(base::Context(), address);
    ASSERT_FALSE(listened) << address;
    EXPECT_NE(listened.error().Message().find("is not a number from 0 to 65535"), std::string::npos)
        << listened.error().Message();
    EXPECT_FALSE(TcpListener::Listen(address)) << address;
    EXPECT_FALSE(UdpSocket::Listen(base::Context(), address)) << address;
  }
  EXPECT_FALSE(SystemResolver().Resolve(base::Context(), "127.0.0.1", "99999", {}));
}

TEST(HostTest, LoopbackRule) {
  struct Case {
    std::string host;
    bool address;  // IsLoopbackAddress
    bool named;    // IsLoopbackHost
  };
  const std::vector<Case> cases = {
      {"localhost", false, true},
      {"LocalHost", false, true},
      {"LOCALHOST", false, true},
      {"127.0.0.1", true, true},
      {"127.1.2.3", true, true},
      {"127.255.255.255", true, true},
      {"::1", true, true},
      {"0:0:0:0:0:0:0:1", true, true},
      {"::ffff:127.0.0.1", true, true},
      {"::ffff:127.9.8.7", true, true},
      {"0.0.0.0", false, false},
      {"10.0.0.1", false, false},
      {"128.0.0.1", false, false},
      {"126.255.255.255", false, false},
      {"127.1", false, false},  // not a whole dotted address
      {"localhost.", false, false},
      {"localhost.example", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"127.0.0.1:502", false, false},
      {"[::1]", false, false},
      {" 127.0.0.1", false, false},
      {"::", false, false},
      {"::2", false, false},
      {"::ffff:10.0.0.1", false, false},
      {"", false, false},
      {"plc.local", false, false},
      // The whole text counts: the system's parser would stop at the NUL and see a loopback.
      {std::string("127.0.0.1\0.example.com", 22), false, false},
      {std::string("::1\0", 4), false, false},
      {std::string("localhost\0.example.com", 22), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << '"' << c.host << '"');
    EXPECT_EQ(IsLoopbackAddress(c.host), c.address);
    EXPECT_EQ(IsLoopbackHost(c.host), c.named);
  }
}

}  // namespace
}  // namespace tarveloquin::platform
