// The destination's server, read and written by the stack's own client.
#include "protocols/opcuasrv/destination.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "protocols/opcuasrv/certificate.hpp"
#include "protocols/uastack/binary.hpp"
#include "protocols/uastack/client.hpp"
#include "protocols/uastack/connection.hpp"
#include "protocols/uastack/status.hpp"
#include "protocols/uastack/testpki.hpp"
#include "protocols/uastack/uacrypto.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

namespace ua = uastack;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

base::Context Ctx() { return base::Context().WithTimeout(20s); }

ua::ReadValueId Attr(const std::string& id, std::uint32_t attribute = ua::attr::kValue) {
  return ua::ReadValueId{*ua::ParseNodeId(id), attribute, "", {}};
}

ua::WriteValue WriteOf(const std::string& id, std::optional<ua::Variant> v,
                       std::uint32_t attribute = ua::attr::kValue) {
  ua::WriteValue wv;
  if (!id.empty()) wv.nodeId = *ua::ParseNodeId(id);
  wv.attributeId = attribute;
  wv.value.value = std::move(v);
  return wv;
}

std::string Name(std::uint32_t code) { return std::string(ua::StatusCodeName(code)); }

struct WriteCall {
  std::string tagId;
  base::Json value;
  std::string user;
};

class DestinationTest : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = ua::testpki::Make(dir_.Path(), "client", "urn:test:client"); }
  void TearDown() override {
    if (dest_) dest_->Close();
  }

  // A destination on a free port of 127.0.0.1 whose engine writes are recorded; tag "bad" is
  // refused as a bad value, "refused" as refused, "broken" fails, "slow" waits for its context.
  void Make(std::string security, std::vector<adapter::TagInfo> tags) {
    Config cfg;
    cfg.port = tarveloquin::testing::FreePort();
    cfg.security = std::move(security);
    adapter::Deps deps;
    deps.name = "ua";
    deps.dataDir = dir_.Path().string();
    deps.clock = &clock_;
    deps.logf = [this](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(level) + " " + std::string(msg));
    };
    deps.traffic = [this](const adapter::TrafficEvent& ev) {
      std::lock_guard lock(mu_);
      traffic_.push_back(ev);
    };
    deps.write = [this](const base::Context& ctx, std::string_view tagId, const base::Json& value,
                        std::string_view user) -> base::Status {
      {
        std::lock_guard lock(mu_);
        writes_.push_back({std::string(tagId), value, std::string(user)});
      }
      base::Error refused("write refused: read-only", &adapter::kWriteRefused);
      if (tagId == "bad") {
        return base::Fail(
            base::Error::Wrap("bad value: 7 is out of range", refused, &adapter::kBadValue));
      }
      if (tagId == "refused") return base::Fail(refused);
      if (tagId == "broken") return base::Fail("device did not answer");
      if (tagId == "slow") {
        // A device that does not answer: the write lasts as long as its context.
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_until(lock, ctx.Token(), *ctx.Deadline(), [] { return false; });
        std::lock_guard done(mu_);
        slowCanceled_ = ctx.Err() && base::Is(*ctx.Err(), base::kCanceled);
        return base::Fail("device did not answer");
      }
      return {};
    };
    port_ = static_cast<std::uint16_t>(cfg.port);
    dest_ = std::make_unique<Destination>(std::move(cfg), std::move(deps));
    dest_->Configure(tags);
  }

  void StartServing() {
    dest_->Start(base::Context());
    ASSERT_TRUE(testing::WaitUntil([&] { return dest_->Status().state == "connected"; }))
        << dest_->Status().lastError;
  }

  std::unique_ptr<ua::Client> Connect(bool encrypted) {
    ua::ClientSettings s;
    s.endpointUrl = fmt::format("opc.tcp://127.0.0.1:{}", port_);
    if (encrypted) {
      s.securityMode = ua::MessageSecurityMode::kSignAndEncrypt;
      s.securityPolicyUri = std::string(ua::kPolicyBasic256Sha256Uri);
      s.certificateFile = pki_.certFile;
      s.privateKeyFile = pki_.keyFile;
    }
    s.requestTimeout = 20s;
    s.dialTimeout = 20s;
    auto c = ua::Client::Create(s, clock_);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    auto st = (*c)->Connect(Ctx());
    EXPECT_TRUE(st) << st.error().Message();
    return st ? std::move(*c) : nullptr;
  }

  void TrustClient() {
    auto dir = dir_.Path() / "pki" / "opcua" / "trusted";
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(pki_.certFile, dir / "client.pem");
  }

  std::vector<std::uint32_t> Write(ua::Client& c, std::vector<ua::WriteValue> values) {
    auto r = c.Write(Ctx(), std::move(values));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<std::uint32_t>{};
  }

  std::vector<WriteCall> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

  testing::TempDir dir_;
  base::FakeClock clock_{ua::testpki::CertificateTime()};
  ua::testpki::Pair pki_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Destination> dest_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<adapter::TrafficEvent> traffic_;
  std::vector<WriteCall> writes_;
  std::optional<bool> slowCanceled_;  // whether the "slow" write's context was cancelled
};

std::vector<std::string> BrowseNames(ua::Client& c, const std::string& node) {
  ua::BrowseRequest req;
  ua::BrowseDescription d;
  d.nodeId = *ua::ParseNodeId(node);
  req.nodesToBrowse.push_back(d);
  auto r = c.Browse(Ctx(), req);
  EXPECT_TRUE(r) << r.error().Message();
  std::vector<std::string> out;
  if (!r) return out;
  for (const auto& ref : r->results[0].references) {
    if (ref.referenceTypeId == ua::NodeId::Numeric(0, ua::ns0::kHasTypeDefinition)) continue;
    out.push_back(ua::FormatNodeId(ref.nodeId.nodeId) + " " + ref.browseName.name);
  }
  return out;
}

TEST_F(DestinationTest, TagsBecomeFoldersAndVariablesWithTheirValues) {
  Make("none", {
                   {.id = "speed",
                    .name = "Speed",
                    .device = "Line 1",
                    .unit = "rpm",
                    .dataType = "float64",
                    .writable = true},
                   {.id = "run",
                    .name = "Running",
                    .device = "",
                    .description = "Motor on",
                    .dataType = "bool"},
                   {.id = "mode1", .name = "Mode", .device = "Line.1", .dataType = "string"},
                   {.id = "mode2", .name = "Mode", .device = "Line_1", .dataType = "string"},
                   {.id = "pad", .name = "Level", .device = "  Tank", .dataType = "int16"},
               });
  StartServing();
  auto c = Connect(false);
  ASSERT_TRUE(c);

  EXPECT_THAT(BrowseNames(*c, "i=85"),
              ::testing::Contains("ns=1;i=85 urn:tarveloquin:gateway:tags"));
  EXPECT_THAT(BrowseNames(*c, "ns=1;i=85"),
              ElementsAre("ns=1;s=Line 1 Line 1", "ns=1;s=Gateway Gateway", "ns=1;s=Line_1 Line.1",
                          "ns=1;s=Tank   Tank"));
  EXPECT_THAT(BrowseNames(*c, "ns=1;s=Line 1"), ElementsAre("ns=1;s=Line 1.Speed Speed"));
  EXPECT_THAT(BrowseNames(*c, "ns=1;s=Line 1.Speed"),
              ElementsAre("ns=1;s=Line 1.Speed.EngineeringUnits EngineeringUnits"));
  // The second device whose name maps to the same node id shares the folder and loses its tag.
  EXPECT_THAT(BrowseNames(*c, "ns=1;s=Line_1"), ElementsAre("ns=1;s=Line_1.Mode Mode"));

  auto attrs = c->Read(
      Ctx(), {Attr("ns=1;s=Line 1.Speed"), Attr("ns=1;s=Line 1.Speed", ua::attr::kAccessLevel),
              Attr("ns=1;s=Line 1.Speed", ua::attr::kUserAccessLevel),
              Attr("ns=1;s=Gateway.Running", ua::attr::kDataType),
              Attr("ns=1;s=Gateway.Running", ua::attr::kDescription),
              Attr("ns=1;s=Gateway.Running", ua::attr::kAccessLevel),
              Attr("ns=1;s=Line 1.Speed.EngineeringUnits")});
  ASSERT_TRUE(attrs) << attrs.error().Message();
  EXPECT_EQ(Name((*attrs)[0].status.value_or(0)), "BadWaitingForInitialData");
  EXPECT_EQ((*attrs)[1].value, ua::Variant::Of(ua::BuiltinType::kByte, std::uint8_t{3}));
  // A session without security reads the writable tag as read-only.
  EXPECT_EQ((*attrs)[2].value, ua::Variant::Of(ua::BuiltinType::kByte, std::uint8_t{1}));
  EXPECT_EQ((*attrs)[3].value,
            ua::Variant::Of(ua::BuiltinType::kNodeId, ua::NodeId::Numeric(0, 1)));
  EXPECT_EQ((*attrs)[4].value,
            ua::Variant::Of(ua::BuiltinType::kLocalizedText, ua::LocalizedText::Of("Motor on")));
  EXPECT_EQ((*attrs)[5].value, ua::Variant::Of(ua::BuiltinType::kByte, std::uint8_t{1}));
  ASSERT_TRUE((*attrs)[6].value);
  const auto& eo = std::get<ua::ExtensionObject>((*attrs)[6].value->Value());
  EXPECT_EQ(eo.typeId, ua::NodeId::Numeric(0, 889));
  ua::Reader r(eo.body);
  EXPECT_EQ(r.String(), "http://www.opcfoundation.org/UA/units/un/cefact");
  EXPECT_EQ(r.Int32(), -1);
  EXPECT_EQ(r.LocalizedText().text, "rpm");

  base::Time source = base::Time::FromUnix(1'767'225'000);
  dest_->Update({.tagId = "speed", .value = 12.5, .quality = "GOOD", .sourceTimestamp = source});
  dest_->Update({.tagId = "mode1", .value = "auto", .quality = "GOOD"});
  dest_->Update({.tagId = "mode2", .value = "manual", .quality = "GOOD"});  // not served
  dest_->Update({.tagId = "run", .value = 1.0, .quality = "TIMEOUT"});
  dest_->Update({.tagId = "nobody", .value = 1.0, .quality = "GOOD"});
  auto values = c->Read(Ctx(), {Attr("ns=1;s=Line 1.Speed"), Attr("ns=1;s=Line_1.Mode"),
                                Attr("ns=1;s=Gateway.Running")});
  ASSERT_TRUE(values);
  EXPECT_EQ((*values)[0].value, ua::Variant::Double(12.5));
  EXPECT_EQ((*values)[0].sourceTimestamp, ua::ToDateTime(source));
  EXPECT_EQ((*values)[1].value, ua::Variant::String("auto"));
  EXPECT_EQ(Name((*values)[2].status.value_or(0)), "BadTimeout");
  EXPECT_FALSE((*values)[2].value);
  c->Close(Ctx());
}

TEST_F(DestinationTest, ServesItsBuildInformation) {
  Make("none", {});
  StartServing();
  auto c = Connect(false);
  ASSERT_TRUE(c);
  auto read = c->Read(Ctx(), {Attr("i=2263"), Attr("i=2261"), Attr("i=2256")});
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ((*read)[0].value, ua::Variant::String("Tarveloquin"));
  EXPECT_EQ((*read)[1].value, ua::Variant::String("Veltrane"));
  // ServerStatus carries the same build information after its start time, current time and
  // state.
  ASSERT_TRUE((*read)[2].value);
  const auto& eo = std::get<ua::ExtensionObject>((*read)[2].value->Value());
  ua::Reader r(eo.body);
  r.Int64();
  r.Int64();
  r.Int32();
  r.String();  // product URI
  EXPECT_EQ(r.String(), "Tarveloquin");
  EXPECT_EQ(r.String(), "Veltrane");
  r.String();
  r.String();
  r.Int64();
  r.UInt32();
  r.LocalizedText();
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Remaining(), 0u);
  c->Close(Ctx());
}

TEST_F(DestinationTest, WritesOfATrustedEncryptedSession) {
  const std::vector<adapter::TagInfo> tags = {
      {.id = "sp", .name = "Setpoint", .device = "Oven", .dataType = "float64", .writable = true},
      {.id = "ro", .name = "Temp", .device = "Oven", .dataType = "float64"},
      {.id = "bad", .name = "Bad", .device = "Oven", .dataType = "float64", .writable = true},
      {.id = "refused",
       .name = "Refused",
       .device = "Oven",
       .dataType = "float64",
       .writable = true},
      {.id = "broken", .name = "Broken", .device = "Oven", .dataType = "float64", .writable = true},
  };
  Make("both", tags);
  TrustClient();
  StartServing();
  auto c = Connect(true);
  ASSERT_TRUE(c);

  struct Case {
    const char* name;
    ua::WriteValue write;
    const char* status;
    bool reachesEngine;
  };
  const Case cases[] = {
      {"writable value", WriteOf("ns=1;s=Oven.Setpoint", ua::Variant::Double(42.25)), "Good", true},
      {"display name",
       WriteOf("ns=1;s=Oven.Setpoint", ua::Variant::String("x"), ua::attr::kDisplayName),
       "BadNotWritable", false},
      {"read-only tag", WriteOf("ns=1;s=Oven.Temp", ua::Variant::Double(1)), "BadNotWritable",
       false},
      {"unknown node", WriteOf("ns=1;s=Oven.Nothing", ua::Variant::Double(1)), "BadNodeIdUnknown",
       false},
      {"no node id", WriteOf("", ua::Variant::Double(1)), "BadNodeIdUnknown", false},
      {"no value", WriteOf("ns=1;s=Oven.Setpoint", std::nullopt), "BadTypeMismatch", false},
      {"bad value", WriteOf("ns=1;s=Oven.Bad", ua::Variant::Int32(7)), "BadOutOfRange", true},
      // Types no tag takes are the client's type error, not a bad value of the engine's.
      {"date", WriteOf("ns=1;s=Oven.Setpoint", ua::Variant::DateTime(1)), "BadTypeMismatch", false},
      {"bytes",
       WriteOf("ns=1;s=Oven.Setpoint",
               ua::Variant::Of(ua::BuiltinType::kByteString, std::string("\x01"))),
       "BadTypeMismatch", false},
      {"refused", WriteOf("ns=1;s=Oven.Refused", ua::Variant::Double(1)), "BadNotWritable", true},
      {"device failure", WriteOf("ns=1;s=Oven.Broken", ua::Variant::Double(1)), "BadDeviceFailure",
       true},
  };
  for (const auto& k : cases) {
    std::size_t before = Writes().size();
    auto got = Write(*c, {k.write});
    ASSERT_EQ(got.size(), 1u) << k.name;
    EXPECT_EQ(Name(got[0]), k.status) << k.name;
    EXPECT_EQ(Writes().size(), before + (k.reachesEngine ? 1 : 0)) << k.name;
  }
  // Several nodes in one request are answered in order.
  auto many = Write(*c, {WriteOf("ns=1;s=Oven.Temp", ua::Variant::Double(1)),
                         WriteOf("ns=1;s=Oven.Setpoint", ua::Variant::Double(2))});
  EXPECT_THAT(many, ElementsAre(ua::status::kBadNotWritable, ua::status::kGood));

  auto w = Writes();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w[0].tagId, "sp");
  EXPECT_EQ(w[0].value, base::Json(42.25));
  EXPECT_THAT(w[0].user, ::testing::StartsWith("127.0.0.1:"));
  EXPECT_EQ(w[1].value, base::Json(7));  // the variant's value as decoded

  std::lock_guard lock(mu_);
  ASSERT_EQ(traffic_.size(), 5u);
  EXPECT_EQ(traffic_[0].protocol, "opcua");
  EXPECT_EQ(traffic_[0].destination, "ua");
  EXPECT_EQ(traffic_[0].action, "write");
  EXPECT_EQ(traffic_[0].target, "ns=1;s=Oven.Setpoint");
  EXPECT_EQ(traffic_[0].status, "ok");
  EXPECT_EQ(traffic_[1].status, "error");
  EXPECT_EQ(traffic_[1].note, "bad value: 7 is out of range");
}

TEST_F(DestinationTest, OnlyTrustedEncryptedSessionsWrite) {
  Make("both", {{.id = "sp",
                 .name = "Setpoint",
                 .device = "Oven",
                 .dataType = "float64",
                 .writable = true}});
  StartServing();
  const std::string node = "ns=1;s=Oven.Setpoint";

  auto plain = Connect(false);
  ASSERT_TRUE(plain);
  EXPECT_THAT(Write(*plain, {WriteOf(node, ua::Variant::Double(1))}),
              ElementsAre(status::kBadUserAccessDenied));

  auto untrusted = Connect(true);
  ASSERT_TRUE(untrusted);
  auto level = untrusted->Read(Ctx(), {Attr(node, ua::attr::kUserAccessLevel)});
  ASSERT_TRUE(level);
  EXPECT_EQ((*level)[0].value, ua::Variant::Of(ua::BuiltinType::kByte, std::uint8_t{1}));
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(Write(*untrusted, {WriteOf(node, ua::Variant::Double(1))}),
                ElementsAre(status::kBadUserAccessDenied));
  }
  EXPECT_TRUE(Writes().empty());

  // The unknown certificate waits in the rejected folder, logged once.
  auto der = ua::LoadCertificateFile(pki_.certFile);
  ASSERT_TRUE(der);
  std::string hex;
  for (unsigned char b : ua::Sha1(der->der)) hex += fmt::format("{:02x}", b);
  auto rejected = dir_.Path() / "pki" / "opcua" / "rejected" / (hex + ".der");
  EXPECT_TRUE(std::filesystem::exists(rejected));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                            [&](const std::string& l) { return l.find(hex) != std::string::npos; }),
              1);
  }

  // Moved to the trusted folder by an administrator, it may write.
  std::filesystem::create_directories(dir_.Path() / "pki" / "opcua" / "trusted");
  std::filesystem::rename(rejected, dir_.Path() / "pki" / "opcua" / "trusted" / (hex + ".der"));
  EXPECT_THAT(Write(*untrusted, {WriteOf(node, ua::Variant::Double(3))}),
              ElementsAre(ua::status::kGood));
  level = untrusted->Read(Ctx(), {Attr(node, ua::attr::kUserAccessLevel)});
  ASSERT_TRUE(level);
  EXPECT_EQ((*level)[0].value, ua::Variant::Of(ua::BuiltinType::kByte, std::uint8_t{3}));
  ASSERT_EQ(Writes().size(), 1u);

  // Each refused write says why in the traffic; each reason is logged once.
  std::lock_guard lock(mu_);
  std::vector<std::string> records;
  for (const auto& ev : traffic_) records.push_back(ev.status + " " + ev.note);
  const std::string notEncrypted =
      "writes are taken only over an encrypted session with a trusted client certificate; this "
      "session is not encrypted";
  const std::string notTrusted =
      fmt::format("the client certificate is not trusted; move it from {} to {} to allow writes",
                  (dir_.Path() / "pki" / "opcua" / "rejected").string(),
                  (dir_.Path() / "pki" / "opcua" / "trusted").string());
  EXPECT_THAT(records, ElementsAre("error access denied: " + notEncrypted,
                                   "error access denied: " + notTrusted,
                                   "error access denied: " + notTrusted, "ok "));
  std::vector<std::string> refusals;
  for (const auto& l : logs_) {
    if (l.find(" refused: ") != std::string::npos) refusals.push_back(l);
  }
  EXPECT_THAT(refusals, ElementsAre(::testing::MatchesRegex(
                                        "warning destination ua: write of ns=1;s=Oven.Setpoint "
                                        "by 127.0.0.1:[0-9]+ refused: writes are taken only .*"),
                                    ::testing::EndsWith("refused: " + notTrusted)));
}

TEST_F(DestinationTest, CloseEndsAWriteInProgress) {
  Make("encrypted",
       {{.id = "slow", .name = "Slow", .device = "Oven", .dataType = "float64", .writable = true}});
  TrustClient();
  StartServing();
  auto c = Connect(true);
  ASSERT_TRUE(c);
  std::thread writer(
      [&] { (void)c->Write(Ctx(), {WriteOf("ns=1;s=Oven.Slow", ua::Variant::Double(1))}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return !Writes().empty(); }));
  auto start = std::chrono::steady_clock::now();
  dest_->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  writer.join();
  std::lock_guard lock(mu_);
  ASSERT_TRUE(slowCanceled_);
  EXPECT_TRUE(*slowCanceled_);
}

TEST_F(DestinationTest, AFailedStartIsRetriedEvery5Seconds) {
  Make("none", {{.id = "lvl", .name = "Level", .device = "Tank", .dataType = "float64"}});
  ua::Waker w;
  auto blocker = ua::TcpListener::Listen("127.0.0.1", port_, &w);
  ASSERT_TRUE(blocker);
  EXPECT_FALSE(dest_->Test(Ctx()).ok);

  dest_->Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return dest_->Status().state == "error"; }));
  EXPECT_EQ(dest_->Status().lastError,
            fmt::format("cannot listen on opc.tcp://127.0.0.1:{}: port {} is already in use by "
                        "another program on this device (or another OPC UA server in this "
                        "design); the server retries every 5 s",
                        port_, port_));
  // A value that comes while no server runs is shown by the next one.
  dest_->Update({.tagId = "lvl", .value = 2.5, .quality = "DISCONNECTED"});
  blocker->Close();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(4s);
  EXPECT_EQ(dest_->Status().state, "error");
  clock_.Advance(1s);
  ASSERT_TRUE(testing::WaitUntil([&] { return dest_->Status().state == "connected"; }));
  EXPECT_EQ(dest_->Port(), port_);
  EXPECT_TRUE(std::filesystem::exists(OwnFilesOf(dir_.Path()).cert));
  {
    auto c = Connect(false);
    ASSERT_TRUE(c);
    auto read = c->Read(Ctx(), {Attr("ns=1;s=Tank.Level")});
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(Name((*read)[0].status.value_or(0)), "BadNoCommunication");
    c->Close(Ctx());
  }

  dest_->Close();
  EXPECT_EQ(dest_->Status().state, "disconnected");
  EXPECT_EQ(dest_->Status().lastError, "");
  auto t = dest_->Test(Ctx());
  EXPECT_TRUE(t.ok) << t.message;
  EXPECT_EQ(t.message, fmt::format("The gateway can listen on opc.tcp://127.0.0.1:{}.", port_));
  std::lock_guard lock(mu_);
  EXPECT_THAT(logs_, ::testing::Contains(fmt::format(
                         "info destination ua: OPC UA server listening on opc.tcp://127.0.0.1:{} "
                         "(security none)",
                         port_)));
}

// A certificate made by python3-cryptography, valid through 2020 only, as DER.
std::string ExpiredCertificateDer() {
  auto r = testing::RunProcess(
      {testing::kPython, "-c",
       "import datetime\n"
       "from cryptography import x509\n"
       "from cryptography.x509.oid import NameOID\n"
       "from cryptography.hazmat.primitives import hashes, serialization\n"
       "from cryptography.hazmat.primitives.asymmetric import rsa\n"
       "k = rsa.generate_private_key(public_exponent=65537, key_size=2048)\n"
       "n = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'forged')])\n"
       "c = (x509.CertificateBuilder().subject_name(n).issuer_name(n).public_key(k.public_key())\n"
       "     .serial_number(7).not_valid_before(datetime.datetime(2020, 1, 1))\n"
       "     .not_valid_after(datetime.datetime(2021, 1, 1))\n"
       "     .add_extension(x509.SubjectAlternativeName(\n"
       "         [x509.UniformResourceIdentifier('urn:test:forged')]), critical=False)\n"
       "     .sign(k, hashes.SHA256()))\n"
       "print(c.public_bytes(serialization.Encoding.DER).hex())\n"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string hex = r.out;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return testing::FromHex(hex);
}

// An OpenSecureChannel for Basic256Sha256 that carries `der` as its certificate, whose encrypted
// part is not encrypted and whose signature is not signed.
std::string ForgedOpening(const std::string& der) {
  ua::Writer w;
  w.UInt32(0);
  w.String(ua::kPolicyBasic256Sha256Uri);
  w.ByteString(der);
  w.ByteString(std::string(20, '\x01'));
  std::string rest = w.Take() + std::string(512, '\x5a');
  ua::Writer size;
  size.UInt32(static_cast<std::uint32_t>(8 + rest.size()));
  return "OPNF" + size.Take() + rest;
}

// An opening that does not prove it holds its certificate's key is judged by no one: a burst of
// unsigned openings carrying an expired certificate leaves nothing in the rejected folder and one
// line in the log.
TEST_F(DestinationTest, ForgedOpeningsLeaveNothingBehind) {
  Make("encrypted", {{.id = "sp", .name = "Setpoint", .device = "Oven", .dataType = "float64"}});
  StartServing();
  const std::string der = ExpiredCertificateDer();
  ASSERT_FALSE(der.empty());
  const std::string opening = ForgedOpening(der);
  std::size_t answered = 0;
  for (int i = 0; i < 200; ++i) {
    ua::Waker waker;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto stream = ua::TcpStream::Dial("127.0.0.1", port_, deadline, &waker);
    ASSERT_TRUE(stream) << stream.error().Message();
    ASSERT_TRUE(stream->WriteAll(ua::EncodeHello({}), deadline));
    auto ack = ua::ReadChunk(*stream, 65535, deadline);
    ASSERT_TRUE(ack) << ack.error().Message();
    ASSERT_TRUE(stream->WriteAll(opening, deadline));
    auto answer = ua::ReadChunk(*stream, 65535, deadline);
    if (answer && answer->starts_with("ERRF")) ++answered;
  }
  EXPECT_EQ(answered, 200u);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "pki" / "opcua" / "rejected"));
  std::lock_guard lock(mu_);
  std::vector<std::string> refusals;
  for (const auto& l : logs_) {
    if (!l.starts_with("debug ")) refusals.push_back(l);
  }
  // "OPC UA server listening", then the first refusal of the minute.
  EXPECT_THAT(refusals, ElementsAre(HasSubstr("OPC UA server listening"),
                                    ::testing::MatchesRegex("warning destination ua: opc ua: "
                                                            "connection 127.0.0.1:[0-9]+ refused: "
                                                            ".*")))
      << ::testing::PrintToString(refusals);
}

// A client certificate in the trusted folder that has expired opens no channel; the log names it
// as trusted but expired, and no copy lands in the rejected folder, where moving it would change
// nothing.
TEST_F(DestinationTest, TrustedButExpiredClientIsNamedSo) {
  pki_ = ua::testpki::MakeDated(dir_.Path(), "old", "urn:test:old", 1'577'836'800, 1'609'459'200);
  Make("encrypted", {{.id = "sp", .name = "Setpoint", .device = "Oven", .dataType = "float64"}});
  TrustClient();
  StartServing();
  ua::ClientSettings s;
  s.endpointUrl = fmt::format("opc.tcp://127.0.0.1:{}", port_);
  s.securityMode = ua::MessageSecurityMode::kSignAndEncrypt;
  s.securityPolicyUri = std::string(ua::kPolicyBasic256Sha256Uri);
  s.certificateFile = pki_.certFile;
  s.privateKeyFile = pki_.keyFile;
  s.dialTimeout = 20s;
  for (int i = 0; i < 2; ++i) {
    auto c = ua::Client::Create(s, clock_);
    ASSERT_TRUE(c) << c.error().Message();
    EXPECT_FALSE((*c)->Connect(Ctx()));
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "pki" / "opcua" / "rejected"));
  std::lock_guard lock(mu_);
  std::vector<std::string> named;
  for (const auto& l : logs_) {
    if (l.find("client certificate") != std::string::npos) named.push_back(l);
  }
  EXPECT_THAT(named, ElementsAre(::testing::MatchesRegex(
                         "warning destination ua: client certificate [0-9a-f]{40} is in the "
                         "trusted folder, but it expired on 2021-01-01T00:00:00Z; it opens no "
                         "channel until a current certificate replaces it in .*/pki/opcua/"
                         "trusted")));
}

// A server whose own certificate has expired still serves, but says so: an error for an
// encrypted server (every checking client refuses it) and a warning for one without security.
TEST_F(DestinationTest, AnExpiredOwnCertificateIsSaid) {
  auto old = ua::testpki::MakeDated(dir_.Path(), "server", "urn:test:server", 1'577'836'800,
                                    1'609'459'200);
  for (std::string security : {"encrypted", "none"}) {
    SCOPED_TRACE(security);
    Config cfg;
    cfg.port = tarveloquin::testing::FreePort();
    cfg.security = security;
    cfg.certFile = old.certFile;
    cfg.keyFile = old.keyFile;
    std::vector<std::string> logs;
    std::mutex m;
    Destination d(cfg, {.logf =
                            [&](std::string_view level, std::string_view msg) {
                              std::lock_guard lock(m);
                              logs.push_back(fmt::format("{} {}", level, msg));
                            },
                        .name = "ua",
                        .dataDir = dir_.Path().string(),
                        .clock = &clock_});
    d.Start(base::Context());
    const std::string why = fmt::format(
        "the server certificate {} cannot be used: certificate [0-9a-f]{{40}} \\(CN=server,O="
        "Tarveloquin test\\) is valid from 2020-01-01T00:00:00Z until 2021-01-01T00:00:00Z: "
        "it has expired; clients that check it refuse the server until it is renewed",
        old.certFile);
    if (security == "encrypted") {
      ASSERT_TRUE(testing::WaitUntil([&] { return d.Status().state == "error"; }));
      EXPECT_THAT(d.Status().lastError,
                  ::testing::MatchesRegex(fmt::format(
                      "OPC UA server listening on opc.tcp://127.0.0.1:{}, but {}", cfg.port, why)));
      EXPECT_NE(d.Port(), 0);
    } else {
      ASSERT_TRUE(testing::WaitUntil([&] { return d.Status().state == "connected"; }));
    }
    d.Close();
    std::lock_guard lock(m);
    EXPECT_THAT(logs, ::testing::Contains(::testing::MatchesRegex(
                          fmt::format("(error|warning) destination ua: .*{}", why))))
        << ::testing::PrintToString(logs);
  }
}

TEST_F(DestinationTest, AnUnusableCertificateStopsOnlyEncryptedServers) {
  auto ec = dir_ / "ec.pem";
  auto r = testing::RunProcess(
      {"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", ec.string()});
  ASSERT_EQ(r.status, 0);
  for (std::string security : {"encrypted", "none"}) {
    Config cfg;
    cfg.port = tarveloquin::testing::FreePort();
    cfg.security = security;
    cfg.certFile = pki_.certFile;
    cfg.keyFile = ec.string();
    Destination d(cfg, {.name = "ua", .dataDir = dir_.Path().string(), .clock = &clock_});
    auto t = d.Test(Ctx());
    d.Start(base::Context());
    if (security == "encrypted") {
      EXPECT_FALSE(t.ok);
      EXPECT_EQ(t.message, "certificate " + pki_.certFile + ": OPC UA needs an RSA private key");
      ASSERT_TRUE(testing::WaitUntil([&] { return d.Status().state == "error"; }));
      EXPECT_EQ(d.Status().lastError,
                fmt::format("cannot listen on opc.tcp://127.0.0.1:{}: certificate {}: OPC UA needs "
                            "an RSA private key",
                            cfg.port, pki_.certFile));
    } else {
      EXPECT_TRUE(t.ok) << t.message;
      EXPECT_TRUE(testing::WaitUntil([&] { return d.Status().state == "connected"; }));
    }
    d.Close();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
