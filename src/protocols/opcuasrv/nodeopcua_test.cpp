// node-opcua's client on the destination's server: endpoints, browsing, the status-code mapping
// and the write rulings, on each security setting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "protocols/opcuasrv/destination.hpp"
#include "protocols/uastack/messages.hpp"
#include "protocols/uastack/securechannel.hpp"
#include "protocols/uastack/testpki.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::opcuasrv {
namespace {

using ::testing::ElementsAre;

struct PeerCase {
  const char* name;
  const char* security;
  const char* mode;
  const char* policy;
  bool trusted;
  std::vector<std::string> endpoints;
  bool writes;  // the session may write
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

const PeerCase kCases[] = {
    {"NoneOnNone", "none", "None", "None", false, {"None None"}, false},
    {"TrustedOnEncrypted",
     "encrypted",
     "SignAndEncrypt",
     "Basic256Sha256",
     true,
     {"SignAndEncrypt Basic256Sha256"},
     true},
    {"UntrustedOnEncrypted",
     "encrypted",
     "SignAndEncrypt",
     "Basic256Sha256",
     false,
     {"SignAndEncrypt Basic256Sha256"},
     false},
    {"NoneOnBoth",
     "both",
     "None",
     "None",
     true,
     {"None None", "SignAndEncrypt Basic256Sha256"},
     false},
    {"TrustedOnBoth",
     "both",
     "SignAndEncrypt",
     "Basic256Sha256",
     true,
     {"None None", "SignAndEncrypt Basic256Sha256"},
     true},
};

class NodeOpcuaClient : public ::testing::TestWithParam<PeerCase> {};

TEST_P(NodeOpcuaClient, BrowsesReadsAndWrites) {
  if (uastack::testpeer::PeerDir().empty())
    GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
  const PeerCase& c = GetParam();
  testing::TempDir dir;
  auto pki = uastack::testpki::Make(dir.Path(), "client", "urn:test:node-opcua-client");
  if (c.trusted) {
    std::filesystem::create_directories(dir.Path() / "pki" / "opcua" / "trusted");
    std::filesystem::copy_file(pki.certFile, dir.Path() / "pki" / "opcua" / "trusted" / "c.pem");
  }
  std::vector<std::string> written;
  std::vector<std::string> logged;
  std::vector<adapter::TrafficEvent> traffic;
  std::mutex mu;
  Config cfg;
  cfg.port = tarveloquin::testing::FreePort();
  cfg.security = c.security;
  adapter::Deps deps;
  deps.name = "ua";
  deps.dataDir = dir.Path().string();
  deps.logf = [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu);
    logged.push_back(fmt::format("{} {}", level, msg));
  };
  deps.traffic = [&](const adapter::TrafficEvent& ev) {
    std::lock_guard lock(mu);
    traffic.push_back(ev);
  };
  deps.write = [&](const base::Context&, std::string_view tagId, const base::Json& value,
                   std::string_view) -> base::Status {
    std::lock_guard lock(mu);
    written.push_back(std::string(tagId) + "=" + value.dump());
    if (tagId == "bad") {
      return base::Fail(base::Error("bad value: 7 is out of range", &adapter::kBadValue));
    }
    return {};
  };
  Destination dest(cfg, deps);
  dest.Configure({
      {.id = "speed", .name = "Speed", .device = "Plant", .dataType = "float64", .writable = true},
      {.id = "run", .name = "Running", .device = "Plant", .dataType = "bool"},
      {.id = "name", .name = "Name", .device = "Plant", .dataType = "string"},
      {.id = "text", .name = "Text", .device = "Plant", .dataType = "float64"},
      {.id = "stale", .name = "Stale", .device = "Plant", .dataType = "float64"},
      {.id = "bad", .name = "Bad", .device = "Plant", .dataType = "int32", .writable = true},
  });
  // Values that come before the server is built are shown by it: the store does not send an
  // unchanged value again.
  base::Time source = base::Time::FromUnix(1'767'225'600);
  dest.Update({.tagId = "speed", .value = 12.5, .quality = "GOOD", .sourceTimestamp = source});
  dest.Update({.tagId = "name", .value = "pump", .quality = "TIMEOUT"});
  dest.Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return dest.Status().state == "connected"; }))
      << dest.Status().lastError;
  dest.Update({.tagId = "run", .value = true, .quality = "GOOD"});
  dest.Update({.tagId = "text", .value = "abc", .quality = "GOOD"});
  dest.Update({.tagId = "stale", .value = 3, .quality = "STALE"});

  auto r = testing::RunProcess(
      {"node", (uastack::testpeer::PeerDir() / "destination_client.js").string(),
       dir.Path().string(), fmt::format("opc.tcp://127.0.0.1:{}", cfg.port), c.mode, c.policy,
       pki.certFile, pki.keyFile},
      {.timeout = std::chrono::seconds(90)});
  dest.Close();
  ASSERT_EQ(r.status, 0) << r.err;
  // node-opcua writes notes of its own to standard output; the result is the line of JSON.
  auto at = r.out.find("\n{\"endpoints\"");
  ASSERT_NE(at, std::string::npos) << r.out;
  auto out =
      base::Json::parse(r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1), nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;

  std::vector<std::string> endpoints = out["endpoints"];
  std::sort(endpoints.begin(), endpoints.end());
  EXPECT_EQ(endpoints, c.endpoints);
  std::vector<std::string> objects = out["objects"];
  EXPECT_THAT(objects, ::testing::Contains("ns=1;i=85 urn:tarveloquin:gateway:tags"));
  EXPECT_EQ(out["root"], base::Json::parse(R"(["ns=1;s=Plant Plant"])"));
  EXPECT_EQ(out["plant"].size(), 6u);
  EXPECT_EQ(out["plant"][0], "ns=1;s=Plant.Speed Speed");

  const auto& reads = out["reads"];
  EXPECT_EQ(reads["Speed"]["status"], "Good");
  EXPECT_EQ(reads["Speed"]["type"], "Double");
  EXPECT_EQ(reads["Speed"]["value"], 12.5);
  EXPECT_EQ(reads["Speed"]["source"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(reads["Running"]["type"], "Boolean");
  EXPECT_EQ(reads["Running"]["value"], true);
  EXPECT_EQ(reads["Name"]["status"], "BadTimeout");
  EXPECT_EQ(reads["Name"]["value"], nullptr);
  EXPECT_EQ(reads["Text"]["status"], "BadTypeMismatch");
  EXPECT_EQ(reads["Stale"]["status"], "UncertainLastUsableValue");
  EXPECT_EQ(reads["Stale"]["value"], 3);
  EXPECT_EQ(reads["Bad"]["status"], "BadWaitingForInitialData");

  const auto& writes = out["writes"];
  EXPECT_EQ(out["userAccessLevel"], c.writes ? 3 : 1);
  EXPECT_EQ(writes["Speed"], c.writes ? "Good" : "BadUserAccessDenied");
  EXPECT_EQ(writes["Bad"], c.writes ? "BadOutOfRange" : "BadUserAccessDenied");
  EXPECT_EQ(writes["Running"], "BadNotWritable");
  EXPECT_EQ(writes["Nowhere"], "BadNodeIdUnknown");
  EXPECT_EQ(writes["DisplayName"], "BadNotWritable");
  // What a tag cannot carry to its device is refused before anyone is asked, and nothing is sent:
  // a range of a scalar, a status code, a time stamp.
  EXPECT_EQ(writes["SpeedRange"], "BadIndexRangeInvalid");
  EXPECT_EQ(writes["SpeedStatus"], "BadWriteNotSupported");
  EXPECT_EQ(writes["SpeedTime"], "BadWriteNotSupported");
  // An unknown certificate of an encrypted session waits for an administrator.
  auto rejected = dir.Path() / "pki" / "opcua" / "rejected";
  bool encrypted = std::string_view(c.mode) == "SignAndEncrypt";
  EXPECT_EQ(std::filesystem::exists(rejected), encrypted && !c.trusted);
  std::lock_guard lock(mu);
  std::vector<std::string> records;
  for (const auto& ev : traffic) {
    EXPECT_EQ(ev.action, "write");
    records.push_back(ev.target + " " + ev.status + " " + ev.note);
  }
  auto refusals = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
    return l.starts_with("warning destination ua: write of ") && l.find(" refused: ") != l.npos;
  });
  if (c.writes) {
    EXPECT_THAT(written, ElementsAre("speed=42.5", "bad=7"));
    EXPECT_THAT(records, ElementsAre("ns=1;s=Plant.Speed ok ",
                                     "ns=1;s=Plant.Bad error bad value: 7 is out of range"));
    EXPECT_EQ(refusals, 0);
  } else {
    // Refused writes say why: a traffic record each, and one warning.
    EXPECT_TRUE(written.empty());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_THAT(records[0], ::testing::StartsWith("ns=1;s=Plant.Speed error access denied: "));
    EXPECT_THAT(records[1], ::testing::StartsWith("ns=1;s=Plant.Bad error access denied: "));
    EXPECT_EQ(refusals, 1) << ::testing::PrintToString(logged);
  }
}

// A client certificate outside its validity period opens no channel, trusted or not: node-opcua is
// refused, nothing is written, and the refusal is said once. An unknown one waits with the
// refused ones; a trusted one is named as trusted but out of its period, with no copy beside the
// refused ones, where moving it would change nothing.
TEST(NodeOpcuaClientCertificate, OutsideItsValidityPeriodOpensNoChannel) {
  if (uastack::testpeer::PeerDir().empty())
    GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
  const std::int64_t now = base::SystemClock().Now().Unix();
  struct Case {
    const char* name;
    std::int64_t from, until;
    bool trusted;
    const char* says;
  } cases[] = {
      {"expired, trusted", 1'577'836'800, 1'609'459'200, true,
       " is in the trusted folder, but it expired on 2021-01-01T00:00:00Z; "},
      {"not yet valid, trusted", now + 86'400, now + 2 * 86'400, true,
       " is in the trusted folder, but it is not valid until "},
      {"expired, unknown", 1'577'836'800, 1'609'459'200, false, " is refused: certificate "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto pki = uastack::testpki::MakeDated(dir.Path(), "client", "urn:test:node-opcua-client",
                                           c.from, c.until);
    if (c.trusted) {
      std::filesystem::create_directories(dir.Path() / "pki" / "opcua" / "trusted");
      std::filesystem::copy_file(pki.certFile, dir.Path() / "pki" / "opcua" / "trusted" / "c.pem");
    }
    std::mutex mu;
    std::vector<std::string> written, logged;
    Config cfg;
    cfg.port = tarveloquin::testing::FreePort();
    cfg.security = "encrypted";
    adapter::Deps deps;
    deps.name = "ua";
    deps.dataDir = dir.Path().string();
    deps.logf = [&](std::string_view level, std::string_view msg) {
      std::lock_guard lock(mu);
      logged.push_back(fmt::format("{} {}", level, msg));
    };
    deps.write = [&](const base::Context&, std::string_view tagId, const base::Json& value,
                     std::string_view) -> base::Status {
      std::lock_guard lock(mu);
      written.push_back(std::string(tagId) + "=" + value.dump());
      return {};
    };
    Destination dest(cfg, deps);
    dest.Configure({{.id = "speed",
                     .name = "Speed",
                     .device = "Plant",
                     .dataType = "float64",
                     .writable = true}});
    dest.Start(base::Context());
    ASSERT_TRUE(testing::WaitUntil([&] { return dest.Status().state == "connected"; }))
        << dest.Status().lastError;
    auto r = testing::RunProcess(
        {"node", (uastack::testpeer::PeerDir() / "destination_client.js").string(),
         dir.Path().string(), fmt::format("opc.tcp://127.0.0.1:{}", cfg.port), "SignAndEncrypt",
         "Basic256Sha256", pki.certFile, pki.keyFile},
        {.timeout = std::chrono::seconds(90)});
    dest.Close();
    ASSERT_EQ(r.status, 0) << r.err;
    // node-opcua reports a refused opening as a connection the server ended; the status the
    // server answered is checked by the stack's own tests.
    EXPECT_NE(r.out.find("\n{\"refused\""), std::string::npos) << r.out;
    std::lock_guard lock(mu);
    EXPECT_TRUE(written.empty());
    auto said = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.starts_with("warning destination ua: client certificate ") &&
             l.find(c.says) != l.npos;
    });
    EXPECT_EQ(said, 1) << ::testing::PrintToString(logged);
    EXPECT_EQ(std::filesystem::exists(dir.Path() / "pki" / "opcua" / "rejected"), !c.trusted);
  }
}

// Connections that opened a secure channel and nothing more, a hundred of them, lock no client
// out: each new connection takes the slot of the oldest one without a session. That is reported as
// a warning, once in the minute. (The channels ask for an hour's token: nothing else would free
// their slots before the client gives up.)
TEST(NodeOpcuaClientSlots, IdleConnectionsLockNoClientOut) {
  if (uastack::testpeer::PeerDir().empty())
    GTEST_SKIP() << "node-opcua is not installed (scripts/setup.sh)";
  testing::TempDir dir;
  auto pki = uastack::testpki::Make(dir.Path(), "client", "urn:test:node-opcua-client");
  std::mutex mu;
  std::vector<std::string> logged;
  Config cfg;
  cfg.port = tarveloquin::testing::FreePort();
  adapter::Deps deps;
  deps.name = "ua";
  deps.dataDir = dir.Path().string();
  deps.logf = [&](std::string_view level, std::string_view msg) {
    std::lock_guard lock(mu);
    logged.push_back(fmt::format("{} {}", level, msg));
  };
  Destination dest(cfg, deps);
  dest.Configure({{.id = "speed", .name = "Speed", .device = "Plant", .dataType = "float64"}});
  dest.Start(base::Context());
  ASSERT_TRUE(testing::WaitUntil([&] { return dest.Status().state == "connected"; }))
      << dest.Status().lastError;

  uastack::Waker waker;
  std::vector<uastack::TcpStream> idle;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int i = 0; i < 100; ++i) {
    auto s = uastack::TcpStream::Dial("127.0.0.1", cfg.port, deadline, &waker);
    ASSERT_TRUE(s) << s.error().Message();
    ASSERT_TRUE(s->WriteAll(uastack::EncodeHello({}), deadline));
    uastack::ChannelSecurity sec;
    uastack::OpenSecureChannelRequest req;
    req.securityMode = uastack::MessageSecurityMode::kNone;
    req.requestedLifetime = 3600 * 1000;
    auto opn =
        sec.EncodeOpen(1, uastack::EncodeMessage(uastack::typeid_::kOpenSecureChannelRequest, req));
    ASSERT_TRUE(opn) << opn.error().Message();
    ASSERT_TRUE(s->WriteAll(*opn, deadline));
    idle.push_back(std::move(*s));
  }
  auto r = testing::RunProcess(
      {"node", (uastack::testpeer::PeerDir() / "destination_client.js").string(),
       dir.Path().string(), fmt::format("opc.tcp://127.0.0.1:{}", cfg.port), "None", "None",
       pki.certFile, pki.keyFile},
      {.timeout = std::chrono::seconds(90)});
  dest.Close();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n{\"endpoints\""), std::string::npos) << r.out;
  std::lock_guard lock(mu);
  auto refusals = std::count_if(logged.begin(), logged.end(), [](const std::string& l) {
    return l.starts_with("warning destination ua: opc ua: connection ");
  });
  EXPECT_EQ(refusals, 1) << ::testing::PrintToString(logged);
}

INSTANTIATE_TEST_SUITE_P(Security, NodeOpcuaClient, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarveloquin::protocols::opcuasrv
