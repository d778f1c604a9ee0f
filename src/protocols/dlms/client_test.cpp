// The client against the scripted meter and against scripted peers that misbehave: the wrapper,
// the association and its release, and the services inside it.
#include "protocols/dlms/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "base/text.hpp"
#include "protocols/dlms/test_hex.hpp"
#include "support/dlms_meter.hpp"
#include "support/scripted_peer.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::dlms {
namespace {

using tarveloquin::testing::DlmsMeter;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr DlmsMeter::ObisBytes kEnergy = {1, 0, 1, 8, 0, 255};
const Obis kEnergyObis{kEnergy};

Config LocalConfig(std::uint16_t port) {
  return {.host = "127.0.0.1", .port = port, .timeoutSec = 1};
}

// Reads one wrapper frame; its APDU, or nothing once the client went away.
std::optional<PeerBytes> ReadFrame(PeerSession& s, std::chrono::milliseconds wait = 5s) {
  auto header = s.Read(8, wait);
  if (!header) return std::nullopt;
  return s.Read(static_cast<std::size_t>((*header)[6] << 8 | (*header)[7]), wait);
}

TEST(DlmsClient, AssociatesAndReleases) {
  DlmsMeter meter;
  Client client(LocalConfig(meter.Port()));
  client.Close();  // idle: nothing is sent
  auto connected = client.Connect({});
  ASSERT_TRUE(connected.has_value()) << connected.error().Message();
  EXPECT_TRUE(client.Associated());
  EXPECT_EQ(client.ServerMaxPdu(), 1024);
  client.Close();
  EXPECT_FALSE(client.Associated());
  EXPECT_EQ(client.ServerMaxPdu(), 1024);  // kept across the close
  client.Close();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return meter.Received().size() == 2; }));
  const auto frames = meter.Received();
  EXPECT_EQ(frames[0].version, 1);
  EXPECT_EQ(frames[0].source, 16);
  EXPECT_EQ(frames[0].destination, 1);
  EXPECT_EQ(base::HexSpaced(frames[0].apdu),
            "60 1D A1 09 06 07 60 85 74 05 08 01 01 BE 10 04 0E 01 00 00 00 06 5F 1F 04 00 00 1A "
            "1D 04 00");
  EXPECT_EQ(frames[1].apdu, Hex("62 00"));
  EXPECT_EQ(meter.Accepted(), 1);
}

// The exact bytes on the wire: the header in front of the 31-byte AARQ, and the release.
TEST(DlmsClient, WrapperBytes) {
  std::vector<PeerBytes> seen;
  std::atomic<bool> done{false};
  std::optional<ScriptedPeer> peer;
  peer.emplace([&](PeerSession& s) {
    auto header = s.Read(8);
    if (!header) return;
    seen.push_back(*header);
    if (!s.Read(31)) return;
    s.Send(DlmsMeter::Wrap(DlmsMeter::AcceptedAare()));
    if (auto release = s.Read(10)) seen.push_back(*release);
    done = true;
  });
  Client client(LocalConfig(peer->Port()));
  ASSERT_TRUE(client.Connect({}).has_value());
  client.Close();
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return done.load(); }));
  peer.reset();  // joins the script, whose frames are then read here
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(base::HexSpaced(seen[0]), "00 01 00 10 00 01 00 1F");
  EXPECT_EQ(base::HexSpaced(seen[1]), "00 01 00 10 00 01 00 02 62 00");
}

TEST(DlmsClient, BrokenWrapperCloses) {
  struct Case {
    const char* name;
    PeerBytes reply;
    std::string error;
  };
  const Case cases[] = {
      {"version 2", DlmsMeter::Wrap(DlmsMeter::AcceptedAare(), 2),
       "dlms: unexpected wrapper version 0x0002"},
      {"length 0", Hex("00 01 00 01 00 10 00 00"), "dlms: wrapper declared a zero-length APDU"},
      {"cut body", Hex("00 01 00 01 00 10 00 2B 61 29"), "dlms: reading APDU body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      if (!ReadFrame(s)) return;
      s.Send(c.reply);
      s.Close();
    });
    Client client(LocalConfig(peer.Port()));
    auto connected = client.Connect({});
    ASSERT_FALSE(connected.has_value());
    EXPECT_TRUE(connected.error().Message().starts_with(c.error)) << connected.error().Message();
    EXPECT_FALSE(client.Associated());
    // The connection went with the failure: the next attempt dials again.
    (void)client.Connect({});
    EXPECT_EQ(peer.Accepted(), 2);
  }
}

TEST(DlmsClient, SilentMeterTimesOut) {
  ScriptedPeer peer([](PeerSession& s) { s.Silence(3s); });
  Config cfg = LocalConfig(peer.Port());
  cfg.auth = "low";
  cfg.password = "hunter2-secret";
  Client client(cfg);
  const auto start = std::chrono::steady_clock::now();
  auto connected = client.Connect({});
  ASSERT_FALSE(connected.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_TRUE(connected.error().Message().starts_with("dlms: reading wrapper header: "))
      << connected.error().Message();
  EXPECT_TRUE(base::IsTimeout(connected.error()));
  EXPECT_EQ(connected.error().Message().find("hunter2"), std::string::npos);
  EXPECT_FALSE(client.Associated());
}

// A wrong password, a meter that wants one, a refused association: the error names the meter's
// answer and never the password.
TEST(DlmsClient, RefusedAssociations) {
  DlmsMeter meter({.password = "right-one"});
  Config cfg = LocalConfig(meter.Port());
  cfg.auth = "low";
  cfg.password = "wrong-one";
  Client wrong(cfg);
  auto refused = wrong.Connect({});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "dlms: meter refused the association: rejected-permanent (authentication-failure)");
  EXPECT_FALSE(wrong.Associated());

  cfg.password = "right-one";
  Client right(cfg);
  EXPECT_TRUE(right.Connect({}).has_value());
  const auto frames = meter.Received();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_NE(base::HexSpaced(frames.back().apdu).find("AC 0B 80 09"), std::string::npos);
}

TEST(DlmsClient, ConfirmedServiceErrorCloses) {
  ScriptedPeer peer([](PeerSession& s) {
    if (!ReadFrame(s)) return;
    s.Send(DlmsMeter::Wrap(Hex("61 0F A2 03 02 01 00 BE 08 04 06 0E 01 06 02 00 00")));
    s.Silence(2s);
  });
  Client client(LocalConfig(peer.Port()));
  auto connected = client.Connect({});
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(
      connected.error().Message(),
      "dlms: meter rejected the association with a confirmed service error: 0E 01 06 02 00 00");
  EXPECT_FALSE(client.Associated());
}

// "high" is accepted by the settings but not by the AARQ: every attempt opens the connection,
// fails and closes it again.
TEST(DlmsClient, HighSecurityOpensFailsCloses) {
  DlmsMeter meter;
  Config cfg = LocalConfig(meter.Port());
  cfg.auth = "high";
  cfg.password = "key";
  Client client(cfg);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto connected = client.Connect({});
    ASSERT_FALSE(connected.has_value());
    EXPECT_TRUE(connected.error().Message().starts_with("dlms: high-level security (HLS)"));
    ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return meter.Accepted() == attempt; }));
  }
  EXPECT_TRUE(meter.Received().empty());
}

TEST(DlmsClient, SettingsRefusedBeforeDialling) {
  struct Case {
    Config cfg;
    std::string error;
  };
  const Case cases[] = {
      {{.host = ""}, "dlms: device needs a \"host\""},
      {{.host = "h", .auth = "digest"}, "dlms: unknown authentication \"digest\" (use none, low)"},
      {{.host = "h", .auth = "low"}, "dlms: low-level authentication needs a \"password\""},
  };
  for (const Case& c : cases) {
    Client client(c.cfg);
    auto connected = client.Connect({});
    ASSERT_FALSE(connected.has_value());
    EXPECT_EQ(connected.error().Message(), c.error);
  }
  const Config d = Config{.host = "h"}.WithDefaults();
  EXPECT_EQ(d.port, 4059);
  EXPECT_EQ(d.client, 16);
  EXPECT_EQ(d.server, 1);
  EXPECT_EQ(d.auth, "none");
  EXPECT_EQ(d.timeoutSec, 10);
}

// A password too long for the wrapper fails before anything is sent, and is not in the text.
TEST(DlmsClient, ApduTooLongForWrapper) {
  DlmsMeter meter;
  Config cfg = LocalConfig(meter.Port());
  cfg.auth = "low";
  cfg.password = std::string(70000, 'x');
  Client client(cfg);
  auto connected = client.Connect({});
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().Message(), "dlms: APDU of 70060 bytes does not fit the wrapper");
  EXPECT_TRUE(meter.Received().empty());
}

// tshark decodes the association where its build carries a DLMS/COSEM dissector.
TEST(DlmsClient, TsharkDecodesAssociation) {
  auto protocols = tarveloquin::testing::RunProcess({"tshark", "-G", "protocols"});
  if (protocols.status != 0) GTEST_SKIP() << "tshark is not installed";
  if (protocols.out.find("\tdlms\n") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no DLMS/COSEM dissector";
  }
  auto aarq = BuildAARQ("none", "", kProposedMaxPdu, kProposedConformance);
  ASSERT_TRUE(aarq.has_value());
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      {{.payload = DlmsMeter::Wrap(*aarq), .fromClient = true},
       {.payload = DlmsMeter::Wrap(DlmsMeter::AcceptedAare()), .fromClient = false}},
      kDefaultPort, dir.Path(), {.decodeAs = "dlms"});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  EXPECT_NE(decoded.text.find("AARQ"), std::string::npos) << decoded.text;
  EXPECT_NE(decoded.text.find("AARE"), std::string::npos) << decoded.text;
  EXPECT_EQ(decoded.expert, "");
}

DlmsMeter::Attribute Data(const char* hex) { return {.data = Hex(hex)}; }

const AttributeDescriptor kValueOfEnergy{.classId = 3, .instance = kEnergyObis, .attribute = 2};

// The two-block transfer: the next request acknowledges the block received, and the collected
// bytes decode to one value.
TEST(DlmsClientServices, BlockTransfer) {
  DlmsMeter meter;
  meter.Set(kEnergy, 2,
            {.reply = DlmsMeter::Reply::kBlocks, .data = Hex("01 02 11 05 11 07"), .blockSize = 4});
  Client client(LocalConfig(meter.Port()));
  auto got = client.Get({}, kValueOfEnergy);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->String(), "{5, 7}");
  const auto frames = meter.Received();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(base::HexSpaced(frames[1].apdu), "C0 01 C1 00 03 01 00 01 08 00 FF 02 00");
  EXPECT_EQ(base::HexSpaced(frames[2].apdu), "C0 02 C1 00 00 00 01");
}

// A meter that never sends its last block: small blocks stop at the block cap, large ones at the
// byte cap, before the next request.
TEST(DlmsClientServices, EndlessTransferStopsAtTheCap) {
  struct Case {
    const char* name;
    std::size_t blockSize;
    std::size_t requests;  // GET requests sent before the transfer is given up
  };
  const Case cases[] = {
      {"small blocks", 200, kMaxBlocks},
      {"large blocks", 2000, kMaxBlockBytes / 2000 + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DlmsMeter meter;
    meter.Set(kEnergy, 2, {.reply = DlmsMeter::Reply::kEndless, .blockSize = c.blockSize});
    Client client(LocalConfig(meter.Port()));
    auto got = client.Get({}, kValueOfEnergy);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(),
              "dlms: block transfer of class 3, 1.0.1.8.0.255, attribute 2 is too long");
    EXPECT_EQ(meter.Received().size(), 1u + c.requests);  // the AARQ, then the GETs
  }
}

// The sixteenth request of a client wraps the invoke-id to 0.
TEST(DlmsClientServices, InvokeIdsWrap) {
  DlmsMeter meter;
  meter.Set(kEnergy, 2, Data("12 30 39"));
  Client client(LocalConfig(meter.Port()));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(client.Get({}, kValueOfEnergy).has_value());
  const auto frames = meter.Received();
  ASSERT_EQ(frames.size(), 17u);
  EXPECT_EQ(frames[1].apdu[2], 0xC1);
  EXPECT_EQ(frames[15].apdu[2], 0xCF);
  EXPECT_EQ(frames[16].apdu[2], 0xC0);
}

TEST(DlmsClientServices, Registers) {
  struct Case {
    const char* name;
    DlmsMeter::Attribute value;
    std::optional<DlmsMeter::Attribute> scaler;  // none: refused as undefined
    std::string want;                            // the number, or the error
    std::string unit = "";
  };
  const Case cases[] = {
      {"scaled", Data("12 30 39"), Data("02 02 0F FE 16 1E"), "123.45", "Wh"},
      {"scaled in one step", Data("12 03 DB"), Data("02 02 0F FD 16 1E"), "0.987", "Wh"},
      {"float32 scaled", Data("17 42 48 14 7B"), Data("02 02 0F FF 16 1B"), "5.002", "W"},
      {"scaler refused", Data("12 30 39"), std::nullopt, "12345"},
      {"scaler unusable", Data("12 30 39"), Data("16 1E"), "12345"},
      {"octet-string", Data("09 02 01 02"), Data("02 02 0F FE 16 1E"),
       "dlms: register 1.0.1.8.0.255 returned a non-numeric octet-string"},
      {"value refused",
       {.reply = DlmsMeter::Reply::kRefuse, .result = 3},
       std::nullopt,
       "reading class 3, 1.0.1.8.0.255, attribute 2: dlms: GET rejected by meter: "
       "read-write-denied (3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DlmsMeter meter;
    meter.Set(kEnergy, 2, c.value);
    if (c.scaler) meter.Set(kEnergy, 3, *c.scaler);
    Client client(LocalConfig(meter.Port()));
    auto got = client.GetRegister({}, kEnergyObis);
    if (c.want.find(':') != std::string::npos) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(base::FormatV(got->value), c.want);
      EXPECT_EQ(got->scalerUnit.name, c.unit);
    }
    EXPECT_TRUE(client.Associated());  // a refusal keeps the association
  }
}

// A meter that falls silent on attribute 3 fails the read as a time-out, not as an unscaled value.
TEST(DlmsClientServices, ScalerTimeoutIsAFailedRead) {
  DlmsMeter meter;
  meter.Set(kEnergy, 2, Data("12 30 39"));
  meter.Set(kEnergy, 3, {.reply = DlmsMeter::Reply::kSilence});
  Client client(LocalConfig(meter.Port()));
  auto got = client.GetRegister({}, kEnergyObis);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::IsTimeout(got.error())) << got.error().Message();
  EXPECT_FALSE(client.Associated());
}

TEST(DlmsClientServices, WrongInvokeIdCloses) {
  DlmsMeter meter;
  meter.Set(kEnergy, 2, {.reply = DlmsMeter::Reply::kWrongInvoke, .data = Hex("12 30 39")});
  Client client(LocalConfig(meter.Port()));
  auto got = client.Get({}, kValueOfEnergy);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "dlms: reply invoke-id 2 does not match request 1");
  EXPECT_FALSE(client.Associated());
}

TEST(DlmsClientServices, SetAndAction) {
  ScriptedPeer peer([](PeerSession& s) {
    if (!ReadFrame(s)) return;
    s.Send(DlmsMeter::Wrap(DlmsMeter::AcceptedAare()));
    auto set = ReadFrame(s);
    if (!set) return;
    s.Send(DlmsMeter::Wrap({0xC5, 0x01, (*set)[2], 0x03}));
    auto action = ReadFrame(s);
    if (!action) return;
    s.Send(DlmsMeter::Wrap({0xC7, 0x01, (*action)[2], 0x00, 0x01, 0x00, 0x11, 0x05}));
    s.Silence(2s);
  });
  Client client(LocalConfig(peer.Port()));
  auto set = client.Set({}, kValueOfEnergy, Value::Uint(kLongUnsigned, 1));
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().Message(),
            "writing class 3, 1.0.1.8.0.255, attribute 2: dlms: SET rejected by meter: "
            "read-write-denied (3)");
  ActionReply reply;
  auto action = client.Action({}, 70, kEnergyObis, 1, Value::Int(kInteger, 0), reply);
  ASSERT_TRUE(action.has_value()) << action.error().Message();
  ASSERT_TRUE(reply.value.has_value());
  EXPECT_EQ(reply.value->String(), "5");
  // A value that cannot be encoded is refused before anything is sent.
  EXPECT_EQ(client.Set({}, kValueOfEnergy, {.type = kCompactArray}).error().Message(),
            "dlms: cannot encode compact-array");
  EXPECT_TRUE(client.Associated());
}

}  // namespace
}  // namespace tarveloquin::protocols::dlms
