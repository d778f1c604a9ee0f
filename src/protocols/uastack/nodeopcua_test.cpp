// The stack against node-opcua, both ways: its client on our server, our client on its server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.hpp"
#include "protocols/uastack/client.hpp"
#include "protocols/uastack/server.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::uastack {
namespace {

using namespace std::chrono_literals;

base::Context PeerCtx() { return base::Context().WithTimeout(20s); }

DataValue PeerValueOf(Variant v) {
  DataValue d;
  d.value = std::move(v);
  return d;
}

ReadValueId PeerValueId(const std::string& id) {
  return ReadValueId{*ParseNodeId(id), attr::kValue, "", {}};
}

struct PeerSecurityCase {
  const char* name;
  MessageSecurityMode mode;
  std::string_view policy;
  const char* peerMode;  // node-opcua's names
  const char* peerPolicy;
  int keyBits = 2048;  // of our side's key; above 2048 bits the padding takes a second byte
};
void PrintTo(const PeerSecurityCase& c, std::ostream* os) { *os << c.name; }

const PeerSecurityCase kCases[] = {
    {"None", MessageSecurityMode::kNone, kPolicyNoneUri, "None", "None"},
    {"Sign", MessageSecurityMode::kSign, kPolicyBasic256Sha256Uri, "Sign", "Basic256Sha256"},
    {"SignAndEncrypt", MessageSecurityMode::kSignAndEncrypt, kPolicyBasic256Sha256Uri,
     "SignAndEncrypt", "Basic256Sha256"},
    {"Aes128SignAndEncrypt", MessageSecurityMode::kSignAndEncrypt, kPolicyAes128Sha256RsaOaepUri,
     "SignAndEncrypt", "Aes128_Sha256_RsaOaep"},
    {"Aes256PssSign", MessageSecurityMode::kSign, kPolicyAes256Sha256RsaPssUri, "Sign",
     "Aes256_Sha256_RsaPss"},
    {"Aes256PssSignAndEncrypt", MessageSecurityMode::kSignAndEncrypt, kPolicyAes256Sha256RsaPssUri,
     "SignAndEncrypt", "Aes256_Sha256_RsaPss"},
    {"Aes256PssSignAndEncrypt4096", MessageSecurityMode::kSignAndEncrypt,
     kPolicyAes256Sha256RsaPssUri, "SignAndEncrypt", "Aes256_Sha256_RsaPss", 4096},
    {"Aes128SignAndEncrypt4096", MessageSecurityMode::kSignAndEncrypt,
     kPolicyAes128Sha256RsaOaepUri, "SignAndEncrypt", "Aes128_Sha256_RsaOaep", 4096},
};

std::string CaseName(const ::testing::TestParamInfo<PeerSecurityCase>& info) {
  return info.param.name;
}

// node-opcua's server, started once for the suite.
class TheirServer : public ::testing::TestWithParam<PeerSecurityCase> {
 protected:
  static void SetUpTestSuite() {
    if (testpeer::PeerDir().empty()) return;
    suiteDir = new testing::TempDir();
    suitePort = tarveloquin::testing::FreePort();
    suiteChild = new testpeer::Child({"node", (testpeer::PeerDir() / "peer.js").string(), "server",
                                      suiteDir->Path().string(), std::to_string(suitePort)});
    suiteReady = suiteChild->WaitForLine("READY", 60s);
    suitePki = testpki::Make(suiteDir->Path(), "client", "urn:test:our-client");
  }
  static void TearDownTestSuite() {
    delete suiteChild;
    delete suiteDir;
    suiteChild = nullptr;
    suiteDir = nullptr;
    suitePki4096 = {};
  }
  void SetUp() override {
    if (testpeer::PeerDir().empty())
      GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
    ASSERT_TRUE(suiteReady) << "node-opcua server did not start: " << suiteChild->Output();
    // A 4096-bit key takes seconds to make: only the cases that use it make it.
    if (GetParam().keyBits == 4096 && suitePki4096.keyFile.empty()) {
      suitePki4096 = testpki::Make(suiteDir->Path(), "client4096", "urn:test:our-client", 4096);
    }
  }

  std::unique_ptr<Client> MakeClient(std::string user = "", std::string password = "") {
    ClientSettings s;
    s.endpointUrl = fmt::format("opc.tcp://127.0.0.1:{}", suitePort);
    s.securityMode = GetParam().mode;
    s.securityPolicyUri = std::string(GetParam().policy);
    const auto& pki = GetParam().keyBits == 4096 ? suitePki4096 : suitePki;
    s.certificateFile = pki.certFile;
    s.privateKeyFile = pki.keyFile;
    s.receiveBufferSize = 8192;
    s.sendBufferSize = 8192;
    s.requestTimeout = 20s;
    s.dialTimeout = 20s;
    s.userName = std::move(user);
    s.password = std::move(password);
    auto c = Client::Create(s, clock_);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  base::FakeClock clock_{testpki::CertificateTime()};
  static inline testing::TempDir* suiteDir = nullptr;
  static inline testpeer::Child* suiteChild = nullptr;
  static inline std::uint16_t suitePort = 0;
  static inline bool suiteReady = false;
  static inline testpki::Pair suitePki;
  static inline testpki::Pair suitePki4096;
};

TEST_P(TheirServer, OurClientReadsWritesAcrossChunksAndARenewal) {
  auto client = MakeClient();
  ASSERT_TRUE(client);
  auto st = client->Connect(PeerCtx());
  ASSERT_TRUE(st) << st.error().Message();

  auto first =
      client->Read(PeerCtx(), {PeerValueId("ns=1;s=Speed"), PeerValueId("ns=1;s=Nowhere")});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  ASSERT_TRUE((*first)[0].value);
  EXPECT_EQ((*first)[0].value->type, BuiltinType::kDouble);
  EXPECT_EQ(StatusCodeName((*first)[1].status.value_or(0)), "BadNodeIdUnknown");

  auto w = client->Write(PeerCtx(), {WriteValue{*ParseNodeId("ns=1;s=Speed"), attr::kValue, "",
                                                PeerValueOf(Variant::Double(9.5))}});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ(StatusCodeName((*w)[0]), "Good");

  // 100 000 characters: many 8 KiB chunks each way.
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "0123456789";
  auto bw = client->Write(PeerCtx(), {WriteValue{*ParseNodeId("ns=1;s=Text"), attr::kValue, "",
                                                 PeerValueOf(Variant::String(big))}});
  ASSERT_TRUE(bw) << bw.error().Message();
  EXPECT_EQ(StatusCodeName((*bw)[0]), "Good");
  auto back = client->Read(PeerCtx(), {PeerValueId("ns=1;s=Text")});
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE((*back)[0].value && std::get<std::string>((*back)[0].value->Value()) == big);

  // Past three quarters of the token's lifetime on the client's clock the channel is renewed.
  std::uint32_t token = client->TokenId();
  clock_.Advance(std::chrono::milliseconds(600000) * 3 / 4 + 1s);
  auto after = client->Read(PeerCtx(), {PeerValueId("ns=1;s=Speed")});
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(std::get<double>((*after)[0].value->Value()), 9.5);
  EXPECT_NE(client->TokenId(), token);
  auto again = client->Read(PeerCtx(), {PeerValueId("ns=1;s=Small")});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)[0].value->type, BuiltinType::kInt16);

  auto eps = client->GetEndpoints(PeerCtx());
  ASSERT_TRUE(eps) << eps.error().Message();
  EXPECT_GE(eps->size(), 3u);
  client->Close(PeerCtx());
  EXPECT_FALSE(client->Connected());
}

TEST_P(TheirServer, UserNameSignIn) {
  auto good = MakeClient("operator", "s3cret");
  ASSERT_TRUE(good);
  auto st = good->Connect(PeerCtx());
  ASSERT_TRUE(st) << st.error().Message();
  good->Close(PeerCtx());

  auto bad = MakeClient("operator", "wrong");
  ASSERT_TRUE(bad);
  auto refused = bad->Connect(PeerCtx());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kServerStatus)) << refused.error().Message();
  EXPECT_FALSE(bad->Connected());
}

INSTANTIATE_TEST_SUITE_P(NodeOpcua, TheirServer, ::testing::ValuesIn(kCases), CaseName);

// node-opcua's client on our server.
class OurServer : public ::testing::TestWithParam<PeerSecurityCase> {};

TEST_P(OurServer, TheirClientBrowsesReadsWritesAndSubscribes) {
  auto peer = testpeer::PeerDir();
  if (peer.empty()) GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
  testing::TempDir dir;
  auto pki = testpki::Make(dir.Path(), "server", "urn:test:our-server", GetParam().keyBits);
  ServerConfig cfg;
  cfg.port = 0;
  cfg.applicationUri = "urn:test:our-server";
  cfg.security = {EndpointSecurity{GetParam().mode, std::string(GetParam().policy)}};
  cfg.certificate = LoadCertificateFile(pki.certFile)->der;
  cfg.privateKey = *LoadPrivateKeyFile(pki.keyFile);
  cfg.receiveBufferSize = 8192;
  cfg.sendBufferSize = 8192;
  Server server(cfg, base::SystemClock());
  auto& nodes = server.Nodes();
  std::uint16_t ns = nodes.AddNamespace("urn:test:tags");
  ASSERT_TRUE(nodes.AddFolder(NodeId::String(ns, "Plant"), {ns, "Plant"},
                              NodeId::Numeric(0, ns0::kObjectsFolder)));
  ASSERT_TRUE(nodes.AddVariable(NodeId::String(ns, "Plant.Speed"), {ns, "Speed"},
                                NodeId::String(ns, "Plant"), NodeId::Numeric(0, ns0::kDouble),
                                PeerValueOf(Variant::Double(1.5)),
                                access::kCurrentRead | access::kCurrentWrite));
  ASSERT_TRUE(nodes.AddVariable(NodeId::String(ns, "Plant.Text"), {ns, "Text"},
                                NodeId::String(ns, "Plant"), NodeId::Numeric(0, ns0::kString),
                                PeerValueOf(Variant::String("")),
                                access::kCurrentRead | access::kCurrentWrite));
  NodeId counter = NodeId::String(ns, "Plant.Counter");
  ASSERT_TRUE(nodes.AddVariable(counter, {ns, "Counter"}, NodeId::String(ns, "Plant"),
                                NodeId::Numeric(0, static_cast<std::uint32_t>(BuiltinType::kInt32)),
                                PeerValueOf(Variant::Int32(0)), access::kCurrentRead));
  ASSERT_TRUE(server.Start());
  // The gateway's side: the counter changes while the client runs, as routed values do.
  std::atomic<bool> running{true};
  std::thread changer([&] {
    for (std::int32_t n = 1; running; ++n) {
      nodes.SetValue(counter, PeerValueOf(Variant::Int32(n)));
      base::SystemClock().Sleep(base::Context(), 50ms);
    }
  });

  testing::ProcessOptions opts;
  opts.timeout = 120s;
  auto res = testing::RunProcess(
      {"node", (peer / "peer.js").string(), "client", dir.Path().string(),
       fmt::format("opc.tcp://127.0.0.1:{}", server.Port()), GetParam().peerMode,
       GetParam().peerPolicy, "ns=1;s=Plant.Speed", "ns=1;s=Plant.Text", "ns=1;s=Plant.Counter"},
      opts);
  running = false;
  changer.join();
  ASSERT_EQ(res.status, 0) << res.err << res.out;
  // The result is the line holding the script's object; node-opcua may print lines of its own,
  // and the texts in the result may hold braces too.
  base::Json got;
  for (std::size_t at = 0; at < res.out.size();) {
    std::size_t end = res.out.find('\n', at);
    if (end == std::string::npos) end = res.out.size();
    auto line = base::Json::parse(res.out.substr(at, end - at), nullptr, false);
    if (!line.is_discarded() && line.is_object() && line.contains("objects")) got = line;
    at = end + 1;
  }
  ASSERT_TRUE(got.is_object()) << res.out;
  EXPECT_NE(std::find(got["objects"].begin(), got["objects"].end(), "1:Plant"),
            got["objects"].end())
      << got.dump();
  EXPECT_NE(std::find(got["objects"].begin(), got["objects"].end(), "Server"), got["objects"].end())
      << got.dump();
  EXPECT_EQ(got["folder"], base::Json::parse(R"(["Speed","Text","Counter"])"));
  EXPECT_EQ(got["namespaces"][1], "urn:test:tags");
  EXPECT_EQ(got["before"], 1.5);
  EXPECT_EQ(got["write"], "Good");
  EXPECT_EQ(got["after"], 42.25);
  EXPECT_EQ(got["wrongType"], "BadTypeMismatch");
  EXPECT_EQ(got["missing"], "BadNodeIdUnknown");
  // A service the stack does not offer is answered with a fault, and the session carries on.
  EXPECT_NE(got["unsupported"].get<std::string>().find("BadServiceUnsupported"), std::string::npos)
      << got["unsupported"];
  EXPECT_EQ(got["bigWrite"], "Good");
  EXPECT_EQ(got["bigRoundTrip"], true);
  // The subscription starts from the current value, then sees the client's own write and the
  // counter's changes set on the server's side.
  const auto& sub = got["subscription"];
  ASSERT_TRUE(sub.is_object()) << got.dump();
  ASSERT_FALSE(sub["values"].empty()) << sub.dump();
  EXPECT_EQ(sub["values"][0], 42.25) << sub.dump();
  EXPECT_NE(std::find(sub["values"].begin(), sub["values"].end(), 43.5), sub["values"].end())
      << sub.dump();
  EXPECT_GE(sub["counter"].size(), 3u) << sub.dump();
  EXPECT_TRUE(std::is_sorted(sub["counter"].begin(), sub["counter"].end())) << sub.dump();
  EXPECT_EQ(server.SubscriptionCount(), 0u);
  EXPECT_EQ(got["renewed"], true);
  EXPECT_EQ(got["afterRenewal"], 43.5);
  server.Stop();
}

INSTANTIATE_TEST_SUITE_P(NodeOpcua, OurServer, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace tarveloquin::protocols::uastack
