#include "adapter/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarveloquin::adapter {
namespace {

TEST(NetTest, ListenResult) {
  const std::string inUse =
      "tcp 0.0.0.0:502 is already in use - by the running deployment of this gateway, or by "
      "another program.";
  struct Case {
    base::Status listen;
    TestResult want;
  };
  const std::vector<Case> cases = {
      {{}, {.ok = true, .message = "The gateway can listen on tcp 0.0.0.0:502."}},
      {base::Fail(base::ErrnoError("listen tcp 0.0.0.0:502", EADDRINUSE)),
       {.ok = false, .message = inUse}},
      {base::Fail("listen tcp 0.0.0.0:502: bind: address already in use"),
       {.ok = false, .message = inUse}},
      {base::Fail("Only one usage of each socket address (protocol/network address/port) is "
                  "normally permitted."),
       {.ok = false, .message = inUse}},
      {base::Fail(base::ErrnoError("listen tcp 0.0.0.0:502", EACCES)),
       {.ok = false, .message = "listen tcp 0.0.0.0:502: Permission denied"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ListenResult("tcp 0.0.0.0:502", c.listen), c.want);
}

// A real second bind on a taken port reads as "in use", not as the system's text.
TEST(NetTest, ListenResultOfARealPortClash) {
  int first = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(first, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(first, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(first, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(first, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  int second = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(second, 0);
  base::Status st;
  if (bind(second, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    st = base::Fail(base::ErrnoError("bind", errno));
  }
  close(second);
  close(first);
  TestResult r = ListenResult("tcp 127.0.0.1", st);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "tcp 127.0.0.1 is already in use - by the running deployment of this gateway, or by "
            "another program.");
}

}  // namespace
}  // namespace tarveloquin::adapter
