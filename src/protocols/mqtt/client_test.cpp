// The client wrapper on its own, against mosquitto: the will, and a takeover by a second client.
#include "protocols/mqtt/client.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarveloquin::protocols::mqtt
