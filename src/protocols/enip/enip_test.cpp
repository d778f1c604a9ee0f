// The layer as the PCCC client uses it (the Logix client's side is tested with its client), and
// the helpers both share.
#include "protocols/enip/enip.hpp"

#include <gtest/gtest.h>

#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::enip {
namespace {

using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

TEST(Enip, HeaderRoundTrip) {
  const Header h{.command = 0x6F,
                 .length = 300,
                 .session = 0xDEADBEEF,
                 .status = 3,
                 .context = 0x0102030405060708,
                 .options = 9};
  const Bytes bytes = EncodeHeader(h);
  ASSERT_EQ(bytes.size(), kHeaderSize);
  EXPECT_EQ(bytes[12], 0x08);  // little-endian sender context
  const Header back = DecodeHeader(bytes);
  EXPECT_EQ(back.command, h.command);
  EXPECT_EQ(back.length, h.length);
  EXPECT_EQ(back.session, h.session);
  EXPECT_EQ(back.status, h.status);
  EXPECT_EQ(back.context, h.context);
  EXPECT_EQ(back.options, h.options);
}

// A PCCC-worded session: a zero sender context, a reply of three items accepted, a dial failure
// naming the host alone, and a close that unregisters.
TEST(Enip, PcccVariantExchange) {
  std::atomic<std::uint64_t> context{99};
  std::atomic<int> unregistered{0};
  ScriptedPeer peer([&](PeerSession& s) {
    if (!s.Read(28)) return;
    Bytes reply = EncodeHeader({.command = kRegisterSession, .length = 4, .session = 7});
    reply.insert(reply.end(), {1, 0, 0, 0});
    s.Send(reply);
    auto header = s.Read(kHeaderSize);
    if (!header) return;
    const Header h = DecodeHeader(*header);
    if (!s.Read(h.length)) return;
    context = h.context;
    const Bytes body = {0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0xB2, 0, 2, 0, 'o', 'k', 0, 0, 0, 0};
    Bytes out = EncodeHeader(
        {.command = kSendRRData, .length = static_cast<std::uint16_t>(body.size()), .session = 7});
    out.insert(out.end(), body.begin(), body.end());
    s.Send(out);
    auto last = s.Read(kHeaderSize);
    if (last && DecodeHeader(*last).command == kUnRegisterSession) ++unregistered;
  });
  const Endpoint endpoint{.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s};
  Session session;
  const Bytes cip = {0x4B, 0x02};
  auto got = Exchange(base::Context(), kPccc, endpoint, session, cip, 512);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(got->begin(), got->end()), "ok");
  EXPECT_EQ(context.load(), 0u);
  EXPECT_EQ(session.handle, 7u);
  Close(endpoint, session);
  EXPECT_FALSE(session.conn.IsOpen());
  EXPECT_EQ(session.handle, 0u);
  EXPECT_TRUE(tarveloquin::testing::WaitUntil([&] { return unregistered.load() == 1; }));

  const int port = tarveloquin::testing::FreePort();
  Session refused;
  auto dial = Connect(
      base::Context(), kPccc,
      {.host = "127.0.0.1", .port = static_cast<std::uint16_t>(port), .timeout = 300ms}, refused);
  ASSERT_FALSE(dial.has_value());
  EXPECT_EQ(dial.error().Message().rfind("pccc: connecting to 127.0.0.1: ", 0), 0u)
      << dial.error().Message();
}

}  // namespace
}  // namespace tarveloquin::protocols::enip
