#include "protocols/hartip/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "protocols/hartip/test_peer.hpp"
#include "sources/answered.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::hartip {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
namespace tp = testpeer;

const Address kClientDevice{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456};

// The reply frame of a field device to `request` with `data` (status bytes first).
Bytes ReplyFrame(const Frame& request, Bytes data) {
  return Frame{.delimiter = static_cast<std::uint8_t>(request.address.isLong ? 0x86 : 0x06),
               .address = request.address,
               .command = request.command,
               .data = std::move(data),
               .master = request.master}
      .Encode();
}

Frame ReadPVFrame() {
  return Frame{
      .delimiter = kDelimLongRequest, .address = kClientDevice, .command = 1, .master = true};
}

Config ConfigFor(std::uint16_t port, base::Duration timeout = 2s) {
  return Config{.host = "127.0.0.1", .port = port, .timeout = timeout};
}

const Bytes kPVData = {0x00, 0x00, 0x07, 0x3F, 0xC0, 0x00, 0x00};

// Answers the session initiate of a connection and returns false when it did not come.
bool Initiate(PeerSession& s, std::vector<std::uint16_t>* seqs = nullptr) {
  auto m = tp::ReadMessage(s);
  if (!m || m->header.id != kIdSessionInitiate) return false;
  if (seqs) seqs->push_back(m->header.seq);
  return s.Send(tp::Response(*m, m->body));
}

TEST(HartIpClient, SessionAndRequest) {
  tp::Server server([](const Frame& req) { return ReplyFrame(req, kPVData); });
  Client client(ConfigFor(server.Port()));
  EXPECT_FALSE(client.Connected());
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->command, 1);
  EXPECT_EQ(reply->data, kPVData);
  EXPECT_TRUE(client.Holding());
  client.Close();
  EXPECT_FALSE(client.Connected());

  const auto messages = server.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].header.id, kIdSessionInitiate);
  EXPECT_EQ(messages[0].header.seq, 1);  // the first message carries 1
  // Primary master, 60 s offered.
  EXPECT_EQ(messages[0].body, (Bytes{0x01, 0x00, 0x00, 0xEA, 0x60}));
  EXPECT_EQ(messages[1].header.id, kIdTokenPassing);
  EXPECT_EQ(messages[1].body, ReadPVFrame().Encode());
  EXPECT_EQ(messages[2].header.id, kIdSessionClose);
  EXPECT_EQ(messages[2].header.seq, 3);
}

// A publish message and an answer to an older request come before the answer: both are read and
// skipped within the one deadline.
TEST(HartIpClient, SkipsPublishedAndOlderMessages) {
  ScriptedPeer peer([](PeerSession& s) {
    if (!Initiate(s)) return;
    auto m = tp::ReadMessage(s);
    if (!m) return;
    Frame burst = ReadPVFrame();
    burst.burst = true;
    s.Send(
        tp::Answer(kMsgPublish, kIdTokenPassing, 0, 0, ReplyFrame(burst, {0, 0, 1, 2, 3, 4, 5})));
    s.Send(tp::Answer(1, kIdTokenPassing, 0, static_cast<std::uint16_t>(m->header.seq - 1),
                      ReplyFrame(*DecodeFrame(m->body), {0x40, 0x00})));
    auto right = ReplyFrame(*DecodeFrame(m->body), kPVData);
    s.SendSplit(tp::Response(*m, right), 3, 5ms);
    tp::ReadMessage(s);
  });
  Client client(ConfigFor(peer.Port()));
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->data, kPVData);
  EXPECT_EQ(peer.Accepted(), 1);
}

// Messages that are not the answer keep arriving: the exchange still ends at its deadline, on
// both attempts, instead of reading them for as long as the server sends.
TEST(HartIpClient, FloodOfOtherMessagesEndsAtTheDeadline) {
  for (const bool publish : {true, false}) {
    ScriptedPeer peer([&](PeerSession& s) {
      if (!Initiate(s)) return;
      auto m = tp::ReadMessage(s);
      if (!m) return;
      const Bytes one =
          publish ? tp::Answer(kMsgPublish, kIdTokenPassing, 0, m->header.seq,
                               ReplyFrame(*DecodeFrame(m->body), kPVData))
                  : tp::Answer(1, kIdTokenPassing, 0, static_cast<std::uint16_t>(m->header.seq - 1),
                               ReplyFrame(*DecodeFrame(m->body), kPVData));
      // Sent in large batches, so the client never finds its socket empty.
      Bytes batch;
      for (int i = 0; i < 4000; ++i) batch.insert(batch.end(), one.begin(), one.end());
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < until && s.Send(batch)) {
      }
    });
    Client client(ConfigFor(peer.Port(), 300ms));
    const auto start = std::chrono::steady_clock::now();
    auto reply = client.Request(base::Context(), ReadPVFrame());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply) << publish;
    EXPECT_TRUE(base::IsTimeout(reply.error())) << reply.error().Message();
    EXPECT_LT(took, 2s) << publish;
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

// A header that claims more than any answer can be is a stream out of step: the link drops at
// once, without waiting for the body it claims.
TEST(HartIpClient, OversizedMessageDropsTheLink) {
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    auto m = tp::ReadMessage(s);
    if (!m) return;
    Bytes head = tp::Response(*m);
    head[6] = 0xFF;
    head[7] = 0xFF;
    s.Send(head);
    tp::ReadMessage(s, 3s);  // until the client drops the connection
  });
  Client client(ConfigFor(peer.Port(), 2s));
  const auto start = std::chrono::steady_clock::now();
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "hartip: a message of 65535 bytes is longer than any answer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(peer.Accepted(), 2);
}

TEST(HartIpClient, SessionInitiateStatus) {
  const struct {
    std::uint8_t status;
    std::string want;  // empty: accepted
  } cases[] = {
      {0, ""},
      {1, ""},
      {4, "hartip: the server refused the session: the server has no free session"},
      {9, "hartip: the server refused the session: status 9"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerSession& s) {
      auto m = tp::ReadMessage(s);
      if (!m) return;
      s.Send(tp::Response(*m, m->body, c.status));
      tp::ReadMessage(s);
    });
    Client client(ConfigFor(peer.Port()));
    auto connected = client.Connect(base::Context());
    if (c.want.empty()) {
      EXPECT_TRUE(connected) << int(c.status) << ": " << connected.error().Message();
      EXPECT_TRUE(client.Connected());
    } else {
      ASSERT_FALSE(connected) << int(c.status);
      EXPECT_EQ(connected.error().Message(), c.want);
      EXPECT_FALSE(client.Connected());
    }
  }
}

TEST(HartIpClient, GrantedInactivityAndPeriod) {
  EXPECT_EQ(Client::KeepAlivePeriod(30000ms), 10s);
  EXPECT_EQ(Client::KeepAlivePeriod(2s), 1s);
  EXPECT_EQ(Client::KeepAlivePeriod(60s), 20s);
  for (std::uint32_t grant : {30000u, 0u}) {
    tp::Server server([](const Frame& req) { return ReplyFrame(req, kPVData); }, grant);
    Client client(ConfigFor(server.Port()));
    ASSERT_TRUE(client.Connect(base::Context()));
    EXPECT_EQ(client.Inactivity(), grant == 0 ? base::Duration(60s) : base::Duration(30s));
  }
}

// A request whose exchange times out is resent once on a new connection and session.
TEST(HartIpClient, TimeoutResentOnceOnNewSession) {
  std::atomic<int> sessions{0};
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    const int n = ++sessions;
    auto m = tp::ReadMessage(s);
    if (!m) return;
    if (n == 1) {
      s.Silence(600ms);  // past the client's time-out (the peer takes one connection at a time)
      return;
    }
    s.Send(tp::Response(*m, ReplyFrame(*DecodeFrame(m->body), kPVData)));
    tp::ReadMessage(s);
  });
  Client client(ConfigFor(peer.Port(), 500ms));
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(peer.Accepted(), 2);
  EXPECT_TRUE(client.Connected());
}

TEST(HartIpClient, SecondTimeoutLeavesDisconnected) {
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    tp::ReadMessage(s);
    s.Silence(600ms);
  });
  Client client(ConfigFor(peer.Port(), 500ms));
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::IsTimeout(reply.error())) << reply.error().Message();
  EXPECT_TRUE(reply.error().Message().starts_with("hartip: ")) << reply.error().Message();
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(peer.Accepted(), 2);
}

// The server says the field device did not answer: nothing is resent and the session stays.
TEST(HartIpClient, EmptyAnswerKeepsSession) {
  tp::Server server([](const Frame&) { return Bytes{}; });
  Client client(ConfigFor(server.Port()));
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_FALSE(reply);
  EXPECT_TRUE(base::Is(reply.error(), kNoAnswer));
  EXPECT_EQ(reply.error().Message(), "hart: the device did not answer");
  EXPECT_TRUE(client.Connected());
  EXPECT_FALSE(client.Holding());
  EXPECT_EQ(server.CountOf(kIdTokenPassing), 1);
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(HartIpClient, ServerErrorsAndStatus) {
  // A PDU answer with a status and the server's error message both answer the request: the
  // session is kept and nothing is resent.
  std::atomic<int> sessions{0};
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    ++sessions;
    while (auto m = tp::ReadMessage(s)) {
      if (m->header.id == kIdSessionClose) return;
      if (sessions == 1) {
        s.Send(tp::Response(*m, {}, 16));
      } else {
        s.Send(tp::Answer(kMsgError, kIdTokenPassing, 15, m->header.seq));
      }
    }
  });
  Client client(ConfigFor(peer.Port()));
  auto busy = client.Request(base::Context(), ReadPVFrame());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "hartip: the server is busy");
  EXPECT_TRUE(client.Connected());
  client.Close();
  auto refused = client.Request(base::Context(), ReadPVFrame());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "hartip: the server answered an error: the request was not understood");
  EXPECT_TRUE(base::Is(refused.error(), sources::kUnreadAnswer));
  EXPECT_TRUE(client.Connected());
  EXPECT_EQ(sessions, 2) << "the request was resent on a new session";
}

// The sequence number wraps from 65535 to 0 and keeps counting across a reconnect.
TEST(HartIpClient, SequenceWrapsAcrossReconnect) {
  std::mutex mu;
  std::vector<std::uint16_t> seqs;
  ScriptedPeer peer([&](PeerSession& s) {
    std::vector<std::uint16_t> seen;
    const bool ok = Initiate(s, &seen);
    auto m = ok ? tp::ReadMessage(s) : std::nullopt;
    if (m) seen.push_back(m->header.seq);
    {
      std::lock_guard lock(mu);
      seqs.insert(seqs.end(), seen.begin(), seen.end());
    }
    if (!m) return;
    if (m->header.seq == 65535) return;  // cut: the client resends on a new session
    s.Send(tp::Response(*m, ReplyFrame(*DecodeFrame(m->body), kPVData)));
    tp::ReadMessage(s);
  });
  Client client(ConfigFor(peer.Port()));
  client.SetSequenceForTest(65533);
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_TRUE(reply) << reply.error().Message();
  std::lock_guard lock(mu);
  EXPECT_EQ(seqs, (std::vector<std::uint16_t>{65534, 65535, 0, 1}));
}

// Close to a server that no longer answers waits the time-out for the close answer, no longer.
TEST(HartIpClient, CloseToSilentServerIsBounded) {
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    s.Silence(3s);
  });
  Client client(ConfigFor(peer.Port(), 300ms));
  ASSERT_TRUE(client.Connect(base::Context()));
  const auto start = std::chrono::steady_clock::now();
  client.Close();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(client.Connected());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HartIpClient, ConnectFailureNamesTheClient) {
  const auto port = static_cast<std::uint16_t>(tarveloquin::testing::FreePort());
  Client client(ConfigFor(port, 500ms));
  auto connected = client.Connect(base::Context());
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().Message().starts_with("hartip: connecting: "))
      << connected.error().Message();
  EXPECT_FALSE(client.Connected());
}

// The keep-alive runs on the client's clock: a whole period without a received message sends one
// keep alive; answers that keep coming send none; Close ends the task at once.
TEST(HartIpClient, KeepAliveOnTheClock) {
  base::FakeClock clock;
  tp::Server server([](const Frame& req) { return ReplyFrame(req, kPVData); }, 30000);
  Client client(ConfigFor(server.Port()), clock);
  ASSERT_TRUE(client.Connect(base::Context()));
  ASSERT_TRUE(clock.WaitForSleepers(1));

  // Answers at 5 s and 12 s: the ticks at 10 s and 20 s each find less than a period of silence.
  clock.Advance(5s);
  ASSERT_TRUE(client.Request(base::Context(), ReadPVFrame()));
  clock.Advance(5s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(2s);
  ASSERT_TRUE(client.Request(base::Context(), ReadPVFrame()));
  clock.Advance(8s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(server.CountOf(kIdKeepAlive), 0);

  // Nothing since 12 s: the tick at 30 s sends one.
  clock.Advance(10s);
  ASSERT_TRUE(clock.WaitForSleepers(1));
  EXPECT_EQ(server.CountOf(kIdKeepAlive), 1);
  EXPECT_TRUE(client.Connected());

  client.Close();
  EXPECT_EQ(clock.Sleepers(), 0u);
  EXPECT_EQ(server.CountOf(kIdSessionClose), 1);
}

// A failed keep alive drops the session; the next request opens a new one.
TEST(HartIpClient, FailedKeepAliveDisconnects) {
  base::FakeClock clock;
  ScriptedPeer peer([&](PeerSession& s) {
    if (!Initiate(s)) return;
    while (auto m = tp::ReadMessage(s)) {
      if (m->header.id == kIdKeepAlive) return;  // cut instead of answering
      if (m->header.id == kIdSessionClose) return;
      s.Send(tp::Response(*m, ReplyFrame(*DecodeFrame(m->body), kPVData)));
    }
  });
  Client client(ConfigFor(peer.Port()), clock);
  ASSERT_TRUE(client.Connect(base::Context()));
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(20s);
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return !client.Connected(); }));
  EXPECT_EQ(clock.Sleepers(), 0u);
  auto reply = client.Request(base::Context(), ReadPVFrame());
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(peer.Accepted(), 2);
}

// The conversation as tshark's HART-IP dissector reads it, with no expert note.
TEST(HartIpClient, TsharkDecodesTheConversation) {
  tarveloquin::testing::TempDir dir;
  const Frame identify{
      .delimiter = kDelimShortRequest, .address = {.polling = 0}, .command = 0, .master = true};
  const Bytes initiate = {0x01, 0x00, 0x00, 0xEA, 0x60};
  tp::Message initiateMsg{.header = {.id = kIdSessionInitiate, .seq = 1}, .body = {}};
  tp::Message pduMsg{.header = {.id = kIdTokenPassing, .seq = 2}, .body = {}};
  tp::Message readMsg{.header = {.id = kIdTokenPassing, .seq = 3}, .body = {}};
  tp::Message keepMsg{.header = {.id = kIdKeepAlive, .seq = 4}, .body = {}};
  tp::Message closeMsg{.header = {.id = kIdSessionClose, .seq = 5}, .body = {}};
  const Bytes identity = {0x00, 0x00, 0xFE, 0x26, 0xA1, 5, 5, 1, 7, 1, 0, 0x12, 0x34, 0x56};
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {EncodeMessage(kIdSessionInitiate, 1, initiate), true},
      {tp::Response(initiateMsg, initiate), false},
      {EncodeMessage(kIdTokenPassing, 2, identify.Encode()), true},
      {tp::Response(pduMsg, ReplyFrame(identify, identity)), false},
      {EncodeMessage(kIdTokenPassing, 3, ReadPVFrame().Encode()), true},
      {tp::Response(readMsg, ReplyFrame(ReadPVFrame(), kPVData)), false},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, kDefaultPort, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  EXPECT_EQ(decoded.expert, "") << decoded.text;
  for (const char* field :
       {"HART_IP", "Session Initiate", "Pass Through", "Inactivity Close Timer: 60000"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }

  // Keep alive and session close have no body, which the dissector notes as "No data" and
  // nothing else.
  const std::vector<tarveloquin::testing::TsharkFrame> bare = {
      {EncodeMessage(kIdKeepAlive, 4, {}), true},
      {tp::Response(keepMsg), false},
      {EncodeMessage(kIdSessionClose, 5, {}), true},
      {tp::Response(closeMsg), false},
  };
  tarveloquin::testing::TempDir bareDir;
  decoded = tarveloquin::testing::DecodeWithTshark(bare, kDefaultPort, bareDir.Path());
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  for (const char* field : {"Message ID: Keep Alive (2)", "Message ID: Session Close (1)"})
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  EXPECT_NE(decoded.expert.find("Notes (4)"), std::string::npos) << decoded.expert;
  EXPECT_NE(decoded.expert.find("HART_IP  No data"), std::string::npos) << decoded.expert;
  for (const char* worse : {"Errors", "Warns", "Malformed"})
    EXPECT_EQ(decoded.expert.find(worse), std::string::npos) << decoded.expert;
}

}  // namespace
}  // namespace tarveloquin::protocols::hartip
