#include "platform/socket_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "platform/tcp.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

// How many descriptors this process holds.
int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n - 1;  // the directory iterator's own
}

bool DescriptorIsClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

SocketFd NewSocketFd() {
  auto waiter = Waiter::Open();
  EXPECT_TRUE(waiter) << waiter.error().Message();
  return {::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), std::move(*waiter)};
}

// Each descriptor and its waiter's eventfd are closed exactly once, by their one owner: a move
// hands both over, a move onto an open socket closes that one's first, and Close may come twice.
TEST(SocketFd, ClosesWhatItOwnsOnceThroughMoves) {
  const int before = OpenDescriptorCount();
  {
    SocketFd a = NewSocketFd();
    const int fdA = a.Fd();
    ASSERT_GE(fdA, 0);
    EXPECT_EQ(OpenDescriptorCount(), before + 2);

    SocketFd b(std::move(a));
    EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(a.Fd(), -1);     // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(b.Fd(), fdA);
    EXPECT_EQ(OpenDescriptorCount(), before + 2);

    SocketFd c = NewSocketFd();
    const int fdC = c.Fd();
    c = std::move(b);
    EXPECT_TRUE(DescriptorIsClosed(fdC));
    EXPECT_EQ(c.Fd(), fdA);
    EXPECT_FALSE(b.IsOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(OpenDescriptorCount(), before + 2);

    SocketFd& same = c;
    c = std::move(same);
    EXPECT_EQ(c.Fd(), fdA);
    EXPECT_FALSE(c.LocalAddress().empty());

    c.Close();
    c.Close();
    EXPECT_TRUE(DescriptorIsClosed(fdA));
    EXPECT_EQ(c.LocalAddress(), "");
    EXPECT_EQ(OpenDescriptorCount(), before);

    SocketFd d = NewSocketFd();
    EXPECT_EQ(OpenDescriptorCount(), before + 2);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// The sockets built on it: a moved connection, listener or UDP socket leaves one owner, and a
// move onto an open one closes the one it replaces.
TEST(SocketFd, SocketsMoveTheirDescriptor) {
  const int before = OpenDescriptorCount();
  {
    auto listener = TcpListener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().Message();
    const std::string& local = listener->LocalAddress();
    const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.rfind(':') + 1)));
    auto first = TcpConn::Dial({}, "127.0.0.1", port, 2s);
    auto second = TcpConn::Dial({}, "127.0.0.1", port, 2s);
    ASSERT_TRUE(first && second);
    auto acceptedA = listener->Accept({});
    auto acceptedB = listener->Accept({});
    ASSERT_TRUE(acceptedA && acceptedB);
    const int replaced = second->Descriptor();
    const int kept = first->Descriptor();
    const int open = OpenDescriptorCount();
    *second = std::move(*first);
    EXPECT_TRUE(DescriptorIsClosed(replaced));
    EXPECT_EQ(second->Descriptor(), kept);
    EXPECT_FALSE(first->IsOpen());               // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(OpenDescriptorCount(), open - 2);  // the socket and its waiter

    TcpListener moved(std::move(*listener));
    EXPECT_FALSE(listener->IsOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(moved.IsOpen());

    auto udp = UdpSocket::Listen(base::Context(), "127.0.0.1:0");
    ASSERT_TRUE(udp);
    UdpSocket other = std::move(*udp);
    EXPECT_FALSE(udp->IsOpen());  // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(other.LocalAddress().empty());
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace tarveloquin::platform
