// The client source against node-opcua's server (tests/opcua_peer): every security mode and
// policy, both sign-ins, every built-in scalar type, type-aware writes, the trust list and a
// server that stops and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "protocols/opcuaclient/client.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

namespace ua = uastack;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

base::Context PeerSourceCtx() { return base::Context().WithTimeout(30s); }

// A data folder with the gateway's client certificate and key in pki/.
void PutClientPki(const std::filesystem::path& dataDir) {
  std::filesystem::create_directories(dataDir / "pki");
  auto pair = ua::testpki::Make(dataDir, "made", "urn:test:gateway");
  std::filesystem::rename(pair.certFile, dataDir / "pki/opcua-client-cert.pem");
  std::filesystem::rename(pair.keyFile, dataDir / "pki/opcua-client-key.pem");
}

struct PeerDevice {
  std::string mode = "None";
  std::string policy = "None";
  std::string user;
  bool firstUse = false;
};

// A client as the kind's dial makes it for a device of the data folder.
std::unique_ptr<Client> DialPeer(const std::filesystem::path& dataDir, std::uint16_t port,
                                 const PeerDevice& pd, const std::string& password = "") {
  sources::Deps deps;
  deps.dataDir = dataDir.string();
  deps.secret = [password](std::string_view, std::string_view) { return password; };
  project::Device d;
  d.id = "peer";
  d.name = "Peer";
  d.host = "127.0.0.1";
  d.port = port;
  d.securityMode = pd.mode;
  d.securityPolicy = pd.policy;
  d.username = pd.user;
  d.trustOnFirstUse = pd.firstUse;
  d.limits.timeoutMs = 10000;
  auto conn = SpecFor(deps).dial({d, ConfigOf(d)});
  EXPECT_TRUE(conn);
  return std::unique_ptr<Client>(static_cast<Client*>(conn->release()));
}

ua::NodeId PeerNode(const std::string& name) { return *ua::ParseNodeId("ns=1;s=" + name); }

// node-opcua's server, started once for the suite, with a data folder whose trust list holds its
// certificate.
class NodeOpcuaSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ua::testpeer::PeerDir().empty()) return;
    suiteDir = new testing::TempDir();
    suitePort = static_cast<std::uint16_t>(testing::FreePort());
    suiteChild =
        new ua::testpeer::Child({"node", (ua::testpeer::PeerDir() / "peer.js").string(), "server",
                                 (suiteDir->Path() / "peer").string(), std::to_string(suitePort)});
    suiteReady = suiteChild->WaitForLine("READY", 60s);
    PutClientPki(suiteDir->Path() / "data");
  }
  static void TearDownTestSuite() {
    delete suiteChild;
    delete suiteDir;
    suiteChild = nullptr;
    suiteDir = nullptr;
  }
  void SetUp() override {
    if (ua::testpeer::PeerDir().empty())
      GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
    ASSERT_TRUE(suiteReady) << "node-opcua server did not start: " << suiteChild->Output();
  }
  static std::filesystem::path Data() { return suiteDir->Path() / "data"; }
  // Makes the suite's data folder trust the server: a first secure connect is refused and keeps
  // the certificate in rejected/, which is moved to trusted/.
  static void TrustTheServer() {
    if (suiteTrusted) return;
    auto c = DialPeer(Data(), suitePort, {.mode = "SignAndEncrypt", .policy = "Basic256Sha256"});
    auto st = c->Connect(PeerSourceCtx());
    ASSERT_FALSE(st);
    auto rejected = Data() / "pki/opcua-client/rejected";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(rejected)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(st.error().Message(),
              fmt::format("the server's certificate is not trusted: move {} into {} to trust it",
                          files[0].string(), (Data() / "pki/opcua-client/trusted").string()));
    std::filesystem::create_directories(Data() / "pki/opcua-client/trusted");
    std::filesystem::rename(files[0], Data() / "pki/opcua-client/trusted/peer.der");
    suiteTrusted = true;
  }

  static inline testing::TempDir* suiteDir = nullptr;
  static inline ua::testpeer::Child* suiteChild = nullptr;
  static inline std::uint16_t suitePort = 0;
  static inline bool suiteReady = false;
  static inline bool suiteTrusted = false;
};

TEST_F(NodeOpcuaSource, AnUntrustedServerIsRefusedUntilItsCertificateIsMoved) {
  TrustTheServer();
  auto c = DialPeer(Data(), suitePort, {.mode = "SignAndEncrypt", .policy = "Basic256Sha256"});
  auto st = c->Connect(PeerSourceCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.Double")), tags::AnyValue(2.25));
}

TEST_F(NodeOpcuaSource, EveryModeAndPolicyWithBothSignIns) {
  TrustTheServer();
  const PeerDevice cases[] = {
      {"None", "None"},
      {"None", "Basic256Sha256"},  // None takes policy None whatever is configured
      {"Sign", "Basic256Sha256"},
      {"Sign", "Aes128_Sha256_RsaOaep"},
      {"Sign", "Aes256_Sha256_RsaPss"},
      {"SignAndEncrypt", "Basic256Sha256"},
      {"SignAndEncrypt", "Aes128Sha256RsaOaep"},
      {"sign and encrypt", "Aes256_Sha256_RsaPss"},
  };
  for (PeerDevice pd : cases) {
    for (std::string user : {"", "operator"}) {
      SCOPED_TRACE(pd.mode + " " + pd.policy + " " + (user.empty() ? "anonymous" : user));
      pd.user = user;
      auto c = DialPeer(Data(), suitePort, pd, "s3cret");
      auto st = c->Connect(PeerSourceCtx());
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_TRUE(c->Connected());
      EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.Double")), tags::AnyValue(2.25));
      c->Close();
      EXPECT_FALSE(c->Connected());
    }
  }
  auto wrong =
      DialPeer(Data(), suitePort,
               {.mode = "SignAndEncrypt", .policy = "Basic256Sha256", .user = "operator"}, "wrong");
  EXPECT_FALSE(wrong->Connect(PeerSourceCtx()));
  EXPECT_FALSE(wrong->Connected());
  auto noPolicy = DialPeer(Data(), suitePort, {.mode = "Sign", .policy = ""});
  auto refused = noPolicy->Connect(PeerSourceCtx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "security policy None cannot be used with security mode Sign");
}

TEST_F(NodeOpcuaSource, EachBuiltinTypeReads) {
  auto c = DialPeer(Data(), suitePort, {});
  ASSERT_TRUE(c->Connect(PeerSourceCtx()));
  struct PeerReadCase {
    const char* node;
    tags::AnyValue want;
  };
  const PeerReadCase cases[] = {
      {"Types.Boolean", true},
      {"Types.SByte", -5.0},
      {"Types.Byte", 200.0},
      {"Types.Int16", 7.0},
      {"Types.UInt16", 65000.0},
      {"Types.Int32", -100000.0},
      {"Types.UInt32", 4000000000.0},
      {"Types.Int64", std::int64_t{9223372036854775807}},  // every digit
      {"Types.UInt64", std::int64_t{1}},
      {"Types.Float", 1.5},
      {"Types.Double", 2.25},
      {"Types.String", "text"},
      {"Types.DateTime", "2024-01-02T03:04:05.25Z"},
      {"Types.Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63"},
      {"Types.ByteString", "0x01ab"},
      {"Types.XmlElement", "<a>1</a>"},
      {"Types.NodeId", "ns=2;s=Pump.Speed"},
      {"Types.StatusCode", StatusText(ua::status::kBadNodeIdUnknown)},
      {"Types.QualifiedName", "Speed"},
      {"Types.LocalizedText", "Pump"},
      {"Types.Int32Array", "[1 2 3]"},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.node);
    auto got = c->ReadValue(PeerSourceCtx(), PeerNode(rc.node));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, rc.want) << tags::FormatValue(*got);
    EXPECT_EQ(got->GetKind(), rc.want.GetKind()) << tags::FormatValue(*got);
  }
  auto missing = c->ReadValue(PeerSourceCtx(), PeerNode("Nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), StatusText(0x80340000));
  EXPECT_THAT(missing.error().Message(), HasSubstr("StatusBadNodeIDUnknown (0x80340000)"));
}

TEST_F(NodeOpcuaSource, WritesTakeTheVariablesType) {
  auto c = DialPeer(Data(), suitePort, {});
  ASSERT_TRUE(c->Connect(PeerSourceCtx()));
  auto unfit = c->WriteValue(PeerSourceCtx(), PeerNode("Types.Int16"), base::Json(40000.0));
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().Message(), "40000 does not fit the variable's integer type");
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.Int16")), tags::AnyValue(7.0));

  ASSERT_TRUE(c->WriteValue(PeerSourceCtx(), PeerNode("Types.UInt64"), base::Json(1e19)));
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.UInt64")),
            tags::AnyValue(std::uint64_t{10000000000000000000u}));
  // The largest UInt64 and the smallest Int64 go there and back with every digit.
  const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(c->WriteValue(PeerSourceCtx(), PeerNode("Types.UInt64"), base::Json(top)));
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.UInt64")), tags::AnyValue(top));
  const std::int64_t bottom = std::numeric_limits<std::int64_t>::min();
  ASSERT_TRUE(c->WriteValue(PeerSourceCtx(), PeerNode("Types.Int64"), base::Json(bottom)));
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.Int64")), tags::AnyValue(bottom));
  ASSERT_TRUE(c->WriteValue(PeerSourceCtx(), PeerNode("Types.UInt64"), base::Json(1.0)));
  ASSERT_TRUE(c->WriteValue(PeerSourceCtx(), PeerNode("Types.Int64"),
                            base::Json(std::int64_t{9223372036854775807})));

  auto date = c->WriteValue(PeerSourceCtx(), PeerNode("Types.DateTime"), base::Json(1.0));
  ASSERT_FALSE(date);
  EXPECT_EQ(date.error().Message(),
            "the variable's type TypeIDDateTime is not one this runtime writes");
  EXPECT_TRUE(c->Connected());
}

TEST_F(NodeOpcuaSource, TrustOnFirstUseTrustsTheFirstCertificate) {
  testing::TempDir data;
  PutClientPki(data.Path());
  auto off = DialPeer(data.Path(), suitePort, {.mode = "Sign", .policy = "Basic256Sha256"});
  EXPECT_FALSE(off->Connect(PeerSourceCtx()));
  auto on = DialPeer(data.Path(), suitePort,
                     {.mode = "Sign", .policy = "Basic256Sha256", .firstUse = true});
  auto st = on->Connect(PeerSourceCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(std::filesystem::exists(data.Path() / "pki/opcua-client/first-use/peer.der"));
}

// A server whose certificate has expired is refused, whether the trusted folder holds it or it
// would be trusted on first use: the connect fails naming the certificate and its period, nothing
// is pinned, and the certificate waits with the refused ones.
TEST_F(NodeOpcuaSource, AServerCertificateOutOfItsPeriodIsRefused) {
  testing::TempDir dir;
  auto expired = ua::testpki::MakeDated(dir.Path(), "server", "urn:test:node-opcua-server",
                                        1'577'836'800, 1'609'459'200);
  auto port = static_cast<std::uint16_t>(testing::FreePort());
  ua::testpeer::Child child({"env", "PEER_CERTIFICATE=" + expired.certFile,
                             "PEER_PRIVATE_KEY=" + expired.keyFile, "node",
                             (ua::testpeer::PeerDir() / "peer.js").string(), "server",
                             (dir.Path() / "peer").string(), std::to_string(port)});
  ASSERT_TRUE(child.WaitForLine("READY", 60s)) << child.Output();
  testing::TempDir data;
  PutClientPki(data.Path());
  auto der = ua::LoadCertificateFile(expired.certFile);
  ASSERT_TRUE(der);
  std::filesystem::create_directories(data.Path() / "pki/opcua-client/trusted");
  std::filesystem::copy_file(expired.certFile, data.Path() / "pki/opcua-client/trusted/s.pem");
  for (bool firstUse : {false, true}) {
    SCOPED_TRACE(firstUse ? "trusted on first use" : "in the trusted folder");
    auto c = DialPeer(data.Path(), port,
                      {.mode = "SignAndEncrypt", .policy = "Basic256Sha256", .firstUse = firstUse});
    auto st = c->Connect(PeerSourceCtx());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr(fmt::format("the server's certificate is refused: certificate {} ",
                                      crypto::HexLower(ua::Sha1(der->der)))));
    EXPECT_THAT(st.error().Message(),
                HasSubstr("is valid from 2020-01-01T00:00:00Z until 2021-01-01T00:00:00Z: it has "
                          "expired"));
  }
  EXPECT_FALSE(std::filesystem::exists(data.Path() / "pki/opcua-client/first-use"));
  EXPECT_TRUE(std::filesystem::exists(data.Path() / "pki/opcua-client/rejected" /
                                      (crypto::HexLower(ua::Sha1(der->der)) + ".der")));
}

// A server of its own that takes at most `limit` nodes a Read and prints the size of each.
std::unique_ptr<ua::testpeer::Child> LimitedPeer(const testing::TempDir& dir, std::uint16_t port,
                                                 int limit, bool hidden) {
  std::vector<std::string> argv = {"node",
                                   (ua::testpeer::PeerDir() / "peer.js").string(),
                                   "server",
                                   (dir.Path() / "peer").string(),
                                   std::to_string(port),
                                   std::to_string(limit)};
  if (hidden) argv.push_back("hidden");
  return std::make_unique<ua::testpeer::Child>(argv);
}

// The node counts of the Reads the peer printed, in order.
std::vector<int> ReadSizes(const std::string& output) {
  std::vector<int> out;
  std::size_t at = 0;
  while ((at = output.find("READ ", at)) != std::string::npos) {
    at += 5;
    out.push_back(std::stoi(output.substr(at)));
  }
  return out;
}

// Many nodes in as few Reads as the server's limit allows: the stated limit is read once and
// kept; an unstated one is found by halving after the server's fault. Each node's value or bad
// status is exactly what a Read of it alone gives.
TEST_F(NodeOpcuaSource, ManyNodesAreReadWithinTheServersLimit) {
  struct Case {
    bool hidden;
    std::vector<int> reads;  // the limit's read, then the nodes of each Read
  };
  for (const Case& c : {Case{false, {1, 10, 10, 5, 10, 10, 5}},
                        Case{true, {1, 25, 12, 6, 6, 6, 6, 1, 6, 6, 6, 6, 1}}}) {
    SCOPED_TRACE(c.hidden);
    testing::TempDir dir;
    auto port = static_cast<std::uint16_t>(testing::FreePort());
    auto child = LimitedPeer(dir, port, 10, c.hidden);
    ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
    auto client = DialPeer(Data(), port, {});
    ASSERT_TRUE(client->Connect(PeerSourceCtx()));
    std::vector<ua::NodeId> nodes;
    for (int i = 0; i < 25; ++i) nodes.push_back(PeerNode(fmt::format("Bench.{}", i)));
    nodes[5] = PeerNode("Nowhere");
    std::vector<const ua::NodeId*> pointers;
    for (const auto& n : nodes) pointers.push_back(&n);
    std::vector<base::Result<tags::AnyValue>> many;
    for (int round = 0; round < 2; ++round) {
      auto read = client->ReadValues(PeerSourceCtx(), pointers);
      ASSERT_TRUE(read) << read.error().Message();
      many = std::move(*read);
    }
    ASSERT_EQ(many.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(i);
      auto alone = client->ReadValue(PeerSourceCtx(), nodes[i]);
      ASSERT_EQ(many[i].has_value(), alone.has_value());
      if (alone) {
        EXPECT_EQ(*many[i], *alone);
      } else {
        EXPECT_EQ(many[i].error().Message(), alone.error().Message());
      }
    }
    EXPECT_EQ(*many[3], tags::AnyValue(3.5));
    EXPECT_EQ(many[5].error().Message(), StatusText(ua::status::kBadNodeIdUnknown));
    client->Close();
    child->Stop();  // all it printed is in its output now
    std::vector<int> want = c.reads;
    want.insert(want.end(), nodes.size(), 1);  // the reads of each node alone
    EXPECT_EQ(ReadSizes(child->Output()), want);
  }
}

// A server that takes no Read of several nodes, on the generic poller: one log line, then one
// Read per tag, every tag with its value or its own bad status.
TEST_F(NodeOpcuaSource, AServerThatFaultsSeveralNodesIsReadNodeByNode) {
  testing::TempDir dir;
  auto port = static_cast<std::uint16_t>(testing::FreePort());
  auto child = LimitedPeer(dir, port, 1, true);
  ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
  project::Device d = testing::LocalDevice(kProtocol, port, 10000);
  project::Project project;
  for (const char* node : {"Bench.1", "Bench.2", "Nowhere"}) {
    project.tags.push_back(testing::PolledTag(node, std::string("ns=1;s=") + node, "float64"));
  }
  testing::LogLines log;
  sources::Deps deps;
  deps.dataDir = Data().string();
  deps.logf = log.Fn();
  auto driver = sources::NewPolled(SpecFor(deps), project, {{d, ConfigOf(d)}}, deps);
  ASSERT_TRUE(driver) << driver.error().Message();
  testing::Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(testing::WaitUntil([&] { return (*driver)->Status().at(0).cycles >= 3; }));
  (*driver)->Close();
  child->Stop();  // all it printed is in its output now
  EXPECT_EQ(emitted.Last("Bench.1")->value, tags::AnyValue(1.5));
  EXPECT_EQ(emitted.Last("Bench.2")->value, tags::AnyValue(2.5));
  EXPECT_EQ(emitted.Last("Nowhere")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("Nowhere")->error, StatusText(ua::status::kBadNodeIdUnknown));
  EXPECT_EQ(log.Count("warning opcua plc: the device refuses reads of several tags (the server "
                      "answered with a fault: BadTooManyOperations (0x80100000)); reading one tag "
                      "per request"),
            1u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  // The limit's read, the refused Read and the one-node check, then one node a Read.
  std::vector<int> sizes = ReadSizes(child->Output());
  ASSERT_GE(sizes.size(), 3u);
  EXPECT_EQ(std::vector<int>(sizes.begin(), sizes.begin() + 3), (std::vector<int>{1, 3, 1}));
  EXPECT_TRUE(std::all_of(sizes.begin() + 3, sizes.end(), [](int n) { return n == 1; }));
}

// A server that stops: the failing read drops the handle; once it is back on its port, a fresh
// connect reads again.
TEST_F(NodeOpcuaSource, AFreshConnectAfterTheServerReturns) {
  testing::TempDir dir;
  auto port = static_cast<std::uint16_t>(testing::FreePort());
  std::vector<std::string> argv = {"node", (ua::testpeer::PeerDir() / "peer.js").string(), "server",
                                   (dir.Path() / "peer").string(), std::to_string(port)};
  auto child = std::make_unique<ua::testpeer::Child>(argv);
  ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
  auto c = DialPeer(Data(), port, {});
  ASSERT_TRUE(c->Connect(PeerSourceCtx()));
  ASSERT_TRUE(c->ReadValue(PeerSourceCtx(), PeerNode("Types.Double")));
  child->Stop();
  EXPECT_FALSE(c->ReadValue(PeerSourceCtx(), PeerNode("Types.Double")));
  EXPECT_FALSE(c->Connected());

  child = std::make_unique<ua::testpeer::Child>(argv);
  ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
  auto st = c->Connect(PeerSourceCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*c->ReadValue(PeerSourceCtx(), PeerNode("Types.Double")), tags::AnyValue(2.25));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
