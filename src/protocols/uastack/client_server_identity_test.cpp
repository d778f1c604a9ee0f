// User-name sign-in between our client and our server, and against a server that would take a
// password in clear.
#include "protocols/uastack/client_server_fixture.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

using namespace client_server;

// A password never travels in clear: it is encrypted for the server's certificate when the
// user token policy has security, sent as it is only inside an encrypting channel, and otherwise
// not sent at all.
TEST(ClientServer, UserNameSignIn) {
  struct Case {
    const char* what;
    MessageSecurityMode mode;
    std::string_view policy;
    std::string tokenPolicy;
    std::string password;
    const char* error;  // nullptr: signs in
  };
  const Case cases[] = {
      {"encrypted token on a plain channel", MessageSecurityMode::kNone, kPolicyNoneUri,
       std::string(kPolicyBasic256Sha256Uri), "s3cret", nullptr},
      {"wrong password", MessageSecurityMode::kNone, kPolicyNoneUri,
       std::string(kPolicyBasic256Sha256Uri), "wrong", "BadUserAccessDenied"},
      {"plain token inside an encrypting channel", MessageSecurityMode::kSignAndEncrypt,
       kPolicyBasic256Sha256Uri, "", "s3cret", nullptr},
      {"plain token on a plain channel", MessageSecurityMode::kNone, kPolicyNoneUri, "", "s3cret",
       "offers no user name sign-in"},
      {"token under the signed channel's policy", MessageSecurityMode::kSign,
       kPolicyBasic256Sha256Uri, "", "s3cret", nullptr},
      {"token policy None on a signed channel", MessageSecurityMode::kSign,
       kPolicyBasic256Sha256Uri, std::string(kPolicyNoneUri), "s3cret",
       "offers no user name sign-in"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> seen;
    ClientServerFixture f(
        {EndpointSecurity{c.mode, std::string(c.policy)}}, 65535, [&](ServerConfig& cfg) {
          cfg.userTokenPolicyUri = c.tokenPolicy;
          cfg.checkUser = [&seen](const std::string& user, const std::string& password) {
            seen.push_back(password);
            return user == "operator" && password == "s3cret";
          };
        });
    ClientSettings s;
    s.endpointUrl = f.Url();
    s.securityMode = c.mode;
    s.securityPolicyUri = std::string(c.policy);
    s.certificateFile = f.clientPki.certFile;
    s.privateKeyFile = f.clientPki.keyFile;
    s.userName = "operator";
    s.password = c.password;
    auto client = Client::Create(s, f.clock);
    ASSERT_TRUE(client) << c.what;
    auto st = (*client)->Connect(Ctx());
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().Message();
      EXPECT_EQ(seen, std::vector<std::string>{c.password}) << c.what;
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos)
        << c.what << ": " << st.error().Message();
    EXPECT_FALSE((*client)->Connected());
    if (std::string_view(c.error) != "BadUserAccessDenied") {
      EXPECT_TRUE(seen.empty()) << c.what;
    }
  }
}

// A server whose user token policy would leave the password in clear offers no user-name
// sign-in, and refuses one sent anyway without handing the password on.
TEST(ClientServer, ServerRefusesAPasswordSentInClear) {
  int checked = 0;
  ClientServerFixture f({EndpointSecurity{}}, 65535, [&](ServerConfig& cfg) {
    cfg.userTokenPolicyUri = "";
    cfg.checkUser = [&checked](const std::string&, const std::string&) {
      ++checked;
      return true;
    };
  });
  for (const auto& e : f.server->Endpoints()) {
    for (const auto& p : e.userIdentityTokens) {
      EXPECT_NE(p.tokenType, UserTokenType::kUserName) << e.endpointUrl;
    }
  }
  RawSession raw;
  ASSERT_TRUE(raw.Open(f.server->Port()));
  CreateSessionRequest create;
  create.requestedSessionTimeout = 60000;
  create.clientNonce = std::string(32, 'n');
  auto created = raw.Call(typeid_::kCreateSessionRequest, create);
  ASSERT_TRUE(created) << created.error().Message();
  Reader cr(*created);
  ASSERT_EQ(cr.NodeId(), NodeId::Numeric(0, typeid_::kCreateSessionResponse));
  auto session = cr.Record<CreateSessionResponse>();
  ASSERT_TRUE(cr.Check());

  UserNameIdentityToken user;
  user.policyId = "username";
  user.userName = "operator";
  user.password = "s3cret";
  ActivateSessionRequest activate;
  activate.header.authenticationToken = session.authenticationToken;
  activate.userIdentityToken.typeId = NodeId::Numeric(0, typeid_::kUserNameIdentityToken);
  activate.userIdentityToken.encoding = ExtensionObject::Encoding::kBinary;
  activate.userIdentityToken.body = Encode([&](Writer& w) { w.Record(user); });
  auto activated = raw.Call(typeid_::kActivateSessionRequest, activate);
  ASSERT_TRUE(activated) << activated.error().Message();
  Reader ar(*activated);
  EXPECT_EQ(ar.NodeId(), NodeId::Numeric(0, typeid_::kServiceFault));
  auto header = ar.Record<ResponseHeader>();
  ASSERT_TRUE(ar.Check());
  EXPECT_EQ(StatusCodeName(header.serviceResult), "BadIdentityTokenRejected");
  EXPECT_EQ(checked, 0);
}

// A server that, unlike ours, offers user-name sign-in in clear on a plain channel: it answers
// Hello, OpenSecureChannel and CreateSession, and counts the requests that follow.
struct ClearTokenServer {
  Waker waker;
  TcpListener listener;
  std::atomic<int> laterRequests{0};
  std::jthread thread;

  ClearTokenServer() {
    listener = std::move(*TcpListener::Listen("127.0.0.1", 0, &waker));
    thread = std::jthread([this] {
      auto s = listener.Accept();
      if (s) Serve(*s);
    });
  }
  ~ClearTokenServer() {
    waker.Fire();
    if (thread.joinable()) thread.join();
  }
  std::string Url() const { return fmt::format("opc.tcp://127.0.0.1:{}", listener.Port()); }

  void Serve(TcpStream& s) {
    s.SetWaker(&waker);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    if (!ReadChunk(s, 65535, deadline) || !s.WriteAll(EncodeAcknowledge({}), deadline)) return;
    ChannelSecurity sec;
    sec.isServer = true;
    sec.channelId = 7;
    auto opn = ReadChunk(s, 65535, deadline);
    if (!opn) return;
    auto open = sec.DecodeOpen(*opn);
    if (!open) return;
    OpenSecureChannelResponse opened;
    opened.securityToken = {7, 1, 0, 60000};
    SecurityToken token;
    token.tokenId = 1;
    sec.InstallToken(std::move(token));
    auto answer =
        sec.EncodeOpen(open->requestId, EncodeMessage(typeid_::kOpenSecureChannelResponse, opened));
    if (!answer || !s.WriteAll(*answer, deadline)) return;
    for (;;) {
      auto chunk = ReadChunk(s, 65535, deadline);
      if (!chunk || !chunk->starts_with("MSG")) return;
      auto msg = sec.DecodeSymmetric(*chunk);
      if (!msg) return;
      Reader r(msg->body);
      if (!(r.NodeId() == NodeId::Numeric(0, typeid_::kCreateSessionRequest))) {
        ++laterRequests;
        continue;
      }
      CreateSessionResponse created;
      created.authenticationToken = NodeId::Numeric(0, 1);
      created.serverNonce = std::string(32, 's');
      EndpointDescription e;
      e.endpointUrl = Url();
      e.securityPolicyUri = std::string(kPolicyNoneUri);
      UserTokenPolicy user;
      user.policyId = "username";
      user.tokenType = UserTokenType::kUserName;
      e.userIdentityTokens = {user};
      created.serverEndpoints = {e};
      auto chunks = sec.EncodeSymmetric("MSG", msg->requestId,
                                        EncodeMessage(typeid_::kCreateSessionResponse, created));
      if (!chunks) return;
      for (const auto& c : *chunks) {
        if (!s.WriteAll(c, deadline)) return;
      }
    }
  }
};

// Offered a user-name sign-in that would carry the password in clear, our client signs in not
// at all rather than send it.
TEST(ClientServer, ClientRefusesToSendAPasswordInClear) {
  ClearTokenServer server;
  base::FakeClock clock{testpki::CertificateTime()};
  ClientSettings s;
  s.endpointUrl = server.Url();
  s.userName = "operator";
  s.password = "s3cret";
  auto client = Client::Create(s, clock);
  ASSERT_TRUE(client) << client.error().Message();
  auto st = (*client)->Connect(Ctx());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("refusing to send the password in clear"), std::string::npos)
      << st.error().Message();
  // The failed sign-in closed the connection, which ends the server's task.
  server.thread.join();
  EXPECT_EQ(server.laterRequests, 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
