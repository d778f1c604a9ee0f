#include "protocols/uastack/tcp.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace tarveloquin::protocols::uastack {
namespace {

using namespace std::chrono_literals;

base::SteadyTime StreamDeadlineIn(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

// A listener on a free loopback port with one connection across it.
struct StreamPairFixture {
  Waker listenWaker;
  Waker clientWaker;
  TcpListener listener;
  TcpStream client;
  TcpStream served;

  StreamPairFixture() {
    auto l = TcpListener::Listen("127.0.0.1", 0, &listenWaker);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return;
    listener = std::move(*l);
    auto c = TcpStream::Dial("127.0.0.1", listener.Port(), StreamDeadlineIn(5s), &clientWaker);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return;
    client = std::move(*c);
    auto s = listener.Accept();
    EXPECT_TRUE(s) << s.error().Message();
    if (s) served = std::move(*s);
  }
  std::string Port() const { return std::to_string(listener.Port()); }
};

// The stack's sentences and kinds, which the server's quiet close and the client's reconnect
// go by, whatever the sockets underneath say.
TEST(UaTcp, FailuresKeepTheStacksSentencesAndKinds) {
  struct Case {
    const char* name;
    // Returns the failure and the sentence expected for it.
    std::function<std::pair<base::Status, std::string>(StreamPairFixture&)> run;
    const base::ErrorKind* kind;
  };
  const Case cases[] = {
      {"the peer closes",
       [](StreamPairFixture& f) {
         f.served.Close();
         char b[4];
         return std::pair(f.client.ReadFull(b, sizeof b, StreamDeadlineIn(5s)),
                          f.client.Peer() + ": connection closed by peer");
       },
       &base::kLostConnection},
      {"the deadline passes",
       [](StreamPairFixture& f) {
         char b[4];
         return std::pair(f.client.ReadFull(b, sizeof b, StreamDeadlineIn(30ms)),
                          f.client.Peer() + ": i/o timeout");
       },
       &base::kTimeout},
      {"the waker fires",
       [](StreamPairFixture& f) {
         f.clientWaker.Fire();
         char b[4];
         return std::pair(f.client.ReadFull(b, sizeof b, kNoDeadline),
                          f.client.Peer() + ": closed");
       },
       &base::kCanceled},
      {"the listener's waker fires",
       [](StreamPairFixture& f) {
         f.listenWaker.Fire();
         auto s = f.listener.Accept();
         return std::pair(s ? base::Status{} : base::Fail(s.error()),
                          std::string("listener: closed"));
       },
       &base::kCanceled},
      {"nobody listens",
       [](StreamPairFixture& f) {
         const std::uint16_t port = f.listener.Port();
         f.listener.Close();
         auto s = TcpStream::Dial("127.0.0.1", port, StreamDeadlineIn(5s), nullptr);
         return std::pair(s ? base::Status{} : base::Fail(s.error()),
                          "dial 127.0.0.1:" + f.Port() + ": Connection refused");
       },
       &base::kLostConnection},
      {"the port is taken",
       [](StreamPairFixture& f) {
         auto l = TcpListener::Listen("127.0.0.1", f.listener.Port(), nullptr);
         return std::pair(l ? base::Status{} : base::Fail(l.error()),
                          "listen 127.0.0.1:" + f.Port() + ": Address already in use");
       },
       &base::kAddressInUse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPairFixture f;
    ASSERT_TRUE(f.served.IsOpen());
    auto [st, want] = c.run(f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), want);
    EXPECT_TRUE(base::Is(st.error(), *c.kind)) << st.error().Message();
  }
}

TEST(UaTcp, BytesCrossAndAFiredWakerEndsAWaitingRead) {
  StreamPairFixture f;
  ASSERT_TRUE(f.served.IsOpen());
  ASSERT_TRUE(f.client.WriteAll("HELF", StreamDeadlineIn(5s)));
  char got[4];
  ASSERT_TRUE(f.served.ReadFull(got, sizeof got, StreamDeadlineIn(5s)));
  EXPECT_EQ(std::string(got, 4), "HELF");

  // The served side waits under the listener's waker, as the server's connections do until
  // they set their own.
  std::thread firer([&] { f.listenWaker.Fire(); });
  auto st = f.served.ReadFull(got, sizeof got, kNoDeadline);
  firer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled)) << st.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
