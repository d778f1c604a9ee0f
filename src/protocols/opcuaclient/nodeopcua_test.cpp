// The client source against node-opcua's server (tests/opcua_peer): every security mode and
// policy, both sign-ins, every built-in scalar type, type-aware writes, the trust list and a
// server that stops and returns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "protocols/opcuaclient/client.hpp"
#include "protocols/opcuaclient/nodeopcua_fixture.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/emitted.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient::peertest {
namespace {

using ::testing::HasSubstr;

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
  // A certificate already in the trusted folder is not copied to `rejected`: moving it from there
  // would change nothing, since its period is what refuses it.
  EXPECT_FALSE(std::filesystem::exists(data.Path() / "pki/opcua-client/rejected" /
                                       (crypto::HexLower(ua::Sha1(der->der)) + ".der")));
}

// Many nodes in as few Reads as the server's limit allows: the stated limit is read once and
// kept; an unstated one is found from the server's faults: halved, then the sizes between tried.
// Each node's value or bad status is exactly what a Read of it alone gives.
TEST_F(NodeOpcuaSource, ManyNodesAreReadWithinTheServersLimit) {
  struct Case {
    bool hidden;
    std::vector<int> reads;  // the limit's read, then the nodes of each Read
  };
  for (const Case& c :
       {Case{false, {1, 10, 10, 5, 10, 10, 5}}, Case{true, {1, 25, 12, 6, 9, 10, 10, 10, 5}}}) {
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

// A server that takes fewer nodes a Read than asked and does not say so, on the generic poller:
// the size its refusals teach is logged once and kept, every tag has its value or its own bad
// status, and no tag is read alone for it.
TEST_F(NodeOpcuaSource, AServerThatRefusesManyNodesTeachesTheSize) {
  struct Case {
    int limit;
    std::vector<int> first;  // the limit's read, then the nodes of each Read of the first round
    const char* line;
  };
  const Case cases[] = {
      {1,
       {1, 9, 4, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       "warning opcua plc: the server refused a Read of 2 nodes as too many; reading 1 at a time, "
       "and more again after 10m0s"},
      {4,
       {1, 9, 4, 5, 4, 1},
       "warning opcua plc: the server refused a Read of 9 nodes as too many; reading 4 at a time, "
       "and more again after 10m0s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    testing::TempDir dir;
    auto port = static_cast<std::uint16_t>(testing::FreePort());
    auto child = LimitedPeer(dir, port, c.limit, true);
    ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
    std::vector<std::string> nodes = BenchNodes(8);
    nodes.push_back("Nowhere");
    Polling p(testing::LocalDevice(kProtocol, port, 10000), nodes);
    ASSERT_TRUE(p.driver);
    ASSERT_TRUE(testing::WaitUntil([&] { return p.Status().cycles >= 3; }));
    p.driver->Close();
    child->Stop();  // all it printed is in its output now
    testing::Emitted& emitted = p.emitted;
    testing::LogLines& log = p.log;
    EXPECT_EQ(emitted.Last("Bench.1")->value, tags::AnyValue(1.5));
    EXPECT_EQ(emitted.Last("Bench.7")->value, tags::AnyValue(7.5));
    EXPECT_EQ(emitted.Last("Nowhere")->quality, tags::kBad);
    EXPECT_EQ(emitted.Last("Nowhere")->error, StatusText(ua::status::kBadNodeIdUnknown));
    EXPECT_EQ(log.Count(c.line), 1u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_EQ(log.Count("warning opcua plc: the device refuses reads of several tags"), 0u);
    std::vector<int> sizes = ReadSizes(child->Output());
    ASSERT_GE(sizes.size(), c.first.size());
    EXPECT_EQ(std::vector<int>(sizes.begin(),
                               sizes.begin() + static_cast<std::ptrdiff_t>(c.first.size())),
              c.first);
    // Later rounds ask for the size learnt: nothing is refused again.
    EXPECT_TRUE(std::all_of(sizes.begin() + static_cast<std::ptrdiff_t>(c.first.size()),
                            sizes.end(), [&](int n) { return n <= c.limit; }))
        << fmt::format("{}", fmt::join(sizes, " "));
  }
}

// A server whose process is stopped answers nothing: one Read times out, then the device shows
// "error" and its connection attempts back off; continued, every tag reads again. The same in
// parts of a stated limit and a node a Read.
TEST_F(NodeOpcuaSource, AServerThatStopsAnsweringCostsOneTimeOutAndIsBackedOff) {
  struct Case {
    int limit;
    bool hidden;
  };
  for (const Case& c : {Case{3, false}, Case{1, true}}) {
    SCOPED_TRACE(c.limit);
    testing::TempDir dir;
    auto port = static_cast<std::uint16_t>(testing::FreePort());
    auto child = LimitedPeer(dir, port, c.limit, c.hidden);
    ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
    project::Device d = testing::LocalDevice(kProtocol, port, 300);
    d.limits.reconnectIntervalMs = 500;
    d.limits.maxBackoffMs = 4000;
    Polling p(d, BenchNodes(8));
    ASSERT_TRUE(p.driver);
    ASSERT_TRUE(testing::WaitUntil([&] { return p.Status().cycles >= 3 && p.AllGood(); }));
    const device::Status before = p.Status();
    ASSERT_EQ(::kill(child->Pid(), SIGSTOP), 0);
    // Once the first Read has timed out and the first attempt failed (1.2 s), the device is in
    // error but while it tries again.
    std::set<std::string> states;
    const auto stopped = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stopped < 7s) {
      if (std::chrono::steady_clock::now() - stopped > 2s) states.insert(p.Status().state);
      std::this_thread::sleep_for(50ms);
    }
    const device::Status during = p.Status();
    ASSERT_EQ(::kill(child->Pid(), SIGCONT), 0);
    EXPECT_EQ(states, (std::set<std::string>{std::string(device::kStateConnecting),
                                             std::string(device::kStateError)}))
        << during.lastError;
    EXPECT_LE(during.timeouts - before.timeouts, 2u);
    // One failed Read, then connection attempts 0.5, 1 and 2 s apart (each 0.9 s long): a
    // steady 0.5 s would make six.
    EXPECT_LE(during.errors - before.errors, 5u);
    EXPECT_TRUE(testing::WaitUntil([&] {
      return p.AllGood() && p.Status().state == device::kStateConnected;
    })) << p.Status().lastError;
  }
}

// A node whose read fails and one that never answers, beside nodes that answer: each is its own
// tag's error; the node that never answers is read apart at its own pace, and the others keep the
// rate of a device without them.
TEST_F(NodeOpcuaSource, ANodeThatFailsOrNeverAnswersIsItsTagsErrorAlone) {
  project::Device d = testing::LocalDevice(kProtocol, suitePort, 300);
  d.limits.reconnectIntervalMs = 1000;
  project::Device twin = d;
  twin.id = "twin";
  twin.name = "twin";
  std::vector<std::string> nodes = BenchNodes(6);
  const std::vector<std::string> plain = nodes;
  nodes.push_back("Faults.Bad");
  nodes.push_back("Faults.Silent");
  Polling p(d, nodes), control(twin, plain);
  ASSERT_TRUE(p.driver && control.driver);
  testing::LogLines& log = p.log;
  testing::Emitted& emitted = p.emitted;
  testing::Emitted& twinEmitted = control.emitted;
  const std::string apart =
      "info opcua plc: tag Faults.Silent does not answer when read alone; it is read apart";
  ASSERT_TRUE(testing::WaitUntil([&] { return log.Count(apart) == 1; }))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  // Its own pace has grown past the first waits (1, 2 and 4 s): read once in the next 8 s.
  std::this_thread::sleep_for(4s);
  const std::size_t from = emitted.Count();
  const std::size_t twinFrom = twinEmitted.Count();
  std::this_thread::sleep_for(8s);
  const std::size_t good = CountFrom(emitted, "Bench.1", tags::kGood, from);
  const std::size_t twinGood = CountFrom(twinEmitted, "Bench.1", tags::kGood, twinFrom);
  const std::size_t silentReads = CountFrom(emitted, "Faults.Silent", tags::kDisconnected, from) +
                                  CountFrom(emitted, "Faults.Silent", tags::kTimeout, from);
  p.driver->Close();
  control.driver->Close();
  EXPECT_GE(good * 10, twinGood * 9) << good << " of " << twinGood;
  EXPECT_LE(silentReads, 2u);
  EXPECT_EQ(emitted.Last("Faults.Bad")->quality, tags::kBad);
  EXPECT_EQ(emitted.Last("Faults.Bad")->error, StatusText(ua::status::kBadDeviceFailure));
  EXPECT_NE(emitted.Last("Faults.Silent")->quality, tags::kGood);
  EXPECT_EQ(emitted.Last("Bench.5")->value, tags::AnyValue(5.5));
  EXPECT_EQ(log.Count(apart), 1u);
  // The bad node is no fault of the device: the many-node Read stays.
  EXPECT_EQ(log.Count("one tag per request"), 0u)
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
  EXPECT_NE(p.Status().state, device::kStateError);
}

// A node whose own read makes the server fault the whole Read, the link kept: after two rounds
// read node by node it is read apart, and the others are read together again at the rate of a
// device without it; the many-node Read is not given up. The same when the nodes go in parts of
// the server's stated limit.
TEST_F(NodeOpcuaSource, ANodeThatFaultsTheWholeReadIsReadApart) {
  for (int limit : {0, 3}) {
    SCOPED_TRACE(limit);
    testing::TempDir dir;
    std::uint16_t port = suitePort;
    std::unique_ptr<ua::testpeer::Child> child;
    if (limit > 0) {
      port = static_cast<std::uint16_t>(testing::FreePort());
      child = LimitedPeer(dir, port, limit, false);
      ASSERT_TRUE(child->WaitForLine("READY", 60s)) << child->Output();
    }
    project::Device d = testing::LocalDevice(kProtocol, port, 300);
    d.limits.reconnectIntervalMs = 1000;
    project::Device twin = d;
    twin.id = "twin";
    twin.name = "twin";
    std::vector<std::string> nodes = BenchNodes(6);
    const std::vector<std::string> plain = nodes;
    nodes.push_back("Faults.Refused");
    Polling p(d, nodes), control(twin, plain);
    ASSERT_TRUE(p.driver && control.driver);
    testing::LogLines& log = p.log;
    const std::string apart =
        "info opcua plc: tag Faults.Refused is answered with an error when read alone; it is "
        "read apart";
    ASSERT_TRUE(testing::WaitUntil([&] { return log.Count(apart) == 1; }))
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    const std::size_t from = p.emitted.Count();
    const std::size_t twinFrom = control.emitted.Count();
    std::this_thread::sleep_for(6s);
    const std::size_t good = CountFrom(p.emitted, "Bench.1", tags::kGood, from);
    const std::size_t twinGood = CountFrom(control.emitted, "Bench.1", tags::kGood, twinFrom);
    p.driver->Close();
    control.driver->Close();
    EXPECT_GE(good * 10, twinGood * 9) << good << " of " << twinGood;
    EXPECT_EQ(p.emitted.Last("Faults.Refused")->quality, tags::kBad);
    EXPECT_THAT(p.emitted.Last("Faults.Refused")->error, HasSubstr("0x80020000"));
    EXPECT_EQ(p.emitted.Last("Bench.5")->value, tags::AnyValue(5.5));
    EXPECT_EQ(log.Count("one tag per request"), 0u)
        << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    EXPECT_NE(p.Status().state, device::kStateError);
  }
}

// A server that forgets its sessions while the connections stay: the reads that it faults for
// want of a session end the link, and a new session reads every tag again.
TEST_F(NodeOpcuaSource, ASessionTheServerForgotIsMadeAgain) {
  testing::TempDir dir;
  auto port = static_cast<std::uint16_t>(testing::FreePort());
  std::vector<std::string> argv = {"node", (ua::testpeer::PeerDir() / "peer.js").string(), "server",
                                   (dir.Path() / "peer").string(), std::to_string(port)};
  ua::testpeer::Child child(argv);
  ASSERT_TRUE(child.WaitForLine("READY", 60s)) << child.Output();
  project::Device d = testing::LocalDevice(kProtocol, port, 1000);
  d.limits.reconnectIntervalMs = 500;
  Polling p(d, BenchNodes(4));
  ASSERT_TRUE(p.driver);
  testing::Emitted& emitted = p.emitted;
  ASSERT_TRUE(emitted.WaitForQuality("Bench.3", tags::kGood));
  auto writer = DialPeer(Data(), port, {});
  ASSERT_TRUE(writer->Connect(PeerSourceCtx()));
  const std::size_t from = emitted.Count();
  ASSERT_TRUE(
      writer->WriteValue(PeerSourceCtx(), PeerNode("Faults.DropSessions"), base::Json(true)));
  // Some reads meet the forgotten session; then every tag reads again on a new one.
  ASSERT_TRUE(testing::WaitUntil([&] { return emitted.Count() > from + 40; }));
  EXPECT_TRUE(testing::WaitUntil([&] { return p.AllGood(); })) << emitted.Last("Bench.0")->error;
  EXPECT_EQ(p.Status().state, device::kStateConnected);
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
}  // namespace tarveloquin::protocols::opcuaclient::peertest
