// The serving task on real sockets: binding, retrying a held port on the destination's clock,
// stopping, and a conversation with an independent BACnet client (node-bacnet, tests/bacnet_peer).
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "platform/udp.hpp"
#include "protocols/bacnetdevice/destination.hpp"
#include "protocols/bacnetdevice/test_support.hpp"
#include "support/peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::bacnetdevice {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::WaitUntil;

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::unique_ptr<Destination> Device(int port, adapter::Deps deps) {
  deps.name = "bms";
  auto d = NewDestination(
      base::Json{{"host", "127.0.0.1"}, {"port", port}, {"deviceInstance", 260001}}, deps);
  EXPECT_TRUE(d);
  return d ? std::move(*d) : nullptr;
}

bool StateIs(Destination& d, std::string_view state) { return d.Status().state == state; }

TEST(BacnetDeviceServing, AnswersAndStops) {
  const std::size_t before = OpenDescriptors();
  const int port = tarveloquin::testing::FreePort();
  Logged log;
  auto d = Device(port, {.logf = log.Fn()});
  d->Start(base::Context());
  ASSERT_TRUE(WaitUntil([&] { return StateIs(*d, "connected"); }));
  {
    base::Context ctx;
    auto client = platform::UdpSocket::Dial(ctx, fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(client);
    // A datagram over the 1600-octet buffer is dropped, whatever its BVLC length names (the
    // first 1600 or 1601 octets); the Who-Is behind them is answered first.
    for (const char* bvlc : {"81 0A 06 40", "81 0A 06 41"}) {
      Bytes tooLong = BytesFromHex(std::string(bvlc) + " 01 04 00 05 01 0C 0C 02 03 F7 A1 19 4D");
      tooLong.resize(1700);
      ASSERT_TRUE(client->Send(tooLong));
    }
    ASSERT_TRUE(client->Send(BytesFromHex("81 0B 00 08 01 00 10 08")));
    std::array<std::uint8_t, 1600> buf{};
    auto n = client->Receive(ctx, buf, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(base::HexSpaced(std::span(buf.data(), *n)), std::string("81 0A 00 14 01 00 ") + kIAm);
  }
  const auto start = std::chrono::steady_clock::now();
  d->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(d->Status().state, "disconnected");
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_EQ(log.Lines().at(0),
            fmt::format("info destination bms: BACnet/IP device 260001 listening on udp "
                        "127.0.0.1:{} with 0 objects",
                        port));
  // The parent context ending ends the task as well.
  base::CancelSource parent;
  d->Start(parent.Get());
  ASSERT_TRUE(WaitUntil([&] { return StateIs(*d, "connected"); }));
  parent.Cancel();
  EXPECT_TRUE(WaitUntil([&] { return StateIs(*d, "disconnected"); }));
  d->Close();
}

TEST(BacnetDeviceServing, RetriesAHeldPortOnItsClock) {
  const int port = tarveloquin::testing::FreePort();
  base::Context ctx;
  auto holder = platform::UdpSocket::Listen(ctx, fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(holder);
  base::FakeClock clock;
  Logged log;
  auto d = Device(port, {.logf = log.Fn(), .clock = &clock});
  d->Start(ctx);
  ASSERT_TRUE(WaitUntil([&] { return StateIs(*d, "error"); }));
  EXPECT_NE(d->Status().lastError.find("in use"), std::string::npos) << d->Status().lastError;
  ASSERT_TRUE(clock.WaitForSleepers(1));
  // Another attempt after 5 s still finds the port held: one warning, the status unchanged.
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(d->Status().state, "error");
  holder->Close();
  clock.Advance(4900ms);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(d->Status().state, "error");
  clock.Advance(100ms);
  ASSERT_TRUE(WaitUntil([&] { return StateIs(*d, "connected"); }));
  const auto start = std::chrono::steady_clock::now();
  d->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(d->Status().state, "disconnected");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0], "warning destination bms: " + std::string(lines[0].substr(25)));
  EXPECT_NE(lines[0].find("in use"), std::string::npos);
  EXPECT_NE(lines[1].find("listening on udp"), std::string::npos);
}

// Serving is IPv4 only, like the connection test: an IPv6 listen host is an error, retried.
TEST(BacnetDeviceServing, RefusesAnIpv6Host) {
  base::FakeClock clock;
  auto d = NewDestination(base::Json{{"host", "::1"}, {"port", tarveloquin::testing::FreePort()}},
                          {.clock = &clock});
  ASSERT_TRUE(d);
  (*d)->Start(base::Context());
  ASSERT_TRUE(WaitUntil([&] { return StateIs(**d, "error"); }));
  EXPECT_EQ((*d)->Status().lastError, "lookup ::1: no IPv4 address");
  (*d)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnetdevice
