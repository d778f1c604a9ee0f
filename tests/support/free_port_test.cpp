#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "support/testsupport.hpp"

namespace tarveloquin::testing {
namespace {

int LowestEphemeralPort() {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  return low;
}

// A port the kernel may give to any outgoing connection meanwhile is no port to tell a peer
// about: the ports lie below that range, differ, and can be bound by a peer at once.
TEST(FreePortTest, PortsLieOutsideTheEphemeralRangeAndAreNotRepeated) {
  const int low = LowestEphemeralPort();
  std::set<int> seen;
  for (int i = 0; i < 300; ++i) {
    const int port = FreePort();
    ASSERT_GT(port, 1023);
    ASSERT_LT(port, low);
    ASSERT_TRUE(seen.insert(port).second) << "port " << port << " handed out twice";
  }
  const int port = FreePort();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

}  // namespace
}  // namespace tarveloquin::testing
