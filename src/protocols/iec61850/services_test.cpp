// The services against the scripted IED: how references become requests, and how answers
// become values and errors at their positions.
#include "protocols/iec61850/services.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "base/text.hpp"
#include "protocols/isotcp/isotcp.hpp"
#include "support/scripted_ied.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::iec61850 {
namespace {

namespace ied = tarveloquin::testing::ied;
using tarveloquin::testing::PeerBytes;
using tarveloquin::testing::PeerSession;
using tarveloquin::testing::ScriptedPeer;
using namespace std::chrono_literals;

// A scripted IED that records each service element and answers it from a list, in order.
struct ServiceRig {
  std::mutex mu;
  std::vector<Bytes> requests;
  std::vector<PeerBytes> answers;  // service responses (or whole PDUs, see whole)
  bool whole = false;
  ScriptedPeer peer{[this](PeerSession& s) {
    ied::Serve(s, [this](std::int64_t invoke, const PeerBytes& service) {
      std::lock_guard lock(mu);
      const std::size_t n = requests.size();
      requests.push_back(service);
      const PeerBytes answer = n < answers.size() ? answers[n] : PeerBytes{0x8B, 0x00};
      if (whole || answer == PeerBytes{0x8B, 0x00}) return answer;
      return ied::ConfirmedResponse(invoke, answer);
    });
  }};
  Client client{{.host = "127.0.0.1", .port = peer.Port(), .timeout = 2s}};

  std::vector<Bytes> Requests() {
    std::lock_guard lock(mu);
    return requests;
  }
};

PeerBytes ReadAnswer(std::initializer_list<PeerBytes> results) {
  return ied::Element(0xA4, ied::Element(0xA1, ied::Cat(results)));
}

std::string Message(const std::optional<base::Error>& e) { return e ? e->Message() : ""; }

TEST(MmsServices, ReadGroupsPerDomain) {
  ServiceRig rig;
  rig.answers = {ReadAnswer({{0x87, 0x05, 0x08, 0x3F, 0xC0, 0x00, 0x00}, {0x80, 0x01, 0x0A}}),
                 ReadAnswer({{0x84, 0x02, 0x06, 0x80}})};
  auto got =
      Read({}, rig.client,
           {"IED1/MMXU1.TotW.mag.f[MX]", "IED2/XCBR1$ST$Pos$stVal", "IED1/MMXU1.Hz.mag.f[MX]"});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const auto requests = rig.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], ReadRequest("IED1", {"MMXU1$MX$TotW$mag$f", "MMXU1$MX$Hz$mag$f"}));
  EXPECT_EQ(requests[1], ReadRequest("IED2", {"XCBR1$ST$Pos$stVal"}));
  EXPECT_EQ(got->values[0], Data(1.5));
  EXPECT_EQ(got->values[1], Data(BitString{{true, false}, 6}));
  EXPECT_EQ(Message(got->errors[0]), "");
  EXPECT_EQ(Message(got->errors[2]), "iec61850: IED1/MMXU1.Hz.mag.f[MX]: object does not exist");
  EXPECT_EQ(base::HexSpaced(ReadRequest("IED1", {"A$B"})),
            "A4 18 80 01 FF A1 13 A0 11 30 0F A0 0D A1 0B 1A 04 49 45 44 31 1A 03 41 24 42");
}

TEST(MmsServices, ReadRefusals) {
  struct Case {
    std::vector<std::string> refs;
    PeerBytes answer;
    std::string error;  // of the whole read, or else of position 0
    std::size_t sent;
  };
  const Case cases[] = {
      {{"IED1/MMXU1.TotW.mag.f"},
       {},
       "iec61850: reference \"IED1/MMXU1.TotW.mag.f\" needs a functional constraint, as "
       "LD/LN.DO.DA[MX]",
       0},
      {{"MMXU1.TotW"},
       {},
       "iec61850: reference \"MMXU1.TotW\" is not LD/LN$FC$DO$DA or LD/LN.DO.DA[FC]",
       0},
      {{}, {}, "iec61850: nothing to read", 0},
      {{"IED1/A$ST$x", "IED1/A$ST$y"},
       ReadAnswer({{0x83, 0x01, 0x00}}),
       "iec61850: asked 2 variables, the IED answered 1",
       1},
      {{"IED1/GGIO1$ST$Ind1$stVal"},
       ReadAnswer({{0x80, 0x01, 0x0C}}),
       "iec61850: IED1/GGIO1$ST$Ind1$stVal: access error 12",
       1},
      {{"IED1/A$ST$x"}, ReadAnswer({{0x8B, 0x00}}), "mms: data tag 0x8B is not decoded", 1},
      {{"IED1/A$ST$x"}, ied::Element(0xA5, {}), "iec61850: unexpected answer 0xA5 to read", 1},
      {{"IED1/A$ST$x"}, ied::Element(0xA4, {}), "iec61850: read answered no access results", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ServiceRig rig;
    rig.answers = {c.answer};
    auto got = Read({}, rig.client, c.refs);
    const std::string shown = got ? Message(got->errors[0]) : got.error().Message();
    EXPECT_EQ(shown, c.error);
    EXPECT_EQ(rig.Requests().size(), c.sent);
    EXPECT_EQ(rig.peer.Accepted(), c.sent > 0 ? 1 : 0);
  }
}

TEST(MmsServices, WritesInRunsAndShortAnswers) {
  ServiceRig rig;
  const PeerBytes ok = ied::Element(0xA5, {0x81, 0x00});
  rig.answers = {ok, ied::Element(0xA5, {0x80, 0x01, 0x03}), ok, ied::Element(0xA5, {})};
  const std::vector<Bytes> data = {{0x83, 0x01, 0xFF}, {0x85, 0x01, 0x01}, {0x85, 0x01, 0x02}};
  auto errors = Write({}, rig.client, {"IED1/A$SP$x", "IED2/B$SP$y", "IED1/C$SP$z"}, data);
  ASSERT_TRUE(errors.has_value()) << errors.error().Message();
  auto requests = rig.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1], WriteRequest("IED2", {"B$SP$y"}, {data[1]}));
  EXPECT_EQ(Message((*errors)[0]), "");
  EXPECT_EQ(Message((*errors)[1]), "iec61850: IED2/B$SP$y: object access denied");
  EXPECT_EQ(Message((*errors)[2]), "");
  // An answer without results is no proof of a write: every reference of the run says so.
  auto shortAnswer = Write({}, rig.client, {"IED1/A$SP$x", "IED1/A$SP$w"}, {data[0], data[1]});
  ASSERT_TRUE(shortAnswer.has_value());
  for (const auto& e : *shortAnswer)
    EXPECT_EQ(Message(e), "iec61850: asked to write 2 variables, the IED answered 0");
  EXPECT_EQ(rig.Requests().size(), 4u);
  EXPECT_EQ(Write({}, rig.client, {"IED1/A$SP$x"}, {}).error().Message(),
            "iec61850: a write needs a value per reference");
}

TEST(MmsServices, OperateWritesTheOperStructure) {
  ServiceRig rig;
  rig.answers = {ied::Element(0xA5, {0x81, 0x00}), ied::Element(0xA5, {0x80, 0x01, 0x03})};
  ASSERT_TRUE(Operate({}, rig.client, "IED1/CSWI1.Pos", "BOOLEAN", Data(true)).has_value());
  auto refused = Operate({}, rig.client, "IED1/CSWI1$Pos", "BOOLEAN", Data(false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "iec61850: IED1/CSWI1$CO$Pos$Oper: object access denied");
  EXPECT_EQ(Operate({}, rig.client, "IED1/CSWI1.Pos.Oper", "BOOLEAN", Data(true)).error().Message(),
            "iec61850: control \"IED1/CSWI1.Pos.Oper\" is not LD/LN.DO");
  EXPECT_EQ(Operate({}, rig.client, "IED1/CSWI1.Pos", "INT8", Data(300)).error().Message(),
            "iec61850: 300 is outside INT8 (-128 to 127)");
  const auto requests = rig.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const base::Time t = base::Time::FromUnix(1, 500000000);
  const Bytes oper = OperStructure({0x83, 0x01, 0xFF}, t);
  EXPECT_EQ(base::HexSpaced(oper),
            "A2 20 83 01 FF A2 07 85 01 03 89 02 54 51 86 01 00 91 08 00 00 00 01 80 00 00 0A "
            "83 01 00 84 02 06 40");
  // The request is a write of CSWI1$CO$Pos$Oper whose structure differs from this one only in
  // the time.
  const Bytes head = WriteRequest("IED1", {"CSWI1$CO$Pos$Oper"}, {oper});
  ASSERT_EQ(requests[0].size(), head.size());
  EXPECT_EQ(Bytes(requests[0].begin(), requests[0].end() - 17),
            Bytes(head.begin(), head.end() - 17));
  EXPECT_EQ(Bytes(requests[0].end() - 7, requests[0].end()), Bytes(head.end() - 7, head.end()));
}

TEST(MmsServices, DataSetsAndNameLists) {
  {
    ServiceRig rig;
    const PeerBytes refusedAttributes = ied::Element(
        0xA2,
        ied::Cat({ied::IntElement(0x80, 1), ied::Element(0xA2, {0xA0, 0x03, 0x82, 0x01, 0x00})}));
    rig.whole = true;
    rig.answers = {refusedAttributes,
                   ied::ConfirmedResponse(2, ReadAnswer({{0x85, 0x01, 0x07}, {0x80, 0x01, 0x0A}}))};
    auto got = ReadDataSet({}, rig.client, "IED1/LLN0.Measurements");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->names.empty());
    EXPECT_EQ(got->read.values[0], Data(7));
    EXPECT_EQ(Message(got->read.errors[1]),
              "iec61850: IED1/LLN0.Measurements member 1: object does not exist");
    const auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], GetNamedVariableListAttributesRequest("IED1", "LLN0$Measurements"));
    EXPECT_EQ(requests[1], ReadRequest("IED1", {}, "LLN0$Measurements"));
    EXPECT_EQ(ReadDataSet({}, rig.client, "LLN0.Measurements").error().Message(),
              "iec61850: data set reference \"LLN0.Measurements\" is not LD/LN$DS");
  }
  {
    ServiceRig rig;
    const auto member = [](const char* item) {
      return ied::Element(
          0x30,
          ied::Element(0xA0, ied::Element(0xA1, ied::Cat({
                                                    ied::Element(0x1A, {'L', 'D'}),
                                                    ied::Element(0x1A, PeerBytes(item, item + 3)),
                                                }))));
    };
    rig.answers = {
        ied::Element(0xAC,
                     ied::Cat({{0x80, 0x01, 0x00},
                               ied::Element(0xA1, ied::Cat({member("a$b"), member("c$d")}))})),
        ReadAnswer({{0x85, 0x01, 0x07}, {0x83, 0x01, 0x01}})};
    auto got = ReadDataSet({}, rig.client, "LD/LLN0$DS1");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->names, (std::vector<std::string>{"LD/a$b", "LD/c$d"}));
  }
  {
    ServiceRig rig;
    const auto page = [](std::initializer_list<const char*> names, bool more) {
      PeerBytes list;
      for (const char* n : names) {
        const PeerBytes one = ied::Element(0x1A, PeerBytes(n, n + std::strlen(n)));
        list.insert(list.end(), one.begin(), one.end());
      }
      return ied::Element(0xA1,
                          ied::Cat({ied::Element(0xA0, list),
                                    {0x81, 0x01, static_cast<std::uint8_t>(more ? 0xFF : 0)}}));
    };
    rig.answers = {page({"a", "b"}, true), page({"c"}, false), page({"x"}, true), page({}, true)};
    auto names = Variables({}, rig.client, "LD");
    ASSERT_TRUE(names.has_value()) << names.error().Message();
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
    auto stops = LogicalDevices({}, rig.client);
    ASSERT_TRUE(stops.has_value()) << stops.error().Message();
    EXPECT_EQ(*stops, (std::vector<std::string>{"x"}));
    const auto requests = rig.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1], GetNameListRequest(0, "LD", "b"));
    EXPECT_EQ(requests[3], GetNameListRequest(9, "", "x"));
    EXPECT_EQ(base::HexSpaced(GetNameListRequest(9, "", "")), "A1 09 A0 03 80 01 09 A1 02 80 00");
  }
  {
    // An IED that answers a continuation with the page it already gave would be asked forever.
    ServiceRig rig;
    const PeerBytes again = ied::Element(
        0xA1, ied::Cat({ied::Element(0xA0, ied::Element(0x1A, {'b'})), {0x81, 0x01, 0xFF}}));
    rig.answers = {again, again, again, again};
    auto circle = DataSets({}, rig.client, "LD");
    ASSERT_FALSE(circle.has_value());
    EXPECT_EQ(circle.error().Message(), "iec61850: the IED's name list repeats after \"b\"");
    EXPECT_EQ(rig.Requests().size(), 2u);
  }
}

TEST(MmsServices, TsharkDecodesOperateAndWrites) {
  tarveloquin::testing::TempDir dir;
  const Bytes oper = OperStructure({0x83, 0x01, 0xFF}, base::Time::FromUnix(1700000000));
  const Bytes operate = WriteRequest("IED1", {"CSWI1$CO$Pos$Oper"}, {oper});
  const Bytes write = WriteRequest(
      "IED1", {"GGIO1$SP$x$setVal", "GGIO1$SP$y$setVal"},
      {EncodeData("INT16", Data(5)).value(), EncodeData("FLOAT32", Data(1.5)).value()});
  const auto data = [](std::int64_t invoke, const Bytes& service) {
    return isotcp::SegmentPackets(
        SessionData(PresentationData(ConfirmedRequest(invoke, service))))[0];
  };
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {*isotcp::SelectorConnectRequest(Bytes{0x00, 0x01}, Bytes{0x00, 0x01}), true},
      {ied::ConnectConfirm(), false},
      {isotcp::SegmentPackets(
           SessionConnect(PresentationConnect(AcseAssociate(InitiateRequest()))))[0],
       true},
      {ied::Accept(ied::InitiateResponse()), false},
      {data(1, operate), true},
      {ied::Data(ied::ConfirmedResponse(1, ied::Element(0xA5, {0x81, 0x00}))), false},
      {data(2, write), true},
      {ied::Data(ied::ConfirmedResponse(2, ied::Element(0xA5, {0x81, 0x00, 0x80, 0x01, 0x03}))),
       false},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  if (decoded.text.find("MMS") == std::string::npos)
    GTEST_SKIP() << "this tshark has no MMS dissector";
  EXPECT_EQ(decoded.text.find("Malformed"), std::string::npos) << decoded.text;
  std::istringstream lines(decoded.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[Expert Info") == std::string::npos) continue;
    EXPECT_NE(line.find("Bits set in padded area: 0x18"), std::string::npos) << line;
  }
  for (const char* field : {"CSWI1$CO$Pos$Oper", "GGIO1$SP$y$setVal", "write (5)", "floating-point",
                            "object-access-denied"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
