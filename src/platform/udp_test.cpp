#include "platform/udp.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/testsupport.hpp"

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

// True when the thread sleeps in the kernel (state S in procfs).
bool ThreadSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S';
}

base::SteadyTime UdpDeadline(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

TEST(SplitHostPort, Forms) {
  struct Case {
    std::string_view in;
    std::string host, port;
    bool ok;
  };
  const Case cases[] = {
      {"192.0.2.7:123", "192.0.2.7", "123", true},
      {"time.example:1123", "time.example", "1123", true},
      {"[fe80::1]:123", "fe80::1", "123", true},
      {":0", "", "0", true},
      {"192.0.2.7", "", "", false},
      {"fe80::1", "", "", false},
      {"[fe80::1]", "", "", false},
      {"[fe80::1:123", "", "", false},
      {"host:", "", "", false},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(got->first, c.host) << c.in;
      EXPECT_EQ(got->second, c.port) << c.in;
    }
  }
}

TEST(UdpSocket, ExchangeWithBoundSocket) {
  auto server = UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().Message();
  auto client = UdpSocket::Dial(base::Context(), server->LocalAddress());
  ASSERT_TRUE(client) << client.error().Message();

  const std::array<std::uint8_t, 3> ask = {1, 2, 3};
  ASSERT_TRUE(client->Send(ask));
  std::array<std::uint8_t, 16> buf{};
  UdpPeer from;
  auto n = server->ReceiveFrom(base::Context(), buf, UdpDeadline(2s), from);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(from.ToString(), client->LocalAddress());

  const std::array<std::uint8_t, 5> answer = {9, 8, 7, 6, 5};
  ASSERT_TRUE(server->SendTo(answer, from));
  std::array<std::uint8_t, 4> small{};  // a longer datagram is cut to the buffer
  auto got = client->Receive(base::Context(), small, UdpDeadline(2s));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(small, (std::array<std::uint8_t, 4>{9, 8, 7, 6}));
}

TEST(UdpSocket, ReceiveEndsAtDeadlineAsTimeout) {
  auto server = UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto client = UdpSocket::Dial(base::Context(), server->LocalAddress());
  ASSERT_TRUE(client);
  std::array<std::uint8_t, 8> buf{};
  auto start = std::chrono::steady_clock::now();
  auto got = client->Receive(base::Context(), buf, UdpDeadline(100ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);

  // The context's own deadline, when earlier, ends the wait too.
  got = client->Receive(base::Context().WithTimeout(50ms), buf, UdpDeadline(10s));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
}

TEST(UdpSocket, StoppedContextWakesWaitingReceive) {
  auto server = UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  auto client = UdpSocket::Dial(base::Context(), server->LocalAddress());
  ASSERT_TRUE(client);
  base::CancelSource cancel;
  std::array<std::uint8_t, 8> buf{};
  std::atomic<pid_t> tid{0};
  base::Result<std::size_t> got = 0;
  std::jthread receiver([&] {
    tid = ::gettid();
    got = client->Receive(cancel.Get(), buf, UdpDeadline(30s));
  });
  // Stop only once the receiver is blocked in the kernel, so the wake-up path is what ends it.
  ASSERT_TRUE(testing::WaitUntil([&] { return tid != 0 && ThreadSleeping(tid); }));
  auto start = std::chrono::steady_clock::now();
  cancel.Cancel();
  receiver.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  // A later receive with a live context is not ended by the old wake-up.
  ASSERT_TRUE(server->SendTo(std::array<std::uint8_t, 1>{7}, [&] {
    UdpPeer p;
    std::array<std::uint8_t, 1> ping{1};
    EXPECT_TRUE(client->Send(ping));
    EXPECT_TRUE(server->ReceiveFrom(base::Context(), buf, UdpDeadline(2s), p));
    return p;
  }()));
  auto again = client->Receive(base::Context(), buf, UdpDeadline(2s));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, 1u);
}

TEST(UdpSocket, ClosedPortAndCloseTwice) {
  // A port nobody listens on: loopback reports it refused, at once or at the deadline.
  // Below the kernel's ephemeral range: a port it just gave out could go to the client itself.
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreePort());
  auto probe = UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(probe);
  probe->Close();
  probe->Close();
  EXPECT_FALSE(probe->IsOpen());

  auto client = UdpSocket::Dial(base::Context(), address);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Send(std::array<std::uint8_t, 1>{1}));
  std::array<std::uint8_t, 8> buf{};
  auto got = client->Receive(base::Context(), buf, UdpDeadline(500ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::IsLostConnection(got.error()) || base::IsTimeout(got.error()))
      << got.error().Message();
  client->Close();
  client->Close();
  EXPECT_FALSE(client->Send(std::array<std::uint8_t, 1>{1}));
}

TEST(UdpSocket, DialUnknownHostFails) {
  auto got = UdpSocket::Dial(base::Context(), "no-such-host.invalid:123");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find("lookup no-such-host.invalid"), std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace tarveloquin::platform
