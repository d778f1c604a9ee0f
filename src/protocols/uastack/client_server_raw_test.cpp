// Hand-made clients against our server: stalled subscribers, connections that open no channel, and
// sessions abandoned or held by one peer.
#include "protocols/uastack/client_server_fixture.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

using namespace client_server;

// A raw session with one subscription that sends its requests without waiting for answers.
struct RawSubscriber : RawSession {
  NodeId token;

  base::Status Subscribe(std::uint16_t port) {
    // Calls have their own deadlines; this one only bounds a test that hangs.
    deadline = std::chrono::steady_clock::now() + 120s;
    if (auto st = Open(port); !st) return st;
    CreateSessionRequest create;
    create.requestedSessionTimeout = 600000;
    auto created = Call(typeid_::kCreateSessionRequest, create);
    if (!created) return base::Fail(created.error());
    Reader cr(*created);
    cr.NodeId();
    token = cr.Record<CreateSessionResponse>().authenticationToken;
    ActivateSessionRequest activate;
    activate.header.authenticationToken = token;
    activate.userIdentityToken.typeId = NodeId::Numeric(0, typeid_::kAnonymousIdentityToken);
    activate.userIdentityToken.encoding = ExtensionObject::Encoding::kBinary;
    activate.userIdentityToken.body =
        Encode([](Writer& w) { w.Record(AnonymousIdentityToken{"anonymous"}); });
    if (auto a = Call(typeid_::kActivateSessionRequest, activate); !a) return base::Fail(a.error());
    // Every 100 ms cycle without data sends a keep-alive.
    CreateSubscriptionRequest subscription;
    subscription.requestedPublishingInterval = 100;
    subscription.requestedLifetimeCount = 1000;
    subscription.requestedMaxKeepAliveCount = 1;
    if (auto st = Post(typeid_::kCreateSubscriptionRequest, subscription); !st) return st;
    auto sub = Next();
    if (!sub) return base::Fail(sub.error());
    Reader r(*sub);
    if (!(r.NodeId() == NodeId::Numeric(0, typeid_::kCreateSubscriptionResponse))) {
      return base::Fail("the subscription was not created");
    }
    return {};
  }

  // Sends one request with the session's header.
  template <typename T>
  base::Status Post(std::uint32_t typeId, T request) {
    request.header.authenticationToken = token;
    request.header.requestHandle = next;
    return SendBody(EncodeMessage(typeId, request));
  }
  base::Status SendBody(const std::string& body) {
    auto chunks = sec.EncodeSymmetric("MSG", next++, body);
    if (!chunks) return base::Fail(chunks.error());
    for (const auto& c : *chunks) {
      if (auto st = stream.WriteAll(c, deadline); !st) return st;
    }
    return {};
  }
  base::Status Publish() { return Post(typeid_::kPublishRequest, PublishRequest{}); }
  base::Status ReadValue(const NodeId& id) {
    ReadRequest read;
    read.header.authenticationToken = token;
    read.nodesToRead = {ValueId(id)};
    return SendBody(EncodeMessage(typeid_::kReadRequest, read));
  }
  // The next answer (one chunk), read before `by`.
  base::Result<std::string> Next(base::SteadyTime by = base::SteadyTime::max()) {
    auto in = ReadChunk(stream, 65535, std::min(by, deadline));
    if (!in) return base::Fail(in.error());
    auto payload = sec.DecodeSymmetric(*in);
    if (!payload) return base::Fail(payload.error());
    return payload->body;
  }
};

// Bytes written by the sockets of local port `port` that their peers have not taken yet: more
// than none once a peer's receive buffer is full.
std::uint64_t UnsentBytes(std::uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    std::string queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (local.size() < 4 || std::stoul(local.substr(local.size() - 4), nullptr, 16) != port) {
      continue;
    }
    total += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return total;
}

// A client that stops reading while its answers pile up holds up neither the publishing of the
// other clients' subscriptions nor its own connection's reading: its answers wait in its outbox,
// and once that is full the server closes its connection.
TEST(ClientServer, StalledClientDelaysNoOtherSubscriber) {
  ClientServerFixture f({EndpointSecurity{}}, 65535,
                        [](ServerConfig& cfg) { cfg.maxOutboxMessages = 24; });
  const NodeId blob = NodeId::String(f.ns, "Pumps.Blob");
  ASSERT_TRUE(f.server->Nodes().AddVariable(
      blob, {f.ns, "Blob"}, NodeId::String(f.ns, "Pumps"), NodeId::Numeric(0, ns0::kString),
      ValueOf(Variant::String(std::string(4 << 20, 'x'))), access::kCurrentRead));
  RawSubscriber reading;
  RawSubscriber stalled;
  ASSERT_TRUE(reading.Subscribe(f.server->Port()));
  ASSERT_TRUE(stalled.Subscribe(f.server->Port()));

  // The stalled client keeps Publish requests queued, so every cycle answers it too, and asks
  // for 64 MB it never reads: far more than the sockets' buffers hold.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stalled.Publish());
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(stalled.ReadValue(blob));
  ASSERT_TRUE(reading.Publish());
  // Each read is 4 MB to encode, which takes a while on a busy machine.
  ASSERT_TRUE(testing::WaitUntil([&] { return UnsentBytes(f.server->Port()) > 0; }, 60s));

  // Each cycle of the server's clock reaches the reading client at once (a stalled write would
  // hold it for the 10 s send time-out).
  for (int cycle = 0; cycle < 5; ++cycle) {
    f.clock.Advance(100ms);
    auto answer = reading.Next(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(answer) << "cycle " << cycle << ": " << answer.error().Message();
    Reader r(*answer);
    EXPECT_EQ(r.NodeId(), NodeId::Numeric(0, typeid_::kPublishResponse));
    EXPECT_EQ(r.Record<ResponseHeader>().serviceResult, status::kGood);
    ASSERT_TRUE(reading.Publish());
  }
  EXPECT_EQ(f.server->ConnectionCount(), 2u);

  // More unread answers than the outbox holds: the server closes the stalled connection only.
  for (int i = 0; i < 16; ++i) (void)stalled.ReadValue(blob);
  ASSERT_TRUE(testing::WaitUntil([&] { return f.server->ConnectionCount() == 1; }, 60s));
  f.clock.Advance(100ms);
  auto answer = reading.Next(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(answer) << answer.error().Message();
}

// Collects what the server reports about refused and closed connections.
struct RefusalLog {
  std::mutex mu;
  std::vector<std::string> lines;
  diag::LogFn Fn() {
    return [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      lines.push_back(fmt::format("{} {}", level, msg));
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu);
    return lines;
  }
};

// A connection without an activated session may send only small messages and must sign in soon
// (half-sent or idle connections cost little and not for long); a signed-in one has the full
// message size and no deadline.
TEST(ClientServer, PendingConnectionsHaveASmallMessageLimitAndADeadline) {
  RefusalLog log;
  ClientServerFixture f({EndpointSecurity{}}, 65535, [&](ServerConfig& cfg) {
    cfg.pendingTimeout = 1s;  // real time
    cfg.refusals = log.Fn();
  });
  GetEndpointsRequest big;
  big.profileUris.assign(100, std::string(1000, 'p'));  // about 100 KiB

  RawSession signedIn;
  ASSERT_TRUE(signedIn.Open(f.server->Port()));
  ASSERT_TRUE(signedIn.SignIn());
  RawSession idle;
  ASSERT_TRUE(idle.Open(f.server->Port()));
  RawSession pending;
  ASSERT_TRUE(pending.Open(f.server->Port()));

  auto tooLarge = pending.Call(typeid_::kGetEndpointsRequest, big);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.error().Message(), "BadTcpMessageTooLarge");

  // The idle connection is closed once its time is up, with BadTimeout.
  auto timedOut = ReadChunk(idle.stream, 65535, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(timedOut) << timedOut.error().Message();
  ASSERT_TRUE(timedOut->starts_with("ERRF"));
  auto err = DecodeError(std::string_view(*timedOut).substr(8));
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusCodeName(err->error), "BadTimeout");
  EXPECT_EQ(err->reason, "no session was activated in time");

  // The signed-in one, opened before it, still talks, with the full message size.
  auto answered = signedIn.Call(typeid_::kGetEndpointsRequest, big);
  ASSERT_TRUE(answered) << answered.error().Message();

  // One warning for the first refusal of the minute.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "warning connection 127.0.0.1:[0-9]+ closed: message larger than "
                            "allowed \\(BadTcpMessageTooLarge\\) \\(at most 65536 bytes before "
                            "a session is activated\\)"));
}

// New connections take the slot of the oldest one without an activated session instead of being
// turned away; only when every slot has a session is a new connection refused. Refusals are
// logged at most once a minute.
TEST(ClientServer, NewConnectionsCloseTheOldestPendingOneNotASession) {
  RefusalLog log;
  ClientServerFixture f({EndpointSecurity{}}, 65535, [&](ServerConfig& cfg) {
    cfg.maxChannels = 3;
    cfg.maxPendingChannels = 2;
    cfg.refusals = log.Fn();
  });
  const std::uint16_t port = f.server->Port();
  RawSession a;
  RawSession b;
  ASSERT_TRUE(a.Open(port));
  ASSERT_TRUE(a.SignIn());
  ASSERT_TRUE(b.Open(port));
  ASSERT_TRUE(b.SignIn());
  RawSession idle1;
  ASSERT_TRUE(idle1.Open(port));
  RawSession idle2;  // the slots are full: idle1 makes room
  ASSERT_TRUE(idle2.Open(port));
  auto gone = ReadChunk(idle1.stream, 65535, std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::IsLostConnection(gone.error())) << gone.error().Message();
  GetEndpointsRequest small;
  EXPECT_TRUE(a.Call(typeid_::kGetEndpointsRequest, small));
  EXPECT_TRUE(b.Call(typeid_::kGetEndpointsRequest, small));

  // Every slot with a session: a new connection is refused; in the same minute, silently.
  ASSERT_TRUE(idle2.SignIn());
  RawSession late;
  EXPECT_FALSE(late.Open(port));
  EXPECT_TRUE(idle2.Call(typeid_::kGetEndpointsRequest, small));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "warning connection 127.0.0.1:[0-9]+ closed to make room for a new "
                            "one: 3 of 3 connections open, 1 without an activated session"));
  f.clock.Advance(61s);
  RawSession later;
  EXPECT_FALSE(later.Open(port));
  lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_THAT(lines[1], ::testing::MatchesRegex(
                            "warning connection 127.0.0.1:[0-9]+ refused: all 3 connections have "
                            "an activated session \\(1 more refused or closed since the last "
                            "report\\)"));
}

// The service fault a raw answer carries; "answered" for any other answer.
std::string FaultOfAnswer(const base::Result<std::string>& answer) {
  if (!answer) return answer.error().Message();
  Reader r(*answer);
  if (!(r.NodeId() == NodeId::Numeric(0, typeid_::kServiceFault))) return "answered";
  return std::string(StatusCodeName(r.Record<ResponseHeader>().serviceResult));
}

// A client that abandons its sessions (it closes its channels and leaves the sessions open, with
// the longest time-out) keeps no one out: the oldest abandoned session makes room for a new one at
// once, and an abandoned one lives only the short time-out of a session without a channel.
TEST(ClientServer, AbandonedSessionsMakeRoomAtOnce) {
  ClientServerFixture f({EndpointSecurity{}});
  const std::uint16_t port = f.server->Port();
  for (int i = 0; i < 100; ++i) {
    {
      RawSession abandoned;
      ASSERT_TRUE(abandoned.Open(port)) << i;
      ASSERT_TRUE(abandoned.SignIn()) << i;
    }
    // The server has seen the channel close (a client that comes back sooner than that may be
    // told to try again).
    ASSERT_TRUE(testing::WaitUntil([&] { return f.server->ConnectionCount() == 0; })) << i;
  }
  // One peer holds at most half the limit, the newest of its abandoned sessions.
  EXPECT_EQ(f.server->SessionCount(), 50u);
  RawSession other;
  ASSERT_TRUE(other.Open(port));
  ASSERT_TRUE(other.SignIn());
  EXPECT_EQ(f.server->SessionCount(), 50u);

  // Unbound for the short time-out, the abandoned ones are gone; the live one stays.
  f.clock.Advance(31s);
  ASSERT_TRUE(testing::WaitUntil([&] { return f.server->SessionCount() == 1; }))
      << f.server->SessionCount();
  EXPECT_TRUE(other.Call(typeid_::kGetEndpointsRequest, GetEndpointsRequest{}));
}

// Sessions of a peer that keeps its channel open are its own to use: beyond its share of the limit
// it is refused (and told why, once a minute), and it gets room again from its own sessions once
// their channel closes. Sessions never activated are unbound from the start.
TEST(ClientServer, OnePeerHoldsAShareOfTheSessions) {
  RefusalLog log;
  ClientServerFixture f({EndpointSecurity{}}, 65535, [&](ServerConfig& cfg) {
    cfg.maxSessions = 8;
    cfg.maxSessionsPerPeer = 4;
    cfg.refusals = log.Fn();
  });
  const std::uint16_t port = f.server->Port();
  CreateSessionRequest create;
  create.requestedSessionTimeout = 3600000;
  {
    RawSession holder;
    ASSERT_TRUE(holder.Open(port));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(holder.SignIn()) << i;
    EXPECT_EQ(FaultOfAnswer(holder.Call(typeid_::kCreateSessionRequest, create)),
              "BadTooManySessions");
    RawSession second;  // the same peer on a channel of its own
    ASSERT_TRUE(second.Open(port));
    EXPECT_EQ(FaultOfAnswer(second.Call(typeid_::kCreateSessionRequest, create)),
              "BadTooManySessions");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::MatchesRegex("warning connection 127.0.0.1:[0-9]+ refused a "
                                                  "session: this peer holds 4 of at most 4"));
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return f.server->ConnectionCount() == 0; }));
  RawSession back;
  ASSERT_TRUE(back.Open(port));
  ASSERT_TRUE(back.SignIn());
  EXPECT_EQ(f.server->SessionCount(), 4u);

  // Created and never activated: each one makes room for the next.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(FaultOfAnswer(back.Call(typeid_::kCreateSessionRequest, create)), "answered") << i;
  }
  EXPECT_EQ(f.server->SessionCount(), 4u);
  EXPECT_TRUE(back.Call(typeid_::kGetEndpointsRequest, GetEndpointsRequest{}));
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
