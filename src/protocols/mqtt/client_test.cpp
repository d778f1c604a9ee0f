// The client wrapper on its own, against mosquitto: the will, and a takeover by a second client.
#include "protocols/mqtt/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocols/mqtt/testbroker.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mqtt {
namespace {

using tarveloquin::testing::TempDir;

TEST(MqttClient, WillIsPublishedWhenTheConnectionEndsUncleanly) {
  if (!testing::BrokerAvailable()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  testing::Broker broker(dir.Path());
  ASSERT_TRUE(broker.Start()) << broker.Log();
  testing::Subscriber sub(broker.Port(), "state/#");
  ASSERT_TRUE(sub.Ready());

  const std::string uri = "tcp://127.0.0.1:" + std::to_string(broker.Port());
  int lost = 0;
  auto first = Client::Make({.serverUri = uri,
                             .clientId = "node-1",
                             .will = Will{.topic = "state/node-1", .payload = "offline", .qos = 1}},
                            {.onLost = [&lost](const std::string&) { ++lost; }}, {});
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->ConnectNow(std::chrono::seconds(8)));
  ASSERT_TRUE((*first)->Connected());
  ASSERT_TRUE((*first)->Publish("state/node-1", "online", 1, false, std::chrono::seconds(8)));
  EXPECT_EQ(sub.Next().value_or(""), "state/node-1|1|0|online");

  // A second connection with the same identifier takes the session over: the broker drops the
  // first one without a DISCONNECT from it, and publishes its will.
  auto second = Client::Make({.serverUri = uri, .clientId = "node-1"}, {}, {});
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->ConnectNow(std::chrono::seconds(8)));
  EXPECT_EQ(sub.Next().value_or(""), "state/node-1|1|0|offline");
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return !(*first)->Connected(); }));
  (*first)->Close();
  EXPECT_EQ(lost, 1);
  auto refused = (*first)->Publish("x", "y", 0, false, std::chrono::seconds(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "the broker connection is not open");
}

TEST(MqttClient, ConnectNowReportsTheLibrarysError) {
  auto c = Client::Make({.serverUri = "tcp://127.0.0.1:1", .clientId = "x"}, {}, {});
  ASSERT_TRUE(c);
  auto st = (*c)->ConnectNow(std::chrono::seconds(8));
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().Message().empty());
  EXPECT_FALSE(base::IsTimeout(st.error()));
  EXPECT_FALSE(Client::Make({.serverUri = "gopher://h:1", .clientId = "x"}, {}, {}));
}

// A peer that takes TCP connections and never answers: the library is still connecting when the
// caller's time runs out, and a second attempt must neither overlap it nor wait past its own time.
TEST(MqttClient, ConnectNowKeepsItsTimeOutWhileTheLibraryStillConnects) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto c = Client::Make(
      {.serverUri = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), .clientId = "x"}, {},
      {});
  ASSERT_TRUE(c);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto start = std::chrono::steady_clock::now();
    auto st = (*c)->ConnectNow(std::chrono::seconds(2));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::IsTimeout(st.error())) << st.error().Message();
    EXPECT_GE(took, std::chrono::milliseconds(1900));
    EXPECT_LT(took, std::chrono::milliseconds(2900));
  }
  (*c)->Close();
  c->reset();
  ::close(fd);
}

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
