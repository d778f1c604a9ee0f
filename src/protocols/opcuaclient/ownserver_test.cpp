// The client source against the project's own OPC UA server, which can serve what node-opcua
// does not easily give: uncertain and empty values, refused writes, a write counter, a server that
// stops and returns on its port, and two servers with different certificates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "protocols/opcuaclient/client.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "protocols/opcuaclient/values.hpp"
#include "protocols/uastack/server.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "sources/registry.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

namespace ua = uastack;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

ua::DataValue OwnValue(ua::Variant v, std::uint32_t status = 0) {
  ua::DataValue d;
  d.value = std::move(v);
  if (status != 0) d.status = status;
  return d;
}

// Our server on 127.0.0.1 with None and SignAndEncrypt/Basic256Sha256 endpoints and variables
// ns=1;s=Small (Int16 7), Doubt (uncertain), Empty (Good without a value) and Locked (refuses
// writes). Writes are counted.
struct OwnServer {
  std::unique_ptr<ua::Server> server;
  std::mutex mu;
  std::vector<ua::WriteValue> writes;  // guarded by mu
  std::vector<std::string> passwords;  // of user-name sign-ins, guarded by mu

  OwnServer(const ua::testpki::Pair& pki, std::uint16_t port = 0) {
    ua::ServerConfig cfg;
    cfg.port = port;
    cfg.security = {ua::EndpointSecurity{},
                    ua::EndpointSecurity{ua::MessageSecurityMode::kSignAndEncrypt,
                                         std::string(ua::kPolicyBasic256Sha256Uri)}};
    cfg.certificate = ua::LoadCertificateFile(pki.certFile)->der;
    cfg.privateKey = *ua::LoadPrivateKeyFile(pki.keyFile);
    cfg.checkUser = [this](const std::string&, const std::string& password) {
      std::lock_guard lock(mu);
      passwords.push_back(password);
      return password == "s3cret";
    };
    server = std::make_unique<ua::Server>(cfg, base::SystemClock());
    auto& nodes = server->Nodes();
    std::uint16_t ns = nodes.AddNamespace("urn:test:own");
    auto parent = ua::NodeId::Numeric(0, ua::ns0::kObjectsFolder);
    auto rw = ua::access::kCurrentRead | ua::access::kCurrentWrite;
    EXPECT_TRUE(nodes.AddVariable(ua::NodeId::String(ns, "Small"), {ns, "Small"}, parent,
                                  ua::NodeId::Numeric(0, 4), OwnValue(ua::Variant::Int16(7)), rw));
    EXPECT_TRUE(nodes.AddVariable(ua::NodeId::String(ns, "Doubt"), {ns, "Doubt"}, parent,
                                  ua::NodeId::Numeric(0, ua::ns0::kDouble),
                                  OwnValue(ua::Variant::Double(1), 0x40920000), rw));
    EXPECT_TRUE(nodes.AddVariable(ua::NodeId::String(ns, "Empty"), {ns, "Empty"}, parent,
                                  ua::NodeId::Numeric(0, ua::ns0::kDouble), ua::DataValue{}, rw,
                                  [] { return ua::DataValue{}; }));
    EXPECT_TRUE(nodes.AddVariable(ua::NodeId::String(ns, "Locked"), {ns, "Locked"}, parent,
                                  ua::NodeId::Numeric(0, ua::ns0::kDouble),
                                  OwnValue(ua::Variant::Double(2)), rw));
    server->SetWriteHook([this](const ua::RequestContext&, const std::vector<ua::WriteValue>& in) {
      std::vector<std::uint32_t> out;
      for (const auto& wv : in) {
        {
          std::lock_guard lock(mu);
          writes.push_back(wv);
        }
        if (wv.nodeId.text == "Locked") {
          out.push_back(ua::status::kBadNotWritable);
        } else {
          server->Nodes().SetValue(wv.nodeId, wv.value);
          out.push_back(0);
        }
      }
      return out;
    });
    EXPECT_TRUE(server->Start());
  }
  std::vector<ua::WriteValue> Writes() {
    std::lock_guard lock(mu);
    return writes;
  }
  std::vector<std::string> Passwords() {
    std::lock_guard lock(mu);
    return passwords;
  }
};

using OwnLog = tarveloquin::testing::LogLines;

ua::NodeId OwnNode(const char* name) { return ua::NodeId::String(1, name); }
base::Context OwnCtx() { return base::Context().WithTimeout(20s); }

class OwnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serverPki_ = ua::testpki::Make(dir_.Path(), "server", "urn:test:server");
    auto clientPki = ua::testpki::Make(dir_.Path(), "client", "urn:test:client");
    std::filesystem::create_directories(dir_.Path() / "pki");
    std::filesystem::copy_file(clientPki.certFile, dir_.Path() / "pki/opcua-client-cert.pem");
    std::filesystem::copy_file(clientPki.keyFile, dir_.Path() / "pki/opcua-client-key.pem");
    server_ = std::make_unique<OwnServer>(serverPki_);
    deps_.dataDir = dir_.Path().string();
    deps_.logf = log_.Fn();
    deps_.secret = [](std::string_view, std::string_view) { return std::string("s3cret"); };
  }

  // A client of the device as the kind's dial makes it.
  std::unique_ptr<Client> Dial(const std::string& mode, bool firstUse = false,
                               std::string id = "dev-1", std::string user = "") {
    project::Device d;
    d.id = std::move(id);
    d.name = "Press";
    d.host = "127.0.0.1";
    d.port = server_->server->Port();
    d.securityMode = mode;
    d.securityPolicy = "Basic256Sha256";
    d.limits.timeoutMs = 5000;
    d.trustOnFirstUse = firstUse;
    d.username = std::move(user);
    if (!spec_) spec_ = SpecFor(deps_);
    auto conn = spec_->dial({d, ConfigOf(d)});
    EXPECT_TRUE(conn);
    return std::unique_ptr<Client>(static_cast<Client*>(conn->release()));
  }

  std::filesystem::path ClientPki() const { return dir_.Path() / "pki" / "opcua-client"; }

  testing::TempDir dir_;
  ua::testpki::Pair serverPki_;
  std::unique_ptr<OwnServer> server_;
  sources::Deps deps_;
  OwnLog log_;
  std::optional<Spec> spec_;
};

TEST_F(OwnServerTest, ReadsGiveTheValueOrTheStatusText) {
  auto c = Dial("None");
  ASSERT_TRUE(c->Connect(OwnCtx()));
  EXPECT_TRUE(c->Connected());
  struct OwnReadCase {
    const char* node;
    std::optional<double> value;
    std::string error;
  };
  const OwnReadCase cases[] = {
      {"Small", 7.0, ""},
      {"Doubt", std::nullopt, StatusText(0x40920000)},
      {"Empty", std::nullopt, "the value is empty"},
      {"Nowhere", std::nullopt, StatusText(ua::status::kBadNodeIdUnknown)},
  };
  for (const auto& rc : cases) {
    SCOPED_TRACE(rc.node);
    auto got = c->ReadValue(OwnCtx(), OwnNode(rc.node));
    if (rc.value) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, tags::AnyValue(*rc.value));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), rc.error);
    }
  }
  EXPECT_TRUE(c->Connected());  // a bad status keeps the session
}

TEST_F(OwnServerTest, WritesGoAsTheVariablesTypeAndUnfitValuesAreNotSent) {
  auto c = Dial("None");
  ASSERT_TRUE(c->Connect(OwnCtx()));
  auto unfit = c->WriteValue(OwnCtx(), OwnNode("Small"), base::Json(40000.0));
  ASSERT_FALSE(unfit);
  EXPECT_EQ(unfit.error().Message(), "40000 does not fit the variable's integer type");
  EXPECT_TRUE(server_->Writes().empty());

  ASSERT_TRUE(c->WriteValue(OwnCtx(), OwnNode("Small"), base::Json(-12.0)));
  auto writes = server_->Writes();
  ASSERT_EQ(writes.size(), 1u);
  ASSERT_TRUE(writes[0].value.value);
  EXPECT_TRUE(*writes[0].value.value == ua::Variant::Int16(-12));
  EXPECT_FALSE(writes[0].value.status);  // the value only
  EXPECT_FALSE(writes[0].value.sourceTimestamp);
  EXPECT_EQ(*c->ReadValue(OwnCtx(), OwnNode("Small")), tags::AnyValue(-12.0));

  auto refused = c->WriteValue(OwnCtx(), OwnNode("Locked"), base::Json(1.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the server refused the write: " + StatusText(ua::status::kBadNotWritable));
  auto empty = c->WriteValue(OwnCtx(), OwnNode("Empty"), base::Json(1.0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the variable's type is unknown: it has no value to read");
  auto missing = c->WriteValue(OwnCtx(), OwnNode("Nowhere"), base::Json(1.0));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the variable's type is unknown: it has no value to read");
  EXPECT_EQ(server_->Writes().size(), 2u);
  EXPECT_TRUE(c->Connected());
}

// An unknown server certificate is refused, kept once in the rejected folder and logged; moved
// into the trusted folder, it lets the next connect through.
TEST_F(OwnServerTest, SecureConnectNeedsATrustedServerCertificate) {
  auto c = Dial("SignAndEncrypt");
  auto refused = c->Connect(OwnCtx());
  ASSERT_FALSE(refused);
  EXPECT_FALSE(c->Connected());
  std::string der = ua::LoadCertificateFile(serverPki_.certFile)->der;
  std::string thumb = crypto::HexLower(ua::Sha1(der));
  auto rejected = ClientPki() / "rejected" / (thumb + ".der");
  EXPECT_EQ(refused.error().Message(),
            fmt::format("the server's certificate is not trusted: move {} into {} to trust it",
                        rejected.string(), (ClientPki() / "trusted").string()));
  EXPECT_EQ(base::ReadFile(rejected).value_or(""), der);
  EXPECT_EQ(server_->server->SessionCount(), 0u);
  // A second refusal writes and logs nothing more.
  ASSERT_FALSE(Dial("SignAndEncrypt")->Connect(OwnCtx()));
  auto warnings = log_.Lines();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("warning opcua Press: the server's certificate " + thumb +
                                     " is not trusted"));

  std::filesystem::create_directories(ClientPki() / "trusted");
  std::filesystem::rename(rejected, ClientPki() / "trusted" / "server.der");
  auto trusted = Dial("SignAndEncrypt");
  auto st = trusted->Connect(OwnCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*trusted->ReadValue(OwnCtx(), OwnNode("Small")), tags::AnyValue(7.0));
}

// Over mode None the password is encrypted for the server's certificate, which no secure
// channel has vouched for: it goes out only to a trusted certificate.
TEST_F(OwnServerTest, APasswordOverModeNoneGoesOnlyToATrustedServer) {
  auto refused = Dial("None", false, "dev-1", "operator")->Connect(OwnCtx());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("the server's certificate is not trusted"));
  EXPECT_TRUE(server_->Passwords().empty());
  ASSERT_TRUE(Dial("None")->Connect(OwnCtx()));  // anonymous needs no trust

  std::string thumb = crypto::HexLower(ua::Sha1(ua::LoadCertificateFile(serverPki_.certFile)->der));
  std::filesystem::create_directories(ClientPki() / "trusted");
  std::filesystem::rename(ClientPki() / "rejected" / (thumb + ".der"),
                          ClientPki() / "trusted" / "server.der");
  auto c = Dial("None", false, "dev-1", "operator");
  auto st = c->Connect(OwnCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_THAT(server_->Passwords(), ::testing::ElementsAre("s3cret"));
}

// With the opt-in the first certificate is trusted with a warning; another server's later
// certificate is refused like any unknown one.
TEST_F(OwnServerTest, TrustOnFirstUseTakesOnlyTheFirstCertificate) {
  auto first = Dial("SignAndEncrypt", true);
  auto st = first->Connect(OwnCtx());
  ASSERT_TRUE(st) << st.error().Message();
  auto pin = ClientPki() / "first-use" / "dev-1.der";
  EXPECT_EQ(base::ReadFile(pin).value_or(""), ua::LoadCertificateFile(serverPki_.certFile)->der);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("warning opcua Press: trusting the server's certificate"));
  first->Close();
  // Again: the pinned certificate is simply trusted.
  ASSERT_TRUE(Dial("SignAndEncrypt", true)->Connect(OwnCtx()));

  // The server comes back with another certificate.
  std::uint16_t port = server_->server->Port();
  server_->server->Stop();
  auto otherPki = ua::testpki::Make(dir_.Path(), "other", "urn:test:other");
  server_ = std::make_unique<OwnServer>(otherPki, port);
  auto second = Dial("SignAndEncrypt", true);
  auto refused = second->Connect(OwnCtx());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("the server's certificate is not trusted"));
  // Another device still gets its own first use.
  ASSERT_TRUE(Dial("SignAndEncrypt", true, "dev-2")->Connect(OwnCtx()));
  // That pin vouches for dev-2's server alone: neither the first device nor one without the
  // opt-in takes the certificate it pinned.
  EXPECT_FALSE(Dial("SignAndEncrypt", true)->Connect(OwnCtx()));
  EXPECT_FALSE(Dial("SignAndEncrypt", false, "dev-3")->Connect(OwnCtx()));
}

// After the server goes away the failing read drops the handle; once the server is back on its
// port, a fresh connect reads again.
TEST_F(OwnServerTest, AFailedReadOnALostServerDropsTheHandle) {
  auto c = Dial("None");
  ASSERT_TRUE(c->Connect(OwnCtx()));
  std::uint16_t port = server_->server->Port();
  server_->server->Stop();
  auto lost = c->ReadValue(OwnCtx(), OwnNode("Small"));
  ASSERT_FALSE(lost);
  EXPECT_FALSE(c->Connected());
  ASSERT_FALSE(c->Connect(OwnCtx()));  // nothing listens: no handle is kept

  server_ = std::make_unique<OwnServer>(serverPki_, port);
  auto st = c->Connect(OwnCtx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*c->ReadValue(OwnCtx(), OwnNode("Small")), tags::AnyValue(7.0));
}

// Reads and a write on several tasks while the server goes away and the client is closed: every
// call ends with a value or an error, the handle is dropped, and none is used after it is freed.
TEST_F(OwnServerTest, ConcurrentCallsSurviveALostServerAndAClose) {
  auto c = Dial("None");
  ASSERT_TRUE(c->Connect(OwnCtx()));
  std::atomic<int> good{0};
  std::atomic<int> failed{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      while (!done) {
        bool ok =
            i == 0 ? static_cast<bool>(c->WriteValue(OwnCtx(), OwnNode("Small"), base::Json(7.0)))
                   : static_cast<bool>(c->ReadValue(OwnCtx(), OwnNode("Small")));
        ++(ok ? good : failed);
      }
    });
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return good > 20; }, 20s));
  server_->server->Stop();
  EXPECT_TRUE(testing::WaitUntil([&] { return failed > 20; }, 20s));
  EXPECT_FALSE(c->Connected());
  c->Close();
  done = true;
  for (auto& t : callers) t.join();
  auto read = c->ReadValue(OwnCtx(), OwnNode("Small"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "not connected");
}

// Through the registered kind: a good read, and a device whose Sign mode finds no certificate
// files shows DISCONNECTED with the stack's two lines.
TEST_F(OwnServerTest, TheRegisteredKindPollsAndReportsMissingCertificates) {
  std::filesystem::remove(dir_.Path() / "pki/opcua-client-cert.pem");
  std::filesystem::remove(dir_.Path() / "pki/opcua-client-key.pem");
  project::Project p;
  for (const char* id : {"plain", "signed"}) {
    project::Device d;
    d.id = id;
    d.name = id;
    d.enabled = true;
    d.protocol = "opcua-client";
    d.host = "127.0.0.1";
    d.port = server_->server->Port();
    d.securityMode = std::string(id) == "signed" ? "Sign" : "";
    d.securityPolicy = "Basic256Sha256";
    p.devices.push_back(d);
    project::Tag t;
    t.tagId = std::string("t-") + id;
    t.name = t.tagId;
    t.enabled = true;
    t.source.deviceId = id;
    t.source.path = "ns=1;s=Small";
    t.pollIntervalMs = 100;
    p.tags.push_back(t);
  }
  auto built = sources::BuildAll(p, deps_);
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_EQ(built->size(), 1u);
  std::mutex mu;
  std::map<std::string, tags::Value> last;  // guarded by mu
  base::CancelSource stop;
  sources::Driver& driver = *(*built)[0].driver;
  driver.Start(stop.Get(), [&](tags::Value v) {
    std::lock_guard lock(mu);
    last.insert_or_assign(v.tagId, std::move(v));
  });
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return last.contains("t-plain") && last.contains("t-signed");
      },
      20s));
  stop.Cancel();
  driver.Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(last["t-plain"].quality, tags::kGood);
  EXPECT_EQ(last["t-plain"].value, tags::AnyValue(7.0));
  EXPECT_EQ(last["t-signed"].quality, tags::kDisconnected);
  std::string cert = (dir_.Path() / "pki/opcua-client-cert.pem").string();
  std::string key = (dir_.Path() / "pki/opcua-client-key.pem").string();
  EXPECT_THAT(last["t-signed"].error, HasSubstr("Failed to load certificate: "));
  EXPECT_THAT(last["t-signed"].error, HasSubstr(cert));
  EXPECT_THAT(last["t-signed"].error, HasSubstr("\nFailed to load private key: "));
  EXPECT_THAT(last["t-signed"].error, HasSubstr(key));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
