#include "protocols/egd/frames.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "protocols/egd/test_datagrams.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::egd {
namespace {

TEST(EgdFrames, DecodesTheHeader) {
  const Bytes datagram = EgdDatagram({.exchange = 0x01020304,
                                      .producer = {192, 168, 1, 20},
                                      .status = 6,
                                      .requestId = 0x1234,
                                      .data = {0xAA, 0xBB, 0xCC}});
  auto x = Decode(datagram, "192.168.1.20:18246");
  ASSERT_TRUE(x) << x.error().Message();
  EXPECT_EQ(x->type, 0x0D);
  EXPECT_EQ(x->version, 1);
  EXPECT_EQ(x->requestId, 0x1234);
  EXPECT_EQ(x->producerId, "192.168.1.20");
  EXPECT_EQ(x->exchangeId, 0x01020304u);
  EXPECT_EQ(x->timestamp, (std::uint64_t{500'000'000} << 32) | 1'767'225'600);
  EXPECT_EQ(x->status, 6u);
  EXPECT_EQ(x->statusText, "refresh error");
  EXPECT_EQ(x->configSignature, 0xA5A5A5A5u);
  EXPECT_EQ(x->data, (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(x->source, "192.168.1.20:18246");

  EXPECT_EQ(Decode(Bytes(31, 0), "").error().Message(), "egd: datagram too short (31 bytes)");
  auto bare = Decode(Bytes(32, 0), "");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->data.empty());
  EXPECT_EQ(bare->statusText, "no new data");

  const std::pair<std::uint32_t, std::string> texts[] = {
      {0, "no new data"},
      {1, "ok"},
      {2, "consumed"},
      {3, "SNTP/time error"},
      {4, "exchange definition error"},
      {5, "see EGD status table"},
      {6, "refresh error"},
      {10, "IP error"},
      {30, "exchange deleted"},
      {0xFFFFFFFF, "see EGD status table"},
  };
  for (const auto& [status, text] : texts) EXPECT_EQ(StatusText(status), text) << status;
}

TEST(EgdFrames, TsharkDecodesTheDatagrams) {
  tarveloquin::testing::TempDir dir;
  const Bytes five = EgdDatagram(
      {.exchange = 5, .producer = {10, 0, 0, 5}, .data = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}});
  const Bytes twelve = EgdDatagram({.exchange = 12, .producer = {10, 0, 0, 6}, .status = 0});
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {{five, true}, {twelve, true}}, 18246, dir.Path(),
      {.transport = tarveloquin::testing::TsharkTransport::kUdp});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  // What tshark reads from the datagrams is what the decoder reads.
  for (const Bytes& datagram : {five, twelve}) {
    auto x = Decode(datagram, "127.0.0.1:40000");
    ASSERT_TRUE(x);
    const std::vector<std::string> fields = {
        fmt::format("Type: {}", x->type),
        fmt::format("Version: {}", x->version),
        fmt::format("RequestID: {}", x->requestId),
        fmt::format("ProducerID: {}", x->producerId),
        fmt::format("ExchangeID: 0x{:08x}", x->exchangeId),
        fmt::format("({})", x->status),
        fmt::format("ConfigSignature: {}", x->configSignature),
    };
    for (const std::string& f : fields) {
      EXPECT_NE(decoded.text.find(f), std::string::npos) << f << "\n" << decoded.text;
    }
  }
  EXPECT_NE(decoded.text.find("Data: 0100000078563412"), std::string::npos) << decoded.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::egd
