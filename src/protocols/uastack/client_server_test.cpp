// Our client against our server, in process, on each security setting.
#include "protocols/uastack/client_server_fixture.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

using namespace client_server;

struct SecurityCase {
  const char* name;
  MessageSecurityMode mode;
  std::string_view policy;
};
void PrintTo(const SecurityCase& c, std::ostream* os) { *os << c.name; }

class Secured : public ::testing::TestWithParam<SecurityCase> {};

// Read, write, a message of many chunks each way and a token renewal, on each security setting.
TEST_P(Secured, ReadWriteManyChunksAndRenewal) {
  const auto& c = GetParam();
  ClientServerFixture f({EndpointSecurity{c.mode, std::string(c.policy)}}, 8192);
  auto client = f.MakeClient(c.mode, c.policy, 8192);
  auto connected = client->Connect(Ctx());
  ASSERT_TRUE(connected) << connected.error().Message();
  EXPECT_TRUE(client->Connected());

  auto nsArray = client->Read(Ctx(), {ValueId(NodeId::Numeric(0, ns0::kNamespaceArray))});
  ASSERT_TRUE(nsArray) << nsArray.error().Message();
  ASSERT_TRUE((*nsArray)[0].value);
  ASSERT_EQ((*nsArray)[0].value->values.size(), 2u);
  EXPECT_EQ(std::get<std::string>((*nsArray)[0].value->values[1]), "urn:test:tags");

  // 100 000 bytes travel in many 8 KiB chunks both ways.
  std::string big(100000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  auto written = client->Write(Ctx(), {WriteValue{NodeId::String(f.ns, "Pumps.Name"), attr::kValue,
                                                  "", ValueOf(Variant::String(big))}});
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ((*written)[0], status::kGood);
  auto back = client->Read(Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Name"))});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(std::get<std::string>((*back)[0].value->Value()), big);

  // Past three quarters of the token's lifetime the next request renews it first.
  std::uint32_t token = client->TokenId();
  f.clock.Advance(46s);
  auto after = client->Read(Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Speed"))});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(std::get<double>((*after)[0].value->Value()), 12.5);
  EXPECT_NE(client->TokenId(), token);
  // Both sides now use the new token.
  auto again = client->Read(Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Speed"))});
  ASSERT_TRUE(again) << again.error().Message();

  client->Close(Ctx());
  EXPECT_FALSE(client->Connected());
  EXPECT_TRUE(testing::WaitUntil([&] { return f.server->SessionCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Security, Secured,
    ::testing::Values(SecurityCase{"None", MessageSecurityMode::kNone, kPolicyNoneUri},
                      SecurityCase{"Sign", MessageSecurityMode::kSign, kPolicyBasic256Sha256Uri},
                      SecurityCase{"SignAndEncrypt", MessageSecurityMode::kSignAndEncrypt,
                                   kPolicyBasic256Sha256Uri},
                      SecurityCase{"Aes128SignAndEncrypt", MessageSecurityMode::kSignAndEncrypt,
                                   kPolicyAes128Sha256RsaOaepUri},
                      SecurityCase{"Aes256PssSign", MessageSecurityMode::kSign,
                                   kPolicyAes256Sha256RsaPssUri},
                      SecurityCase{"Aes256PssSignAndEncrypt", MessageSecurityMode::kSignAndEncrypt,
                                   kPolicyAes256Sha256RsaPssUri}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientServer, ServicesAnswerPerNodeStatuses) {
  ClientServerFixture f({EndpointSecurity{}});
  auto client = f.MakeClient(MessageSecurityMode::kNone, kPolicyNoneUri);
  ASSERT_TRUE(client->Connect(Ctx()));

  struct WriteCase {
    const char* what;
    NodeId node;
    std::uint32_t attribute;
    std::optional<Variant> value;
    std::uint32_t want;
  };
  const WriteCase writes[] = {
      {"good", NodeId::String(f.ns, "Pumps.Speed"), attr::kValue, Variant::Double(3),
       status::kGood},
      {"unknown node", NodeId::String(f.ns, "Nope"), attr::kValue, Variant::Double(3),
       status::kBadNodeIdUnknown},
      {"read-only", NodeId::String(f.ns, "Pumps.Fixed"), attr::kValue, Variant::Boolean(false),
       status::kBadNotWritable},
      {"other attribute", NodeId::String(f.ns, "Pumps.Speed"), attr::kDisplayName,
       Variant::Double(3), status::kBadNotWritable},
      {"wrong type", NodeId::String(f.ns, "Pumps.Speed"), attr::kValue, Variant::String("3"),
       status::kBadTypeMismatch},
      {"no value", NodeId::String(f.ns, "Pumps.Speed"), attr::kValue, std::nullopt,
       status::kBadTypeMismatch},
      {"index range", NodeId::String(f.ns, "Pumps.Speed"), attr::kValue, Variant::Double(3),
       status::kBadIndexRangeInvalid},
  };
  std::vector<WriteValue> nodes;
  for (const auto& w : writes) {
    WriteValue wv{w.node, w.attribute, std::string_view(w.what) == "index range" ? "0" : "", {}};
    wv.value.value = w.value;
    nodes.push_back(wv);
  }
  auto results = client->Write(Ctx(), nodes);
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), std::size(writes));
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    EXPECT_EQ(StatusCodeName((*results)[i]), StatusCodeName(writes[i].want)) << writes[i].what;
  }

  auto reads = client->Read(
      Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Speed")), ValueId(NodeId::Numeric(0, 99999)),
              ReadValueId{NodeId::String(f.ns, "Pumps"), attr::kValue, "", {}},
              ReadValueId{NodeId::String(f.ns, "Pumps"), attr::kBrowseName, "", {}},
              ValueId(NodeId::Numeric(0, ns0::kServerStatusState))});
  ASSERT_TRUE(reads) << reads.error().Message();
  EXPECT_EQ(std::get<double>((*reads)[0].value->Value()), 3.0);
  EXPECT_EQ((*reads)[1].status, status::kBadNodeIdUnknown);
  EXPECT_EQ((*reads)[2].status, status::kBadAttributeIdInvalid);
  EXPECT_EQ(std::get<QualifiedName>((*reads)[3].value->Value()).name, "Pumps");
  EXPECT_EQ(std::get<std::int32_t>((*reads)[4].value->Value()), 0);

  // An empty read is a fault, not a transport failure: the session stays usable.
  auto empty = client->Read(Ctx(), {});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().Message().find("BadNothingToDo"), std::string::npos);
  EXPECT_TRUE(client->Connected());
}

TEST(ClientServer, BrowseFollowsContinuationPoints) {
  ClientServerFixture f({EndpointSecurity{}});
  auto client = f.MakeClient(MessageSecurityMode::kNone, kPolicyNoneUri);
  ASSERT_TRUE(client->Connect(Ctx()));
  BrowseRequest req;
  req.requestedMaxReferencesPerNode = 2;
  BrowseDescription d;
  d.nodeId = NodeId::String(f.ns, "Pumps");
  d.referenceTypeId = NodeId::Numeric(0, ns0::kHierarchicalReferences);
  d.includeSubtypes = true;
  req.nodesToBrowse = {d};
  auto first = client->Browse(Ctx(), req);
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->results.size(), 1u);
  std::vector<std::string> names;
  for (auto& r : first->results[0].references) names.push_back(r.browseName.name);
  ASSERT_FALSE(first->results[0].continuationPoint.empty());
  BrowseNextRequest next;
  next.continuationPoints = {first->results[0].continuationPoint};
  auto second = client->BrowseNext(Ctx(), next);
  ASSERT_TRUE(second) << second.error().Message();
  for (auto& r : second->results[0].references) names.push_back(r.browseName.name);
  EXPECT_TRUE(second->results[0].continuationPoint.empty());
  EXPECT_EQ(names, (std::vector<std::string>{"Speed", "Name", "Fixed"}));
  // A spent point is refused.
  auto spent = client->BrowseNext(Ctx(), next);
  ASSERT_TRUE(spent);
  EXPECT_EQ(spent->results[0].statusCode, status::kBadContinuationPointInvalid);

  // Inverse browse of the folder finds the Objects folder by Organizes; a non-reference type
  // id is refused for that node only.
  BrowseRequest inv;
  BrowseDescription up = d;
  up.browseDirection = BrowseDirection::kInverse;
  up.referenceTypeId = NodeId::Numeric(0, ns0::kOrganizes);
  BrowseDescription bad = d;
  bad.referenceTypeId = NodeId::Numeric(0, ns0::kObjectsFolder);
  inv.nodesToBrowse = {up, bad};
  auto res = client->Browse(Ctx(), inv);
  ASSERT_TRUE(res) << res.error().Message();
  ASSERT_EQ(res->results[0].references.size(), 1u);
  EXPECT_EQ(res->results[0].references[0].nodeId.nodeId, NodeId::Numeric(0, ns0::kObjectsFolder));
  EXPECT_EQ(res->results[1].statusCode, status::kBadReferenceTypeIdInvalid);
}

TEST(ClientServer, WriteHookIsToldTheSessionSecurity) {
  ClientServerFixture f({EndpointSecurity{MessageSecurityMode::kSignAndEncrypt,
                                          std::string(kPolicyBasic256Sha256Uri)}});
  std::mutex mu;
  std::vector<RequestContext> seen;
  f.server->SetWriteHook([&](const RequestContext& ctx, const std::vector<WriteValue>& values) {
    std::lock_guard lock(mu);
    seen.push_back(ctx);
    return std::vector<std::uint32_t>(values.size(), status::kBadDeviceFailure);
  });
  auto client = f.MakeClient(MessageSecurityMode::kSignAndEncrypt, kPolicyBasic256Sha256Uri);
  ASSERT_TRUE(client->Connect(Ctx()));
  auto res = client->Write(Ctx(), {WriteValue{NodeId::String(f.ns, "Pumps.Speed"), attr::kValue, "",
                                              ValueOf(Variant::Double(1))}});
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ((*res)[0], status::kBadDeviceFailure);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].securityMode, MessageSecurityMode::kSignAndEncrypt);
  EXPECT_EQ(seen[0].securityPolicyUri, kPolicyBasic256Sha256Uri);
  EXPECT_EQ(seen[0].clientCertificate, LoadCertificateFile(f.clientPki.certFile)->der);
  EXPECT_TRUE(seen[0].peer.starts_with("127.0.0.1:"));
}

// A write hook sees only the writes that pass the checks every write meets, and none that carries
// what it cannot pass on (a status code, a time stamp); the default handling stores those.
TEST(ClientServer, WriteHookSeesOnlyWritesItCanCarry) {
  ClientServerFixture f({EndpointSecurity{}});
  std::mutex mu;
  std::vector<std::string> seen;
  f.server->SetWriteHook([&](const RequestContext&, const std::vector<WriteValue>& values) {
    std::lock_guard lock(mu);
    for (const auto& wv : values) seen.push_back(FormatNodeId(wv.nodeId));
    return std::vector<std::uint32_t>(values.size(), status::kGood);
  });
  auto client = f.MakeClient(MessageSecurityMode::kNone, kPolicyNoneUri);
  ASSERT_TRUE(client->Connect(Ctx()));
  const NodeId speed = NodeId::String(f.ns, "Pumps.Speed");
  auto with = [&](const std::function<void(WriteValue&)>& change) {
    WriteValue wv{speed, attr::kValue, "", ValueOf(Variant::Double(1))};
    change(wv);
    return wv;
  };
  struct Case {
    const char* what;
    WriteValue wv;
    std::uint32_t want;
  } cases[] = {
      {"value only", with([](WriteValue&) {}), status::kGood},
      {"index range", with([](WriteValue& w) { w.indexRange = "0"; }),
       status::kBadIndexRangeInvalid},
      {"status code", with([](WriteValue& w) { w.value.status = 0x40000000; }),
       status::kBadWriteNotSupported},
      {"good status code", with([](WriteValue& w) { w.value.status = 0; }),
       status::kBadWriteNotSupported},
      {"source time", with([](WriteValue& w) { w.value.sourceTimestamp = 1; }),
       status::kBadWriteNotSupported},
      {"server time", with([](WriteValue& w) { w.value.serverTimestamp = 1; }),
       status::kBadWriteNotSupported},
      {"read-only", with([&](WriteValue& w) { w.nodeId = NodeId::String(f.ns, "Pumps.Fixed"); }),
       status::kBadNotWritable},
      {"unknown node", with([&](WriteValue& w) { w.nodeId = NodeId::String(f.ns, "Nope"); }),
       status::kBadNodeIdUnknown},
      {"value only again", with([](WriteValue&) {}), status::kGood},
  };
  std::vector<WriteValue> nodes;
  for (const auto& c : cases) nodes.push_back(c.wv);
  auto results = client->Write(Ctx(), nodes);
  ASSERT_TRUE(results) << results.error().Message();
  ASSERT_EQ(results->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(StatusCodeName((*results)[i]), StatusCodeName(cases[i].want)) << cases[i].what;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{FormatNodeId(speed), FormatNodeId(speed)}));
}

// Without a judge of its own each side refuses a certificate outside its validity period: the
// server answers the client's opening BadCertificateTimeInvalid, the client refuses the server's
// certificate before it opens a channel.
TEST(ClientServer, CertificatesOutsideTheirPeriodOpenNoChannel) {
  const std::int64_t from = 1'577'836'800;   // 2020-01-01
  const std::int64_t until = 1'609'459'200;  // 2021-01-01
  const EndpointSecurity secure{MessageSecurityMode::kSignAndEncrypt,
                                std::string(kPolicyBasic256Sha256Uri)};
  {
    SCOPED_TRACE("the client's certificate has expired");
    ClientServerFixture f({secure});
    auto old = testpki::MakeDated(f.dir.Path(), "old-client", "urn:test:client", from, until);
    ClientSettings s;
    s.endpointUrl = f.Url();
    s.securityMode = secure.mode;
    s.securityPolicyUri = secure.policyUri;
    s.certificateFile = old.certFile;
    s.privateKeyFile = old.keyFile;
    auto client = Client::Create(s, f.clock);
    ASSERT_TRUE(client);
    auto st = (*client)->Connect(Ctx());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("BadCertificateTimeInvalid"));
    EXPECT_EQ(f.server->SessionCount(), 0u);
  }
  {
    SCOPED_TRACE("the server's certificate has expired");
    testing::TempDir dir;
    auto old = testpki::MakeDated(dir.Path(), "old-server", "urn:test:server", from, until);
    ClientServerFixture f({secure}, 65535, [&](ServerConfig& cfg) {
      cfg.certificate = LoadCertificateFile(old.certFile)->der;
      cfg.privateKey = *LoadPrivateKeyFile(old.keyFile);
    });
    auto client = f.MakeClient(secure.mode, secure.policyUri);
    auto st = client->Connect(Ctx());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), ::testing::HasSubstr(": it has expired"));
    EXPECT_EQ(f.server->SessionCount(), 0u);
  }
}

// A channel opened inside a certificate's validity period does not outlive it: each side judges
// the other's certificate again at every renewal, and the first renewal past its end fails.
TEST(ClientServer, ChannelIsNotRenewedPastACertificatesEnd) {
  const EndpointSecurity secure{MessageSecurityMode::kSignAndEncrypt,
                                std::string(kPolicyBasic256Sha256Uri)};
  struct Case {
    const char* what;
    bool clientCertificateEnds;  // else the server's does
    const char* error;
  } cases[] = {
      {"the client's certificate ends", true, "BadCertificateTimeInvalid"},
      {"the server's certificate ends", false, ": it has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::int64_t made = base::SystemClock().Now().Unix();
    const std::int64_t until = made + 600;
    auto brief = testpki::MakeDated(dir.Path(), "brief", "urn:test:brief", made - 3600, until);
    ClientServerFixture f({secure}, 65535, [&](ServerConfig& cfg) {
      if (c.clientCertificateEnds) return;
      cfg.certificate = LoadCertificateFile(brief.certFile)->der;
      cfg.privateKey = *LoadPrivateKeyFile(brief.keyFile);
    });
    if (c.clientCertificateEnds) f.clientPki = brief;
    auto client = f.MakeClient(secure.mode, secure.policyUri);
    ASSERT_TRUE(client->Connect(Ctx()));
    base::Status last;
    // The token lasts 60 s: each read after 46 s renews it first.
    for (int i = 0; i < 20 && last; ++i) {
      f.clock.Advance(46s);
      auto read = client->Read(Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Speed"))});
      if (read) {
        EXPECT_LE(f.clock.Now().Unix(), until) << "read after the certificate's end";
      } else {
        last = base::Fail(read.error());
        EXPECT_GT(f.clock.Now().Unix(), until) << read.error().Message();
      }
    }
    ASSERT_FALSE(last) << "the channel was renewed past the certificate's end";
    EXPECT_THAT(last.error().Message(), ::testing::HasSubstr(c.error));
    EXPECT_FALSE(client->Read(Ctx(), {ValueId(NodeId::String(f.ns, "Pumps.Speed"))}));
  }
}

TEST(ClientServer, SessionsAndChannelsExpireOnTheServerClock) {
  ClientServerFixture f({EndpointSecurity{}});
  auto client = f.MakeClient(MessageSecurityMode::kNone, kPolicyNoneUri, 65535, 3600 * 1000);
  ASSERT_TRUE(client->Connect(Ctx()));
  ASSERT_EQ(f.server->SessionCount(), 1u);
  // The session time-out is 120 s; the janitor wakes each second of the fake clock.
  for (int i = 0; i < 125 && f.server->SessionCount() != 0; ++i) {
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(1s);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return f.server->SessionCount() == 0; }));
  auto read = client->Read(Ctx(), {ValueId(NodeId::Numeric(0, ns0::kServerStatusState))});
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Message().find("BadSessionIdInvalid"), std::string::npos)
      << read.error().Message();
}

TEST(ClientServer, ChannelWithoutRenewalIsClosed) {
  ClientServerFixture f({EndpointSecurity{}});
  ClientSettings s;
  s.endpointUrl = f.Url();
  s.tokenLifetimeMs = 10000;
  // The client's own time stands still: it never renews.
  base::FakeClock clientClock{testpki::CertificateTime()};
  auto client = Client::Create(s, clientClock);
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Connect(Ctx()));
  for (int i = 0; i < 14; ++i) {
    ASSERT_TRUE(f.clock.WaitForSleepers(1));
    f.clock.Advance(1s);
  }
  ASSERT_TRUE(testing::WaitUntil([&] { return f.server->ConnectionCount() == 0; }));
  auto read = (*client)->Read(Ctx(), {ValueId(NodeId::Numeric(0, ns0::kServerStatusState))});
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::IsLostConnection(read.error())) << read.error().Message();
  EXPECT_FALSE((*client)->Connected());
}
TEST(ClientServer, ClientTakesDerCertificateAndKey) {
  ClientServerFixture f(
      {EndpointSecurity{MessageSecurityMode::kSign, std::string(kPolicyBasic256Sha256Uri)}});
  std::string cert = (f.dir / "client-cert.der").string();
  std::string key = (f.dir / "client-key.der").string();
  ASSERT_EQ(testing::RunProcess(
                {"openssl", "x509", "-in", f.clientPki.certFile, "-outform", "DER", "-out", cert})
                .status,
            0);
  ASSERT_EQ(testing::RunProcess(
                {"openssl", "pkey", "-in", f.clientPki.keyFile, "-outform", "DER", "-out", key})
                .status,
            0);
  ClientSettings s;
  s.endpointUrl = f.Url();
  s.securityMode = MessageSecurityMode::kSign;
  s.securityPolicyUri = std::string(kPolicyBasic256Sha256Uri);
  s.certificateFile = cert;
  s.privateKeyFile = key;
  auto client = Client::Create(s, f.clock);
  ASSERT_TRUE(client) << client.error().Message();
  auto st = (*client)->Connect(Ctx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*client)->Connected());
}

// What a peer sends before or instead of a proper Hello is answered with an Error message (or
// the connection is dropped), never read past its announced size.
TEST(ClientServer, ServerRefusesBadTransportInput) {
  ClientServerFixture f({EndpointSecurity{}});
  auto le = [](std::uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // the status the Error message carries; nullptr: dropped without one
  };
  HelloMessage tiny;
  tiny.receiveBufferSize = 100;
  const Case cases[] = {
      {"a message before Hello", "MSGF" + le(24) + std::string(16, '\0'),
       "BadTcpMessageTypeInvalid"},
      {"buffers below the minimum", EncodeHello(tiny), "BadTcpInternalError"},
      {"a size beyond the receive buffer", "HELF" + le(0xfffffff0), nullptr},
      {"an unknown message type", "XYZF" + le(8), nullptr},
  };
  for (const auto& c : cases) {
    Waker waker;
    auto stream = TcpStream::Dial("127.0.0.1", f.server->Port(), kNoDeadline, &waker);
    ASSERT_TRUE(stream) << c.what;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    ASSERT_TRUE(stream->WriteAll(c.bytes, deadline)) << c.what;
    auto chunk = ReadChunk(*stream, 65535, deadline);
    if (c.error == nullptr) {
      EXPECT_TRUE(!chunk || chunk->starts_with("ERR")) << c.what;
      continue;
    }
    ASSERT_TRUE(chunk) << c.what << ": " << chunk.error().Message();
    ASSERT_TRUE(chunk->starts_with("ERRF")) << c.what;
    auto err = DecodeError(std::string_view(*chunk).substr(8));
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(StatusCodeName(err->error), c.error) << c.what;
    // The server closes the connection after its Error message.
    auto next = ReadChunk(*stream, 65535, deadline);
    ASSERT_FALSE(next) << c.what;
    EXPECT_TRUE(base::IsLostConnection(next.error())) << c.what << ": " << next.error().Message();
  }
}

// A peer that says Hello and never opens a secure channel does not keep its channel slot.
TEST(ClientServer, ServerDropsAConnectionThatOpensNoChannel) {
  ClientServerFixture f({EndpointSecurity{}}, 65535, [](ServerConfig& cfg) {
    cfg.helloTimeout = std::chrono::milliseconds(200);
  });
  Waker waker;
  auto stream = TcpStream::Dial("127.0.0.1", f.server->Port(), kNoDeadline, &waker);
  ASSERT_TRUE(stream);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  ASSERT_TRUE(stream->WriteAll(EncodeHello({}), deadline));
  auto ack = ReadChunk(*stream, 65535, deadline);
  ASSERT_TRUE(ack) << ack.error().Message();
  ASSERT_TRUE(ack->starts_with("ACKF"));
  auto chunk = ReadChunk(*stream, 65535, deadline);
  ASSERT_TRUE(chunk) << chunk.error().Message();
  ASSERT_TRUE(chunk->starts_with("ERRF"));
  auto err = DecodeError(std::string_view(*chunk).substr(8));
  ASSERT_TRUE(err);
  EXPECT_EQ(StatusCodeName(err->error), "BadTimeout");
  auto next = ReadChunk(*stream, 65535, deadline);
  ASSERT_FALSE(next);
  EXPECT_TRUE(base::IsLostConnection(next.error())) << next.error().Message();
}
// A server with encrypted endpoints only still opens a channel without security, since clients
// ask for the endpoints over one first; on it nothing but discovery is answered.
TEST(ClientServer, UnsecuredChannelToASecureServerOnlyDiscovers) {
  ClientServerFixture f({EndpointSecurity{MessageSecurityMode::kSignAndEncrypt,
                                          std::string(kPolicyBasic256Sha256Uri)}});
  RawSession raw;
  ASSERT_TRUE(raw.Open(f.server->Port()));
  auto endpoints = raw.Call(typeid_::kGetEndpointsRequest, GetEndpointsRequest{});
  ASSERT_TRUE(endpoints) << endpoints.error().Message();
  Reader er(*endpoints);
  EXPECT_TRUE(er.NodeId() == NodeId::Numeric(0, typeid_::kGetEndpointsResponse));

  auto faultOf = [](const base::Result<std::string>& answer) -> std::string {
    if (!answer) return answer.error().Message();
    Reader r(*answer);
    if (!(r.NodeId() == NodeId::Numeric(0, typeid_::kServiceFault))) return "answered";
    return std::string(StatusCodeName(r.Record<ResponseHeader>().serviceResult));
  };
  CreateSessionRequest create;
  create.requestedSessionTimeout = 600000;
  EXPECT_EQ(faultOf(raw.Call(typeid_::kCreateSessionRequest, create)), "BadSecurityPolicyRejected");
  EXPECT_FALSE(raw.SignIn());
  WriteRequest write;
  WriteValue wv;
  wv.nodeId = NodeId::String(f.ns, "Pumps.Speed");
  wv.value.value = Variant::Double(1);
  write.nodesToWrite.push_back(wv);
  EXPECT_EQ(faultOf(raw.Call(typeid_::kWriteRequest, write)), "BadSecurityPolicyRejected");
}

// After a renewal the server takes the old token until it expires (with a quarter of grace),
// and not after.
TEST(ClientServer, OldTokenIsRefusedOnceItExpires) {
  ClientServerFixture f({EndpointSecurity{}});
  RawSession raw;
  ASSERT_TRUE(raw.Open(f.server->Port(), 4000));
  f.clock.Advance(3s);
  ASSERT_TRUE(raw.Renew());
  ReadRequest read;
  read.nodesToRead = {ValueId(NodeId::Numeric(0, ns0::kServerStatusState))};
  auto served = raw.Call(typeid_::kReadRequest, read);
  ASSERT_TRUE(served) << served.error().Message();
  f.clock.Advance(2500ms);  // the old token's 5 s are over, the new one's are not
  auto late = raw.Call(typeid_::kReadRequest, read);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "BadSecurityChecksFailed");
}
TEST(ClientServer, CloseEndsACallInProgress) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  ClientServerFixture f({EndpointSecurity{}}, 65535, nullptr);
  ASSERT_TRUE(f.server->Nodes().AddVariable(
      NodeId::String(f.ns, "Slow"), {f.ns, "Slow"}, NodeId::String(f.ns, "Pumps"),
      NodeId::Numeric(0, ns0::kDouble), {}, access::kCurrentRead, [&] {
        std::unique_lock lock(mu);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return ValueOf(Variant::Double(1));
      }));
  auto client = f.MakeClient(MessageSecurityMode::kNone, kPolicyNoneUri);
  ASSERT_TRUE(client->Connect(Ctx()));
  base::Result<std::vector<DataValue>> read;
  std::thread reader([&] {
    read = client->Read(base::Context().WithTimeout(60s), {ValueId(NodeId::String(f.ns, "Slow"))});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered; }));
  }
  auto start = std::chrono::steady_clock::now();
  client->Close(base::Context().WithTimeout(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  reader.join();
  EXPECT_FALSE(read);
  EXPECT_FALSE(client->Connected());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

TEST(ClientSettingsCheck, RefusesWhatCannotWork) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    MessageSecurityMode mode;
    std::string policy;
    std::string cert, key;
    const char* error;
  };
  std::string missingCert = (dir / "none-cert.pem").string();
  std::string missingKey = (dir / "none-key.pem").string();
  const Case cases[] = {
      {"sign with policy None", MessageSecurityMode::kSign, std::string(kPolicyNoneUri), "", "",
       "security policy None cannot be used with security mode Sign"},
      {"unknown policy", MessageSecurityMode::kSign,
       "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", "", "",
       "security policy http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15 is not supported"},
      {"missing files", MessageSecurityMode::kSign, std::string(kPolicyBasic256Sha256Uri),
       missingCert, missingKey,
       "Failed to load certificate: open {cert}: No such file or directory\n"
       "Failed to load private key: open {key}: No such file or directory"},
  };
  for (const auto& c : cases) {
    ClientSettings s;
    s.endpointUrl = "opc.tcp://127.0.0.1:4840";
    s.securityMode = c.mode;
    s.securityPolicyUri = c.policy;
    s.certificateFile = c.cert;
    s.privateKeyFile = c.key;
    auto client = Client::Create(s);
    ASSERT_FALSE(client) << c.what;
    std::string want = c.error;
    if (auto p = want.find("{cert}"); p != std::string::npos) want.replace(p, 6, missingCert);
    if (auto p = want.find("{key}"); p != std::string::npos) want.replace(p, 5, missingKey);
    EXPECT_EQ(client.error().Message(), want) << c.what;
  }
}

TEST(ClientServer, SecureClientRefusesAServerKeyThePolicyDoesNotAllow) {
  testing::TempDir dir;
  auto small = testpki::Make(dir.Path(), "small", "urn:test:small", 1024);
  base::FakeClock clock{testpki::CertificateTime()};
  ServerConfig cfg;
  cfg.port = 0;
  cfg.security = {
      EndpointSecurity{MessageSecurityMode::kSign, std::string(kPolicyBasic256Sha256Uri)}};
  cfg.certificate = LoadCertificateFile(small.certFile)->der;
  cfg.privateKey = *LoadPrivateKeyFile(small.keyFile);
  Server server(cfg, clock);
  ASSERT_TRUE(server.Start());
  auto clientPki = testpki::Make(dir.Path(), "client", "urn:test:client");
  ClientSettings s;
  s.endpointUrl = fmt::format("opc.tcp://127.0.0.1:{}", server.Port());
  s.securityMode = MessageSecurityMode::kSign;
  s.securityPolicyUri = std::string(kPolicyBasic256Sha256Uri);
  s.certificateFile = clientPki.certFile;
  s.privateKeyFile = clientPki.keyFile;
  auto client = Client::Create(s, clock);
  ASSERT_TRUE(client);
  auto st = (*client)->Connect(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().Message(),
      "the server's certificate has a 1024-bit key, which policy Basic256Sha256 does not allow");
}

TEST(ClientServer, SecureClientNeedsAMatchingEndpoint) {
  ClientServerFixture f({EndpointSecurity{}});  // None only
  auto client = f.MakeClient(MessageSecurityMode::kSignAndEncrypt, kPolicyBasic256Sha256Uri);
  auto st = client->Connect(Ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            fmt::format("the server offers no endpoint {} with security policy Basic256Sha256 and "
                        "mode SignAndEncrypt",
                        f.Url()));
  EXPECT_FALSE(client->Connected());
}

// The server's certificate is judged before the secure channel opens: a refusal ends Connect
// with the judge's error and no session; an accepting judge lets the connection through.
TEST(ClientServer, SecureClientAsksItsJudgeAboutTheServerCertificate) {
  ClientServerFixture f({EndpointSecurity{MessageSecurityMode::kSignAndEncrypt,
                                          std::string(kPolicyBasic256Sha256Uri)}});
  std::string serverDer = LoadCertificateFile(f.serverPki.certFile)->der;
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    ClientSettings s;
    s.endpointUrl = f.Url();
    s.securityMode = MessageSecurityMode::kSignAndEncrypt;
    s.securityPolicyUri = std::string(kPolicyBasic256Sha256Uri);
    s.certificateFile = f.clientPki.certFile;
    s.privateKeyFile = f.clientPki.keyFile;
    std::vector<std::string> seen;
    s.checkServerCertificate = [&](const std::string& der) -> base::Status {
      seen.push_back(der);
      if (accept) return {};
      return base::Fail("the server is not trusted");
    };
    auto client = Client::Create(s, f.clock);
    ASSERT_TRUE(client);
    auto st = (*client)->Connect(Ctx());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0] == serverDer);
    if (accept) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(f.server->SessionCount(), 1u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Message(), "the server is not trusted");
      EXPECT_FALSE((*client)->Connected());
      EXPECT_EQ(f.server->SessionCount(), 0u);
    }
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::uastack
