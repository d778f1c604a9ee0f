// The "iec61850" driver: its addresses, how values reach a tag, and the registered kind on the
// generic poller against the scripted IED.
#include "protocols/iec61850/driver.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "protocols/iec61850/services.hpp"
#include "sources/answered.hpp"
#include "support/emitted.hpp"
#include "support/scripted_ied.hpp"
#include "support/testsupport.hpp"
#include "support/type_spellings.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

namespace ied = tarveloquin::testing::ied;
using tarveloquin::testing::Emitted;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::PolledTag;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

TEST(Iec61850Driver, ParseRef) {
  struct Case {
    const char* text;
    Ref want;
    std::string error;
  };
  const std::string names =
      "BOOLEAN, INT8, INT16, INT32, INT64, INT8U, INT16U, INT32U, ENUM, FLOAT32, FLOAT64, DBPOS, "
      "QUALITY, VISSTRING, TIMESTAMP";
  const Case cases[] = {
      {" SIMIED1/MMXU1.TotW.mag.f[MX] ", {"SIMIED1/MMXU1.TotW.mag.f[MX]", "MX", "", ""}, ""},
      {"IED1/XCBR1.Pos.stVal[ST]  DBPOS", {"IED1/XCBR1.Pos.stVal[ST]", "ST", "", "DBPOS"}, ""},
      {"IED1/MMXU1.Hz.mag.f[MX] int16u", {"IED1/MMXU1.Hz.mag.f[MX]", "MX", "", "INT16U"}, ""},
      {"IED1/CSWI1.Pos.Oper.ctlVal[co]",
       {"IED1/CSWI1.Pos.Oper.ctlVal[co]", "CO", "IED1/CSWI1.Pos", ""},
       ""},
      {"IED1/CSWI1$CO$Pos$Oper$ctlVal",
       {"IED1/CSWI1$CO$Pos$Oper$ctlVal", "CO", "IED1/CSWI1.Pos", ""},
       ""},
      {"IED1/LLN0$ST$Mod$stVal", {"IED1/LLN0$ST$Mod$stVal", "ST", "", ""}, ""},
      {"IED1/LLN0$DC$NamPlt$vendor VisString32",
       {"IED1/LLN0$DC$NamPlt$vendor", "DC", "", "VISSTRING32"},
       ""},
      {"IED1/MMXU1$MX", {}, "iec61850: \"IED1/MMXU1$MX\" needs LN$FC$DO at least"},
      {"IED1/MMXU1.TotW.mag.f",
       {},
       "iec61850: \"IED1/MMXU1.TotW.mag.f\" needs a functional constraint, as LD/LN.DO.DA[MX]"},
      {"MMXU1.TotW.mag.f[MX]",
       {},
       "iec61850: \"MMXU1.TotW.mag.f[MX]\" is not an object reference (LD/LN.DO.DA[FC], or "
       "LD/LN$FC$DO$DA)"},
      {"1ED/MMXU1.TotW[MX]",
       {},
       "iec61850: \"1ED/MMXU1.TotW[MX]\" is not an object reference (LD/LN.DO.DA[FC], or "
       "LD/LN$FC$DO$DA)"},
      {"IED1/MMXU1..TotW[MX]",
       {},
       "iec61850: \"IED1/MMXU1..TotW[MX]\" is not an object reference (LD/LN.DO.DA[FC], or "
       "LD/LN$FC$DO$DA)"},
      {"IED1/MMXU1.TotW[MXX]",
       {},
       "iec61850: \"IED1/MMXU1.TotW[MXX]\" is not an object reference (LD/LN.DO.DA[FC], or "
       "LD/LN$FC$DO$DA)"},
      {"  ", {}, "iec61850: no object reference (try SIMIED1/MMXU1.TotW.mag.f[MX])"},
      {"IED1/A.B[MX] INT16 x",
       {},
       "iec61850: \"IED1/A.B[MX] INT16 x\" is not an object reference and a type (LD/LN.DO.DA[FC] "
       "INT16U)"},
      {"IED1/A.B[MX] word",
       {},
       "iec61850: \"word\" is not an IEC 61850 basic type (" + names + ")"},
  };
  for (const Case& c : cases) {
    auto got = ParseRef(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  EXPECT_EQ(SplitReference("SIMIED1/MMXU1.TotW.mag.f[MX]")->item, "MMXU1$MX$TotW$mag$f");
  EXPECT_EQ(SplitReference("IED1/CSWI1.Pos.Oper.ctlVal[co]")->item, "CSWI1$co$Pos$Oper$ctlVal");
}

TEST(Iec61850Driver, PlainValues) {
  const Ref dbpos = ParseRef("IED1/XCBR1.Pos.stVal[ST] DBPOS").value();
  const Ref hz = ParseRef("IED1/MMXU1.Hz.mag.f[MX] int16u").value();
  const Ref bare = ParseRef("IED1/MMXU1.TotW[MX]").value();
  struct Case {
    const Ref* ref;
    Data in;
    tags::AnyValue want;
    std::string error;
  };
  const Case cases[] = {
      {&dbpos, Data(BitString{{true, false}, 6}), tags::AnyValue(std::int64_t{2}), ""},
      {&dbpos, Data(BitString{{false, true}, 6}), tags::AnyValue(std::int64_t{1}), ""},
      {&hz, Data(std::uint64_t{50}), tags::AnyValue(std::int64_t{50}), ""},
      {&hz, Data(std::int64_t{-3}), tags::AnyValue(std::int64_t{-3}), ""},
      {&bare, Data(std::uint64_t{7}), tags::AnyValue(std::int64_t{7}), ""},
      {&bare, Data(std::numeric_limits<std::uint64_t>::max()),
       tags::AnyValue(std::numeric_limits<std::uint64_t>::max()), ""},
      {&bare, Data(Bytes{0x01, 0xAB}), tags::AnyValue("01ab"), ""},
      {&bare, Data(base::Time::FromUnix(0, 500000000)), tags::AnyValue("1970-01-01T00:00:00.5Z"),
       ""},
      {&bare, Data(BitString{{true, false, true}}), tags::AnyValue("101"), ""},
      {&bare, Data("text"), tags::AnyValue("text"), ""},
      {&bare,
       Data(Structure{{Data(1.0), Data(2)}}),
       {},
       "iec61850: IED1/MMXU1.TotW[MX] is a structure of 2 attributes; address one of them (for a "
       "measurement, .mag.f[MX])"},
      {&bare,
       Data(Array{{Data(1), Data(2), Data(3)}}),
       {},
       "iec61850: IED1/MMXU1.TotW[MX] is an array of 3 values; a tag is one value"},
  };
  for (const Case& c : cases) {
    auto got = Plain(*c.ref, c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want) << FormatData(c.in);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(Iec61850Driver, DeviceSettings) {
  EXPECT_EQ(Tsap("0001", "callingTsap").value(), (Bytes{0x00, 0x01}));
  EXPECT_EQ(Tsap(" ", "callingTsap").value(), Bytes{});
  EXPECT_EQ(Tsap("00 01", "callingTsap").error().Message(),
            "iec61850: callingTsap \"00 01\" is not hex (0001)");
  EXPECT_EQ(Tsap("xyz", "calledTsap").error().Message(),
            "iec61850: calledTsap \"xyz\" is not hex (0001)");
  project::Device d;
  d.host = "10.0.0.5";
  d.calledTsap = "0g";
  auto s = ConfigOf(d);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(LinkOf(*s), "10.0.0.5:102");
  EXPECT_EQ(s->timeout, std::chrono::seconds(5));
  EXPECT_EQ(Dial(*s).error().Message(), "iec61850: calledTsap \"0g\" is not hex (0001)");
  d.calledTsap = "0002";
  d.limits.timeoutMs = 250;
  auto client = Dial(ConfigOf(d).value());
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->Settings().calledTsap, (Bytes{0x00, 0x02}));
  EXPECT_EQ((*client)->Settings().callingTsap, (Bytes{0x00, 0x01}));
  EXPECT_EQ((*client)->Settings().timeout, std::chrono::milliseconds(250));
  EXPECT_FALSE((*client)->Connected());
  for (const auto& [type, word] : std::map<std::string, std::string>{{"BOOL", "boolean"},
                                                                     {"bit", "boolean"},
                                                                     {"hex", "octetstring"},
                                                                     {"ascii", "string"},
                                                                     {"int32", "integer"},
                                                                     {"uint64", "unsigned"},
                                                                     {"float64", "double"},
                                                                     {"float32", "float"},
                                                                     {"", "float"}}) {
    EXPECT_EQ(MmsType(type), word) << type;
  }
}

// Every spelling of a type that validation accepts (case, white space, aliases) reads as its
// canonical name does.
TEST(Iec61850Driver, EverySpellingOfATypeGivesItsMmsType) {
  tarveloquin::testing::ExpectEverySpellingAlike([](std::string_view t) { return MmsType(t); });
}

// The item name a one-variable read or write asks for: the read's list sits in its A1 element,
// the write's comes first.
std::string ItemOf(const PeerBytes& service) {
  auto outer = DecodeOne(service);
  if (!outer) return {};
  std::optional<ByteView> at = Child(outer->element.value, service[0] == 0xA4 ? 0xA1 : 0xA0);
  if (at && service[0] == 0xA4) at = Child(*at, 0xA0);
  for (unsigned tag : {0x30u, 0xA0u, 0xA1u}) {
    if (at) at = Child(*at, tag);
  }
  if (!at) return {};
  const auto parts = DecodeAll(*at).elements;
  if (parts.size() != 2) return {};
  return std::string(parts[1].value.begin(), parts[1].value.end());
}

TEST(Iec61850Driver, PollsAndWritesThroughThePoller) {
  std::mutex mu;
  std::vector<std::pair<std::string, PeerBytes>> writes;
  const std::map<std::string, PeerBytes> values = {
      {"XCBR1$ST$Pos$stVal", {0x84, 0x02, 0x06, 0x80}},
      {"MMXU1$MX$Hz$mag$f", {0x86, 0x01, 0x32}},
      {"MMXU1$MX$TotW", {0xA2, 0x0A, 0x87, 0x05, 0x08, 0x3F, 0xC0, 0x00, 0x00, 0x85, 0x01, 0x01}},
      {"LLN0$ST$Arr", {0xA1, 0x03, 0x85, 0x01, 0x01}},
      {"GGIO1$ST$Raw", {0x89, 0x02, 0x01, 0xAB}},
      {"GGIO1$ST$T", {0x91, 0x08, 0, 0, 0, 0, 0x80, 0, 0, 0x0A}},
  };
  ScriptedPeer peer([&](PeerSession& s) {
    ied::Serve(s, [&](std::int64_t invoke, const PeerBytes& service) {
      const std::string item = ItemOf(service);
      if (service[0] == 0xA5) {
        std::lock_guard lock(mu);
        writes.emplace_back(item, service);
        return ied::ConfirmedResponse(invoke, ied::Element(0xA5, {0x81, 0x00}));
      }
      auto v = values.find(item);
      const PeerBytes result = v == values.end() ? PeerBytes{0x80, 0x01, 0x0A} : v->second;
      return ied::ConfirmedResponse(invoke, ied::Element(0xA4, ied::Element(0xA1, result)));
    });
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
  project::Project project;
  project.tags = {PolledTag("pos", "IED1/XCBR1.Pos.stVal[ST] DBPOS", "float64"),
                  PolledTag("hz", "IED1/MMXU1.Hz.mag.f[MX] INT16U", "float64"),
                  PolledTag("whole", "IED1/MMXU1.TotW[MX]", "float64"),
                  PolledTag("arr", "IED1/LLN0$ST$Arr", "float64"),
                  PolledTag("raw", "IED1/GGIO1$ST$Raw", "string"),
                  PolledTag("t", "IED1/GGIO1$ST$T", "string"),
                  PolledTag("cmd", "IED1/CSWI1.Pos.Oper.ctlVal[CO]", "bool")};
  auto driver = tarveloquin::testing::NewPolledDriver(PolledIec61850(), project, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] {
    for (const char* id : {"pos", "hz", "whole", "arr", "raw", "t"}) {
      if (!emitted.Last(id)) return false;
    }
    return true;
  }));
  EXPECT_EQ(emitted.Last("pos")->Number(), 2.0);
  EXPECT_EQ(emitted.Last("hz")->Number(), 50.0);
  EXPECT_EQ(emitted.Last("whole")->error,
            "iec61850: IED1/MMXU1.TotW[MX] is a structure of 2 attributes; address one of them "
            "(for a measurement, .mag.f[MX])");
  EXPECT_EQ(emitted.Last("arr")->error,
            "iec61850: IED1/LLN0$ST$Arr is an array of 1 values; a tag is one value");
  EXPECT_EQ(emitted.Last("raw")->value, tags::AnyValue("01ab"));
  EXPECT_EQ(emitted.Last("t")->value, tags::AnyValue("1970-01-01T00:00:00.5Z"));
  EXPECT_EQ((*driver)->Status().at(0).link, fmt::format("127.0.0.1:{}", d.port));

  auto* writer = dynamic_cast<sources::Writer*>(driver->get());
  ASSERT_NE(writer, nullptr);
  auto refused = writer->Write(base::Context().WithTimeout(5s),
                               {.tag = project.tags[1], .value = 70000, .words = {}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "iec61850: 70000 is outside INT16U (0 to 65535)");
  ASSERT_TRUE(writer
                  ->Write(base::Context().WithTimeout(5s),
                          {.tag = project.tags[6], .value = true, .words = {1}})
                  .has_value());
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].first, "CSWI1$CO$Pos$Oper");
    // ctlVal is the first member of the Oper structure: BOOLEAN true.
    const std::string hex = base::HexSpaced(writes[0].second);
    EXPECT_NE(hex.find("A2 20 83 01 FF A2 07 85 01 03 89 02 54 51"), std::string::npos) << hex;
    EXPECT_TRUE(hex.ends_with("83 01 00 84 02 06 40")) << hex;
  }
  (*driver)->Close();
}

// A test of a running device without a tag asks the server who it is (Identify) on the run's
// association: a server that hangs with its connection open answers nothing, and the test says
// so rather than taking the association made long ago for an answer.
TEST(Iec61850Driver, ATestWithoutATagIdentifiesTheServer) {
  std::mutex mu;
  std::condition_variable released;
  bool hung = false;
  int identified = 0;
  ScriptedPeer peer([&](PeerSession& s) {
    ied::Serve(s, [&](std::int64_t invoke, const PeerBytes& service) {
      std::unique_lock lock(mu);
      released.wait_for(lock, 10s, [&] { return !hung; });
      if (service != PeerBytes{0x82, 0x00}) {
        return ied::ConfirmedResponse(invoke, ied::Element(0xA4, {}));
      }
      ++identified;
      const auto text = [](unsigned tag, std::string_view v) {
        return ied::Element(tag, PeerBytes(v.begin(), v.end()));
      };
      return ied::ConfirmedResponse(
          invoke, ied::Element(0xA2, ied::Cat({text(0x80, "Maker"), text(0x81, "Relay"),
                                               text(0x82, "2.1")})));
    });
  });
  project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
  auto driver = tarveloquin::testing::NewPolledDriver(PolledIec61850(), project::Project{}, d);
  ASSERT_TRUE(driver.has_value()) << driver.error().Message();
  Emitted emitted;
  (*driver)->Start(base::Context(), emitted.Fn());
  ASSERT_TRUE(tarveloquin::testing::WaitUntil(
      [&] { return (*driver)->Status().at(0).state == device::kStateConnected; }));
  sources::Tester* tester = sources::TesterOf(**driver);
  ASSERT_NE(tester, nullptr);
  auto probed = tester->Probe(base::Context().WithTimeout(5s), d.id);
  ASSERT_TRUE(probed.has_value()) << probed.error().Message();
  EXPECT_EQ(probed->what, "Identify (Maker Relay 2.1)");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(identified, 1);
    hung = true;
  }
  auto silent = tester->Probe(base::Context().WithTimeout(1500ms), d.id);
  EXPECT_FALSE(silent.has_value());
  {
    std::lock_guard lock(mu);
    hung = false;
  }
  released.notify_all();
  (*driver)->Close();
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850

namespace tarveloquin::protocols::iec61850 {
namespace {

// An Identify answer is checked before it is taken: its three texts, each once and in order. What
// the server says of itself reaches a test's message bounded and escaped.
TEST(Iec61850Driver, AnIdentifyAnswerIsCheckedAndItsTextsBoundedAndEscaped) {
  const auto text = [](unsigned tag, std::string_view v) {
    return ied::Element(tag, PeerBytes(v.begin(), v.end()));
  };
  struct Case {
    std::string name;
    PeerBytes answer;  // the Identify response's contents
    std::string what;  // the probe's answer, or the start of its error
    bool ok;
  };
  const std::string longVendor(60000, 'V');
  const std::vector<Case> cases = {
      {"plain", ied::Cat({text(0x80, "Maker"), text(0x81, "Relay"), text(0x82, "2.1")}),
       "Identify (Maker Relay 2.1)", true},
      {"controls",
       ied::Cat({text(0x80, std::string("Ma\nker\x1b[2J", 10)),
                 text(0x81, std::string("Re\0lay", 6)), text(0x82, "2.1")}),
       "Identify (Ma\\nker\\x1b[2J Re\\x00lay 2.1)", true},
      {"long vendor", ied::Cat({text(0x80, longVendor), text(0x81, "Relay"), text(0x82, "2.1")}),
       "Identify (" + std::string(64, 'V') + "... Relay 2.1)", true},
      {"no revision", ied::Cat({text(0x80, "Maker"), text(0x81, "Relay")}),
       "iec61850: the answer to Identify is malformed", false},
      {"out of order", ied::Cat({text(0x81, "Relay"), text(0x80, "Maker"), text(0x82, "2.1")}),
       "iec61850: the answer to Identify is malformed", false},
      {"one more", ied::Cat({text(0x80, "M"), text(0x81, "R"), text(0x82, "2"), text(0x83, "x")}),
       "iec61850: the answer to Identify is malformed", false},
      {"cut short", PeerBytes{0x80, 0x05, 'M', 'a'},
       "iec61850: the answer to Identify is malformed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer([&](PeerSession& s) {
      ied::Serve(s, [&](std::int64_t invoke, const PeerBytes&) {
        return ied::ConfirmedResponse(invoke, ied::Element(0xA2, c.answer));
      });
    });
    project::Device d = tarveloquin::testing::LocalDevice(kProtocol, peer.Port(), 1000);
    auto driver = tarveloquin::testing::NewPolledDriver(PolledIec61850(), project::Project{}, d);
    ASSERT_TRUE(driver.has_value()) << driver.error().Message();
    // On the run's association, so the test asks Identify rather than taking the handshake.
    Emitted emitted;
    (*driver)->Start(base::Context(), emitted.Fn());
    ASSERT_TRUE(tarveloquin::testing::WaitUntil(
        [&] { return (*driver)->Status().at(0).state == device::kStateConnected; }));
    auto probed = sources::TesterOf(**driver)->Probe(base::Context().WithTimeout(5s), d.id);
    if (c.ok) {
      ASSERT_TRUE(probed.has_value()) << probed.error().Message();
      EXPECT_EQ(probed->what, c.what);
    } else {
      ASSERT_FALSE(probed.has_value()) << probed->what;
      EXPECT_TRUE(probed.error().Message().starts_with(c.what)) << probed.error().Message();
      EXPECT_LT(probed.error().Message().size(), 200u);
      // Bytes came, but no answer a connection test may pass on.
      EXPECT_FALSE(sources::Answered(probed.error()));
    }
    (*driver)->Close();
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
