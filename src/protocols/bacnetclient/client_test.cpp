#include "protocols/bacnetclient/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnetclient/test_replies.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::bacnetclient {
namespace {

using namespace std::chrono_literals;
using bacnet::AppTag;
using bacnet::ObjectType;
using bacnet::PropertyID;
using bacnet::Value;
using testing::PeerBytes;

const PropertyRef kAi1{.object = {.type = ObjectType::kAnalogInput, .instance = 1}};

Config LocalDevice(std::uint16_t port, int timeoutSec = 1, int retries = 0) {
  return {.host = "127.0.0.1", .port = port, .timeoutSec = timeoutSec, .retries = retries};
}

// The APDU of a request datagram as the client sends it (BVLC, NPDU without addresses).
struct SeenRequest {
  std::uint8_t bvlcFunction = 0;
  std::uint8_t npduControl = 0;
  Bytes apdu;
};
SeenRequest Seen(const PeerBytes& datagram) {
  SeenRequest s;
  if (datagram.size() < 6) return s;
  s.bvlcFunction = datagram[1];
  s.npduControl = datagram[5];
  s.apdu.assign(datagram.begin() + 6, datagram.end());
  return s;
}
std::uint8_t InvokeOf(const PeerBytes& datagram) { return datagram.size() > 8 ? datagram[8] : 0; }

TEST(BacnetClient, ReadsWithTheFirstInvokeIdOne) {
  std::mutex mu;
  std::vector<SeenRequest> seen;
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    std::lock_guard lock(mu);
    seen.push_back(Seen(request));
    return {DeviceDatagram(ComplexAck(InvokeOf(request), 12, kReadAckReal))};
  });
  Client client(LocalDevice(peer.Port()));
  EXPECT_EQ(client.LocalAddr(), "");
  auto v = client.ReadProperty(base::Context(), kAi1);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (Value{.tag = AppTag::kReal, .realValue = 21.5f}));
  EXPECT_NE(client.LocalAddr(), "");
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bvlcFunction, 0x0A);
  EXPECT_EQ(seen[0].npduControl, 0x04);  // expecting a reply
  EXPECT_EQ(seen[0].apdu, BuildReadProperty(1, kAi1));
  client.Close();
  EXPECT_EQ(client.LocalAddr(), "");
}

TEST(BacnetClient, InvokeIdWrapsAfter255) {
  Client client(LocalDevice(1));
  for (int i = 1; i <= 255; ++i) ASSERT_EQ(client.NextInvokeID(), i);
  EXPECT_EQ(client.NextInvokeID(), 0);
  EXPECT_EQ(client.NextInvokeID(), 1);
}

// Replies that are not this exchange's are passed over while the wait goes on.
TEST(BacnetClient, SkipsStrayDatagrams) {
  testing::ScriptedUdpPeer peer([](const PeerBytes& request) -> std::vector<PeerBytes> {
    const std::uint8_t id = InvokeOf(request);
    Bytes iam{0x10, 0x00};
    iam.insert(iam.end(), kIAmData.begin(), kIAmData.end());
    return {
        DeviceDatagram(iam),                                                // an I-Am
        DeviceDatagram(Bytes{0x10, 0x08}),                                  // a Who-Is
        DeviceDatagram(ComplexAck(id + 1, 12, kReadAckReal)),               // another invoke id
        DeviceDatagram(Bytes{0x60, static_cast<std::uint8_t>(id + 1), 9}),  // a Reject of another
        DeviceDatagram(Bytes{0x38, static_cast<std::uint8_t>(id + 1), 0, 4, 12}),  // segmented
        PeerBytes{0x81, 0x0A, 0x00},                                               // no BVLC
        PeerBytes{0x81, 0x00, 0x00, 0x06, 0x00, 0x00},  // BVLC-Result success
        DeviceDatagram(ComplexAck(id, 12, kReadAckReal)),
    };
  });
  Client client(LocalDevice(peer.Port()));
  auto v = client.ReadProperty(base::Context(), kAi1);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->realValue, 21.5f);
}

TEST(BacnetClient, DeviceRefusalsEndTheExchange) {
  struct Case {
    const char* name;
    std::function<Bytes(std::uint8_t id)> reply;
    std::string want;
  } cases[] = {
      {"error", [](std::uint8_t id) { return Bytes{0x50, id, 0x0C, 0x91, 0x01, 0x91, 0x1F}; },
       "reading analog-input:1 present-value: bacnet: device returned error object/unknown-object"},
      {"reject",
       [](std::uint8_t id) {
         return Bytes{0x60, id, 0x09};
       },
       "reading analog-input:1 present-value: bacnet: device rejected the request: "
       "unrecognized-service"},
      {"abort",
       [](std::uint8_t id) {
         return Bytes{0x71, id, 0x00};
       },
       "reading analog-input:1 present-value: bacnet: device aborted the request: other"},
      {"wrong service", [](std::uint8_t id) { return ComplexAck(id, 15, kReadAckReal); },
       "bacnet: expected a ReadProperty ACK, got service 15"},
      {"segmented",
       [](std::uint8_t id) {
         return Bytes{0x38, id, 0x00, 0x04, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01};
       },
       "reading analog-input:1 present-value: bacnet: segmented responses are not supported by "
       "this client; read fewer properties per request, or a smaller array slice"},
      {"no value",
       [](std::uint8_t id) {
         return ComplexAck(id, 12, Bytes{0x0C, 0, 0, 0, 1});
       },
       "reading analog-input:1 present-value: bacnet: ReadProperty ACK contained no value"},
  };
  for (const Case& c : cases) {
    testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
      return {DeviceDatagram(c.reply(InvokeOf(request)))};
    });
    Client client(LocalDevice(peer.Port(), 5));
    const auto start = std::chrono::steady_clock::now();
    auto v = client.ReadProperty(base::Context(), kAi1);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().Message(), c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.name << ": ended at once";
    EXPECT_EQ(peer.Received(), 1) << c.name;
  }
}

// A reply with the right invoke id but from another port is not the device's.
TEST(BacnetClient, IgnoresTheRightReplyFromAnotherPort) {
  std::atomic<int> clientPort{0};
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    const Bytes reply = DeviceDatagram(ComplexAck(InvokeOf(request), 12, kReadAckReal));
    if (request.size() > 14 && request[14] == 0x02) return {reply};  // analog-input 2: answer
    auto to = platform::UdpSocket::Dial(base::Context(),
                                        "127.0.0.1:" + std::to_string(clientPort.load()));
    if (to) (void)to->Send(reply);
    return {};
  });
  Client client(LocalDevice(peer.Port()));
  const PropertyRef ai2{.object = {.type = ObjectType::kAnalogInput, .instance = 2}};
  ASSERT_TRUE(client.ReadProperty(base::Context(), ai2));  // opens the socket
  const std::string local = client.LocalAddr();
  clientPort = std::stoi(local.substr(local.rfind(':') + 1));
  auto v = client.ReadProperty(base::Context(), kAi1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), base::kTimeout)) << v.error().Message();
}

TEST(BacnetClient, SilentDeviceGetsEverySendThenATimeout) {
  testing::ScriptedUdpPeer silent([](const PeerBytes&) { return std::vector<PeerBytes>{}; });
  Client client(LocalDevice(silent.Port(), 1, 2));
  const auto start = std::chrono::steady_clock::now();
  auto v = client.ReadProperty(base::Context(), kAi1);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "reading analog-input:1 present-value: bacnet: no reply from 127.0.0.1:" +
                std::to_string(silent.Port()) + " within 1s");
  EXPECT_TRUE(base::Is(v.error(), base::kTimeout));
  EXPECT_EQ(silent.Received(), 3);
  EXPECT_GE(took, 2900ms);
  // The socket stays open for the next exchange.
  EXPECT_NE(client.LocalAddr(), "");
}

TEST(BacnetClient, CallersDeadlineEndsTheExchange) {
  testing::ScriptedUdpPeer silent([](const PeerBytes&) { return std::vector<PeerBytes>{}; });
  Client client(LocalDevice(silent.Port(), 5, 2));
  const auto start = std::chrono::steady_clock::now();
  auto v = client.ReadProperty(base::Context().WithTimeout(300ms), kAi1);
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::IsTimeout(v.error())) << v.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(silent.Received(), 1);
}

// Reads from two tasks share one client: the exchanges take turns and none takes the other's
// reply.
TEST(BacnetClient, TwoTasksShareOneClient) {
  testing::ScriptedUdpPeer peer(
      [](const PeerBytes& request) -> std::vector<PeerBytes> {
        // The value is the instance asked for, as a real: 1.0 or 2.0.
        const bool two = request.size() > 14 && request[14] == 2;
        Bytes data = kReadAckReal;
        data[9] = two ? 0x40 : 0x3F;
        data[10] = two ? 0x00 : 0x80;
        data[11] = 0x00;
        return {DeviceDatagram(ComplexAck(InvokeOf(request), 12, data))};
      },
      2ms);
  Client client(LocalDevice(peer.Port()));
  std::atomic<int> wrong{0};
  auto reader = [&](std::uint32_t instance) {
    const PropertyRef ref{.object = {.type = ObjectType::kAnalogInput, .instance = instance}};
    for (int i = 0; i < 20; ++i) {
      auto v = client.ReadProperty(base::Context(), ref);
      if (!v || v->realValue != static_cast<float>(instance)) ++wrong;
    }
  };
  std::thread a(reader, 1);
  std::thread b(reader, 2);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peer.Received(), 40);
}

TEST(BacnetClient, WritesAndRelinquishes) {
  std::mutex mu;
  std::vector<Bytes> apdus;
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    std::lock_guard lock(mu);
    apdus.push_back(Seen(request).apdu);
    if (apdus.size() == 3) return {DeviceDatagram(ComplexAck(InvokeOf(request), 15, {}))};
    return {DeviceDatagram(Bytes{0x20, InvokeOf(request), 0x0F})};
  });
  Client client(LocalDevice(peer.Port()));
  const PropertyRef av3{.object = {.type = ObjectType::kAnalogValue, .instance = 3}};
  ASSERT_TRUE(client.WriteProperty(base::Context(), av3,
                                   Value{.tag = AppTag::kReal, .realValue = 21.5f}, 8));
  ASSERT_TRUE(client.Relinquish(base::Context(), av3, 8));
  auto wrongKind = client.WriteProperty(base::Context(), av3, Value{}, 0);
  ASSERT_FALSE(wrongKind);
  EXPECT_EQ(wrongKind.error().Message(),
            "bacnet: expected a SimpleACK for WriteProperty, got PDU type 3");
  for (int bad : {0, 17}) {
    auto refused = client.Relinquish(base::Context(), av3, static_cast<std::uint8_t>(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(),
              "bacnet: relinquish needs a priority of 1-16, got " + std::to_string(bad));
  }
  auto badPriority = client.WriteProperty(base::Context(), av3, Value{}, 17);
  ASSERT_FALSE(badPriority);
  std::lock_guard lock(mu);
  ASSERT_EQ(apdus.size(), 3u);  // the refusals sent nothing
  EXPECT_EQ(apdus[0], (Bytes{0x00, 0x05, 0x01, 0x0F, 0x0C, 0x00, 0x80, 0x00, 0x03, 0x19,
                             0x55, 0x3E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x3F, 0x49, 0x08}));
  EXPECT_EQ(Bytes(apdus[1].end() - 5, apdus[1].end()), (Bytes{0x3E, 0x00, 0x3F, 0x49, 0x08}));
}

TEST(BacnetClient, MultipleProperties) {
  std::mutex mu;
  std::vector<Bytes> apdus;
  testing::ScriptedUdpPeer peer([&](const PeerBytes& request) -> std::vector<PeerBytes> {
    std::lock_guard lock(mu);
    const Bytes apdu = Seen(request).apdu;
    apdus.push_back(apdu);
    if (apdu.size() > 3 && apdu[3] == 14)
      return {DeviceDatagram(ComplexAck(apdu[2], 14, kRpmAckWithError))};
    return {DeviceDatagram(Bytes{0x20, apdu[2], 0x10})};
  });
  Client client(LocalDevice(peer.Port()));
  std::vector<PropertyResult> results;
  auto read = client.ReadPropertyMultiple(
      base::Context(), {kAi1, {.object = kAi1.object, .property = PropertyID::kUnits}}, results);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[1].err);
  ASSERT_TRUE(client.WritePropertyMultiple(
      base::Context(), {{.ref = kAi1, .value = Value{.tag = AppTag::kReal, .realValue = 1}}}));
  std::vector<PropertyResult> nothing;
  auto none = client.ReadPropertyMultiple(base::Context(), {}, nothing);
  ASSERT_FALSE(none);
  EXPECT_EQ(client.NextInvokeID(), 3);  // the refused request took no invoke id
  std::lock_guard lock(mu);
  ASSERT_EQ(apdus.size(), 2u);
  EXPECT_EQ(apdus[0][2], 1);
  EXPECT_EQ(apdus[1][2], 2);
}

TEST(BacnetClient, WhoIsKeepsOneAnswerPerInstance) {
  testing::ScriptedUdpPeer peer([](const PeerBytes& request) -> std::vector<PeerBytes> {
    if (Seen(request).bvlcFunction != 0x0B || Seen(request).npduControl != 0x00) return {};
    Bytes iam{0x10, 0x00};
    iam.insert(iam.end(), kIAmData.begin(), kIAmData.end());
    Bytes other = iam;
    other[6] = 0xD3;  // device 1235
    return {DeviceDatagram(iam), DeviceDatagram(Bytes{0x10, 0x00, 0x21, 0x01}), DeviceDatagram(iam),
            DeviceDatagram(other)};
  });
  Client client(LocalDevice(peer.Port()));
  const auto start = std::chrono::steady_clock::now();
  auto found = client.WhoIs(base::Context(), -1, -1, 300ms);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].device.instance, 1234u);
  EXPECT_EQ((*found)[0].address, "127.0.0.1:" + std::to_string(peer.Port()));
  EXPECT_EQ((*found)[1].device.instance, 1235u);
}

TEST(BacnetClient, ConfigurationErrorsComeFromTheFirstExchange) {
  struct Case {
    Config config;
    std::string want;
  } cases[] = {
      {{.port = 47808}, "reading analog-input:1 present-value: bacnet: device needs a \"host\""},
      {{.host = "127.0.0.1", .port = 47808, .network = 5},
       "reading analog-input:1 present-value: bacnet: routing to network 5 needs a \"mac\" "
       "address"},
      {{.host = "no-such-host.invalid", .port = 47808, .timeoutSec = 1},
       "reading analog-input:1 present-value: bacnet: resolving no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    Client client(c.config);
    auto v = client.ReadProperty(base::Context().WithTimeout(5s), kAi1);
    ASSERT_FALSE(v) << c.want;
    EXPECT_EQ(v.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(client.LocalAddr(), "");
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetclient
