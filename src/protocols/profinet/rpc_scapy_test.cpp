// Record reads against a device's read implicit service played by scapy's pnio_rpc layers
// (python3-scapy from Debian) on 127.0.0.1; the device itself is found by DCP on an in-memory
// segment.
#include <gtest/gtest.h>

#include <thread>

#include "platform/udp.hpp"
#include "protocols/profinet/client.hpp"
#include "protocols/profinet/test_station.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::profinet {
namespace {

using namespace std::chrono_literals;

const Mac kRpcStation = {0x00, 0x1b, 0x1b, 0x00, 0x01, 0x01};
const Uuid kReadActivity = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Config RpcConfig(const std::string& segment, int port) {
  Config c;
  c.interface = segment;
  c.mac = rawlink::MacString(kRpcStation);
  c.rpcPort = port;
  c.timeout = 500ms;
  return c;
}

TEST(ProfinetRecordRead, RequestsAreNumberedAndAddressed) {
  rawlink::TestSegment seg("pn-rpc-seq");
  SimStation station(seg.Switch(), {kRpcStation, "plc", "127.0.0.1"});
  auto listener = platform::UdpSocket::Listen(base::Context(), "127.0.0.1:0");
  ASSERT_TRUE(listener);
  const int port =
      std::stoi(listener->LocalAddress().substr(listener->LocalAddress().rfind(':') + 1));
  Config cfg = RpcConfig("pn-rpc-seq", port);
  cfg.timeout = 100ms;
  Client client(cfg);
  for (std::uint8_t want = 1; want <= 2; ++want) {
    auto read = client.Inputs(base::Context(), 1, 1);  // nobody answers
    ASSERT_FALSE(read);
    EXPECT_TRUE(base::IsTimeout(read.error())) << read.error().Message();
    EXPECT_EQ(
        read.error().Message().rfind(
            fmt::format(
                "profinet: the device did not answer the record read (is UDP {} reachable?): ",
                port),
            0),
        0u)
        << read.error().Message();
    Bytes got(2000);
    platform::UdpPeer from;
    auto n =
        listener->ReceiveFrom(base::Context(), got, std::chrono::steady_clock::now() + 1s, from);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, 164u);
    EXPECT_EQ(got[64], want);
    EXPECT_EQ(got[80 + 27], want);
    EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 24),
              tarveloquin::testing::BytesFromHex("0000A0DE976CD1118271 0001 0101 002A"));
  }
}

TEST(ProfinetRecordRead, AgainstScapy) {
  const int port = tarveloquin::testing::FreePort();
  ScapyRpcDevice device(port);
  if (!device.skip.empty()) GTEST_SKIP() << device.skip;
  rawlink::TestSegment seg("pn-rpc-scapy");
  SimStation station(seg.Switch(), {kRpcStation, "plc", "127.0.0.1"});
  Client client(RpcConfig("pn-rpc-scapy", port));
  const base::Context ctx;

  struct Case {
    const char* name;
    std::uint16_t slot;
    bool outputs;
    std::string want;  // "state hex iops", or the error
  };
  const Case cases[] = {
      {"good inputs", 1, false, "good 1234 80"},
      {"outputs", 1, true, "good 5678 80"},
      {"outputs bad by device", 2, true, "bad by device 5678 40"},
      {"outputs bad by controller", 3, true, "bad by controller 5678 60"},
      {"bad by device", 2, false, "bad by device 1234 40"},
      {"bad by controller", 3, false, "bad by controller 1234 60"},
      {"status little-endian", 10, false,
       "profinet: the device refused the record access: invalid index (PNIOStatus 0xDE80B000)"},
      {"status big-endian", 11, false,
       "profinet: the device refused the record access: invalid index (PNIOStatus 0xDE80B000)"},
      {"a code without text", 12, false,
       "profinet: the device refused the record access (PNIOStatus 0xDE80BB00)"},
      {"an older sequence first", 13, false, "good 1234 80"},
      {"a record length past the datagram", 14, false, "good 1234 80"},
      {"fault", 15, false, "profinet: the device rejected the RPC (packet type 3)"},
      {"reject", 16, false, "profinet: the device rejected the RPC (packet type 6)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto io = c.outputs ? client.Outputs(ctx, c.slot, 1) : client.Inputs(ctx, c.slot, 1);
    const std::string got =
        io ? fmt::format("{} {} {:02x}", io->state, io->hex, io->iops) : io.error().Message();
    EXPECT_EQ(got, c.want) << device.peer->Stderr();
  }
  auto refused = client.Inputs(ctx, 10, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kPNIOError));
  EXPECT_FALSE(base::IsTimeout(refused.error()));

  auto im0 = client.ReadIM0(ctx);
  ASSERT_TRUE(im0) << im0.error().Message();
  EXPECT_EQ(im0->vendorId, 0x002A);
  EXPECT_EQ(im0->orderId, "6ES7 155-6AU01-0BN0");
  EXPECT_EQ(im0->serialNumber, "S C-X4U421302020");
  EXPECT_EQ(im0->softwareRevision, "V4.1.0");
  EXPECT_EQ(im0->imVersion, "1.1");
  EXPECT_EQ(im0->imSupported, 0x1E);
  auto im1 = client.ReadIM1(ctx);
  ASSERT_TRUE(im1) << im1.error().Message();
  EXPECT_EQ(im1->tagFunction, "pump station");
  EXPECT_EQ(im1->tagLocation, "hall 2");
  auto modules = client.Modules(ctx);
  ASSERT_TRUE(modules) << modules.error().Message();
  ASSERT_EQ(modules->size(), 2u);
  EXPECT_EQ((*modules)[0].subslot, 1);
  EXPECT_EQ((*modules)[1].subslot, 0x8000);

  auto silent = client.Inputs(ctx, 17, 1);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(base::IsTimeout(silent.error())) << silent.error().Message();

  // The device's output record is one tshark's PN-IO dissector reads without a note.
  Bytes request = RpcHeader(0, ObjectUuid(0x002A, 0x0101, 1), kReadActivity, 7, kOpReadImplicit,
                            kReadRequestSize);
  const Bytes body = ReadImplicitRequest(7, 0, 1, 1, kIndexOutputs, kRecordLength);
  request.insert(request.end(), body.begin(), body.end());
  auto sock = platform::UdpSocket::Dial(ctx, fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(sock) << sock.error().Message();
  ASSERT_TRUE(sock->Send(request));
  Bytes answer(65535);
  auto n = sock->Receive(ctx, answer, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(n) << n.error().Message();
  answer.resize(*n);
  tarveloquin::testing::TempDir dir;
  auto decoded =
      tarveloquin::testing::DecodeWithTshark({{request, true}, {answer, false}}, 34964, dir.Path(),
                                             {tarveloquin::testing::TsharkTransport::kUdp, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("PROFINET IO") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no PN-IO dissector";
  }
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  EXPECT_NE(decoded.text.find("SubstituteValue"), std::string::npos) << decoded.text;
}

}  // namespace
}  // namespace tarveloquin::protocols::profinet
