#include "support/scripted_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tarveloquin::testing {
namespace {

using namespace std::chrono_literals;

TEST(ScriptedUdpPeer, AnswersTheSenderOrKeepsSilent) {
  ScriptedUdpPeer peer([](const PeerBytes& request) -> std::vector<PeerBytes> {
    if (request.empty() || request[0] == 0) return {};
    return {PeerBytes{0xEE}, request};  // a stray reply, then the echo
  });
  auto socket = platform::UdpSocket::Dial({}, "127.0.0.1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(socket.has_value()) << socket.error().Message();
  PeerBytes buf(16);
  ASSERT_TRUE(socket->Send(PeerBytes{1, 2}).has_value());
  auto stray = socket->Receive({}, buf, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(stray.has_value());
  EXPECT_EQ(PeerBytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*stray)),
            PeerBytes{0xEE});
  auto echo = socket->Receive({}, buf, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(PeerBytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*echo)),
            (PeerBytes{1, 2}));
  ASSERT_TRUE(socket->Send(PeerBytes{0}).has_value());
  auto silent = socket->Receive({}, buf, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(base::IsTimeout(silent.error()));
  EXPECT_EQ(peer.Received(), 2);
}

}  // namespace
}  // namespace tarveloquin::testing
