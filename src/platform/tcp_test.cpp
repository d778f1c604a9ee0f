#include "platform/tcp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <future>
#include <string_view>
#include <thread>

namespace tarveloquin::platform {
namespace {

using namespace std::chrono_literals;

base::SteadyTime In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A listening socket on 127.0.0.1 and a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(TcpConn, ExchangesBytesAndReportsTheEnd) {
  Listener server;
  auto conn = TcpConn::Dial({}, "127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_TRUE(conn->SetNoDelay(true));
  EXPECT_TRUE(conn->SetKeepAlive(15s));
  int peer = server.Accept();
  ASSERT_GE(peer, 0);

  const std::uint8_t hello[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(conn->Write({}, hello, In(2s)));
  std::array<std::uint8_t, 5> got{};
  ASSERT_EQ(::recv(peer, got.data(), got.size(), MSG_WAITALL), 5);
  EXPECT_EQ(got[4], 5);

  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  std::array<std::uint8_t, 2> two{};
  ASSERT_TRUE(conn->ReadFull({}, two, In(2s)));
  EXPECT_EQ(two[0], 'a');

  // The third byte, then the end of the stream.
  ::close(peer);
  std::array<std::uint8_t, 4> rest{};
  std::size_t n = 0;
  auto st = conn->ReadFull({}, rest, In(2s), &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(base::Is(st.error(), kConnectionClosed)) << st.error().Message();
  conn->Close();
  conn->Close();
  EXPECT_FALSE(conn->IsOpen());
}

TEST(TcpConn, ReadDeadlineAndCancellation) {
  Listener server;
  auto conn = TcpConn::Dial({}, "localhost", server.Port(), 2s);
  ASSERT_TRUE(conn) << conn.error().Message();
  int peer = server.Accept();
  std::array<std::uint8_t, 8> buf{};

  auto r = conn->Read({}, buf, In(30ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kTimeout)) << r.error().Message();

  // A read waiting with a far deadline is woken when its context stops; the connection stays
  // usable afterwards.
  base::CancelSource cancel;
  auto blocked =
      std::async(std::launch::async, [&] { return conn->Read(cancel.Get(), buf, In(60s)); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Message();
  ASSERT_EQ(::send(peer, "z", 1, 0), 1);
  r = conn->Read({}, buf, In(2s));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, 1u);
  ::close(peer);
}

// A reset reads as the system's reason, with the kinds the protocol links go by.
TEST(TcpConn, AResetReportsItsReason) {
  Listener server;
  auto conn = TcpConn::Dial({}, "127.0.0.1", server.Port(), 2s);
  ASSERT_TRUE(conn) << conn.error().Message();
  int peer = server.Accept();
  ASSERT_GE(peer, 0);
  const linger abort{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  ::close(peer);

  std::array<std::uint8_t, 4> buf{};
  auto r = conn->Read({}, buf, In(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "read tcp " + conn->RemoteAddress() + ": Connection reset by peer");
  EXPECT_TRUE(base::Is(r.error(), kConnectionClosed));
  EXPECT_TRUE(base::IsLostConnection(r.error()));
}

// How a peer ended a link that sat between exchanges: after an answer at once (a device that ends
// every link), a while after it (an idle timer), by a reset, or not at all.
TEST(TcpConn, APeersEndIsToldWithWhenItCame) {
  struct Case {
    const char* name;
    bool answer;                      // the peer sends data first
    std::chrono::milliseconds after;  // then ends the link this long after
    bool reset;
    bool end;
    PeerEnd want;
  };
  const Case cases[] = {
      {"up", true, 0ms, false, false, PeerEnd::kNo},
      {"ended with its answer", true, 0ms, false, true, PeerEnd::kWithAnswer},
      {"ended while idle", true, 300ms, false, true, PeerEnd::kWhileIdle},
      {"ended while idle, behind data not read", true, 300ms, false, true, PeerEnd::kWhileIdle},
      {"reset", true, 300ms, true, true, PeerEnd::kWithAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener server;
    auto conn = TcpConn::Dial({}, "127.0.0.1", server.Port(), 2s);
    ASSERT_TRUE(conn) << conn.error().Message();
    int peer = server.Accept();
    ASSERT_GE(peer, 0);
    const bool unread = std::string_view(c.name).find("not read") != std::string_view::npos;
    // An end with the answer follows it at once, before this side reads: however slow the
    // machine, the two arrive together.
    const bool endNow = c.end && c.after == 0ms && !c.reset;
    if (c.answer) {
      ASSERT_EQ(::send(peer, "ab", 2, 0), 2);
    }
    if (endNow) ::close(peer);
    if (c.answer && !unread) {
      std::array<std::uint8_t, 2> two{};
      ASSERT_TRUE(conn->ReadFull({}, two, In(2s)));
    }
    std::this_thread::sleep_for(c.after);
    if (c.reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    }
    if (c.end && !endNow) ::close(peer);
    // The end reaches this side in a moment; it is told the same however long after.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(conn->PeerEnded(), c.want);
    if (!c.end) ::close(peer);
  }
  EXPECT_EQ(TcpConn().PeerEnded(), PeerEnd::kNo);
}

TEST(TcpConn, DialFailures) {
  std::uint16_t port;
  {
    Listener gone;
    port = gone.Port();
  }
  auto conn = TcpConn::Dial({}, "127.0.0.1", port, 2s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), kConnectionRefused)) << conn.error().Message();
  EXPECT_TRUE(base::IsLostConnection(conn.error()));

  base::CancelSource cancel;
  cancel.Cancel();
  Listener server;
  conn = TcpConn::Dial(cancel.Get(), "127.0.0.1", server.Port(), 2s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), base::kCanceled));
}

TEST(TcpListener, AcceptsWakesOnStopAndRefusesATakenAddress) {
  auto listener = TcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string local = listener->LocalAddress();
  ASSERT_EQ(local.rfind("127.0.0.1:", 0), 0u) << local;
  const auto port = static_cast<std::uint16_t>(std::stoi(local.substr(local.find(':') + 1)));

  auto client = TcpConn::Dial(base::Context(), "127.0.0.1", port, 2s);
  ASSERT_TRUE(client) << client.error().Message();
  auto served = listener->Accept(base::Context());
  ASSERT_TRUE(served) << served.error().Message();
  const std::array<std::uint8_t, 3> hello{1, 2, 3};
  ASSERT_TRUE(client->Write(base::Context(), hello, In(2s)));
  std::array<std::uint8_t, 3> got{};
  ASSERT_TRUE(served->ReadFull(base::Context(), got, In(2s)));
  EXPECT_EQ(got, hello);

  auto taken = TcpListener::Listen(local);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), base::kAddressInUse)) << taken.error().Message();

  base::CancelSource cancel;
  auto waiting = std::async(std::launch::async, [&] { return listener->Accept(cancel.Get()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace tarveloquin::platform
