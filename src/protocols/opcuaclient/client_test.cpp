// The settings a device gives its client, and what the kind registers.
#include "protocols/opcuaclient/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "adapter/registry.hpp"
#include "project/catalogue.hpp"
#include "protocols/opcuaclient/source.hpp"
#include "sources/registry.hpp"

namespace tarveloquin::protocols::opcuaclient {
namespace {

namespace ua = uastack;
using namespace std::chrono_literals;

TEST(EndpointURLTest, BuildsTheUrl) {
  struct UrlCase {
    const char* host;
    std::int64_t port;
    const char* path;
    const char* want;
  };
  const UrlCase cases[] = {
      {"10.0.0.5", 4840, "PumpHouse", "opc.tcp://10.0.0.5:4840/PumpHouse"},
      {"10.0.0.5", 4840, " /PumpHouse \t", "opc.tcp://10.0.0.5:4840/PumpHouse"},
      {"plc", 4841, "", "opc.tcp://plc:4841"},
      {"plc", 4841, "  ", "opc.tcp://plc:4841"},
      {"fe80::1", 4840, "", "opc.tcp://[fe80::1]:4840"},
      {"[fe80::1]", 4840, "x", "opc.tcp://[fe80::1]:4840/x"},
      {" plc", 1, "", "opc.tcp:// plc:1"},  // the host is taken as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndpointURL(c.host, c.port, c.path), c.want) << c.host << " " << c.path;
  }
}

TEST(ConfigOfTest, PortAndTimeOutDefaults) {
  project::Device d;
  d.host = "fe80::1";
  d.path = "UA";
  d.securityMode = " Sign ";
  d.username = "op";
  d.trustOnFirstUse = true;
  Config cfg = ConfigOf(d);
  EXPECT_EQ(cfg.endpoint, "opc.tcp://[fe80::1]:4840/UA");
  EXPECT_EQ(cfg.timeout, 3s);
  EXPECT_EQ(cfg.securityMode, " Sign ");
  EXPECT_EQ(cfg.username, "op");
  EXPECT_TRUE(cfg.trustOnFirstUse);
  d.port = 4999;
  d.limits.timeoutMs = 250;
  cfg = ConfigOf(d);
  EXPECT_EQ(cfg.endpoint, "opc.tcp://[fe80::1]:4999/UA");
  EXPECT_EQ(cfg.timeout, 250ms);
  d.limits.timeoutMs = -1;
  EXPECT_EQ(ConfigOf(d).timeout, 3s);
}

TEST(SettingsForTest, ModePolicyCertificatesAndIdentity) {
  struct SettingsCase {
    const char* name;
    const char* mode;
    const char* policy;
    bool haveFiles;
    ua::MessageSecurityMode wantMode;
    std::string_view wantPolicy;
    std::string error;
  };
  const std::string_view none = ua::kPolicyNoneUri;
  const std::string_view basic = ua::kPolicyBasic256Sha256Uri;
  const SettingsCase cases[] = {
      {"empty is None", "", "", false, ua::MessageSecurityMode::kNone, none, ""},
      {"None ignores the policy", " none ", "Basic256Sha256", false, ua::MessageSecurityMode::kNone,
       none, ""},
      {"Sign", "sign", " Basic256Sha256 ", true, ua::MessageSecurityMode::kSign, basic, ""},
      {"spelt out with blanks", " SIGN and encrypt ", "Basic256Sha256", true,
       ua::MessageSecurityMode::kSignAndEncrypt, basic, ""},
      {"SignAndEncrypt", "SignAndEncrypt", "Aes128_Sha256_RsaOaep", true,
       ua::MessageSecurityMode::kSignAndEncrypt, ua::kPolicyAes128Sha256RsaOaepUri, ""},
      {"spelling without underscores", "SignAndEncrypt", "Aes256Sha256RsaPss", true,
       ua::MessageSecurityMode::kSignAndEncrypt, ua::kPolicyAes256Sha256RsaPssUri, ""},
      {"a full URI is kept", "Sign", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256",
       true, ua::MessageSecurityMode::kSign, basic, ""},
      {"Sign without a policy asks for None", "Sign", "", true, ua::MessageSecurityMode::kSign,
       none, ""},
      {"unknown mode", "Signed", "", true, ua::MessageSecurityMode::kNone, none,
       "security mode must be None, Sign or SignAndEncrypt, not \"Signed\""},
      {"no data directory", " Sign ", "Basic256Sha256", false, ua::MessageSecurityMode::kNone, none,
       " Sign  needs the gateway's client certificate and key (data directory pki/)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.endpoint = "opc.tcp://plc:4840";
    cfg.securityMode = c.mode;
    cfg.securityPolicy = c.policy;
    cfg.timeout = 500ms;
    if (c.haveFiles) {
      cfg.certFile = "/d/pki/opcua-client-cert.pem";
      cfg.keyFile = "/d/pki/opcua-client-key.pem";
    }
    auto s = SettingsFor(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->securityMode, c.wantMode);
    EXPECT_EQ(s->securityPolicyUri, c.wantPolicy);
    EXPECT_EQ(s->applicationUri, "urn:tarveloquin:veltrane");
    EXPECT_EQ(s->requestTimeout, 500ms);
    EXPECT_EQ(s->dialTimeout, 1500ms);
    EXPECT_EQ(s->sessionTimeout, 120s);
    bool secure = c.wantMode != ua::MessageSecurityMode::kNone;
    EXPECT_EQ(s->certificateFile, secure ? cfg.certFile : "");
    EXPECT_TRUE(s->userName.empty());
  }
  Config user;
  user.endpoint = "opc.tcp://plc:4840";
  user.username = "operator";
  user.password = "s3cret";
  auto s = SettingsFor(user);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->userName, "operator");
  EXPECT_EQ(s->password, "s3cret");
}

// The password is looked up only for a user name; the certificate files only with a data
// directory.
TEST(SpecForTest, DialTakesThePasswordAndFilesFromTheRun) {
  std::vector<std::string> lookedUp;
  sources::Deps deps;
  deps.dataDir = "/data";
  deps.secret = [&](std::string_view owner, std::string_view field) {
    lookedUp.push_back(std::string(owner) + "/" + std::string(field));
    return std::string("pw");
  };
  Spec spec = SpecFor(deps);
  EXPECT_EQ(spec.name, "opcua");
  project::Device d;
  d.id = "dev-1";
  d.host = "plc";
  sources::Configured<Config> anonymous{d, ConfigOf(d)};
  auto conn = spec.dial(anonymous);
  ASSERT_TRUE(conn);
  const Config& a = static_cast<Client&>(**conn).Settings();
  EXPECT_TRUE(lookedUp.empty());
  EXPECT_EQ(a.password, "");
  EXPECT_EQ(a.certFile, "/data/pki/opcua-client-cert.pem");
  EXPECT_EQ(a.keyFile, "/data/pki/opcua-client-key.pem");
  EXPECT_FALSE((*conn)->Connected());
  EXPECT_EQ(spec.link(anonymous), "opc.tcp://plc:4840");

  d.username = "operator";
  conn = spec.dial({d, ConfigOf(d)});
  ASSERT_TRUE(conn);
  EXPECT_EQ(static_cast<Client&>(**conn).Settings().password, "pw");
  EXPECT_THAT(lookedUp, ::testing::ElementsAre("dev-1/password"));

  sources::Deps bare;
  conn = Spec(SpecFor(bare)).dial({d, ConfigOf(d)});
  ASSERT_TRUE(conn);
  EXPECT_EQ(static_cast<Client&>(**conn).Settings().certFile, "");
  EXPECT_EQ(static_cast<Client&>(**conn).Settings().password, "");
}

TEST(ClientTest, WithoutAConnectionReadsAndWritesFail) {
  Client c(Config{}, ServerTrust{});
  auto read = c.ReadValue(base::Context(), ua::NodeId::Numeric(0, 85));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "not connected");
  auto write = c.WriteValue(base::Context(), ua::NodeId::Numeric(0, 85), base::Json(1.0));
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Message(), "not connected");
  EXPECT_FALSE(c.Connected());
  c.Close();
  c.Close();
}

TEST(RegistrationTest, PolledTextAddressedKindWithItsFormAndSignIn) {
  EXPECT_TRUE(sources::Supported("opcua-client"));
  EXPECT_FALSE(sources::EventDriven("opcua-client"));
  EXPECT_EQ(sources::AddressingOf("opcua-client"), sources::Addressing::kText);

  auto description = project::FindProtocol("opcua-client");
  ASSERT_NE(description, nullptr);
  EXPECT_FALSE(description->awaitingDriver);
  ASSERT_TRUE(description->checkAddress);
  project::Tag tag;
  tag.source.path = " ns=2;s=Pump.Speed ";
  EXPECT_TRUE(description->checkAddress(tag));
  tag.source.path = "";
  EXPECT_EQ(description->checkAddress(tag).error().Message(), "empty OPC UA node id");

  ASSERT_TRUE(description->deviceSignIns);
  project::Device d;
  d.id = "d1";
  d.name = "Press";
  d.host = "fe80::1";
  EXPECT_TRUE(description->deviceSignIns(d).empty());
  d.username = " operator ";
  EXPECT_EQ(description->deviceSignIns(d),
            (std::vector<project::SignIn>{
                {"d1", "password", "password", "Press", "opc.tcp://[fe80::1]:4840", "operator"}}));

  const adapter::Descriptor* found = nullptr;
  auto all = adapter::Descriptors();
  for (const auto& desc : all) {
    if (desc.name == "opcua-client") found = &desc;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->title, "OPC UA Client");
  EXPECT_EQ(found->kind, "source");
  EXPECT_EQ(found->capabilities,
            (adapter::Capabilities{.connect = true, .read = true, .write = true}));
  std::vector<std::string> keys;
  for (const auto& f : found->configSchema) keys.push_back(f.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("host", "port", "path", "securityMode", "securityPolicy",
                                           "trustOnFirstUse", "username", "limits.timeoutMs",
                                           "limits.reconnectIntervalMs", "limits.maxBackoffMs"));
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuaclient
