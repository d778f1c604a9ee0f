// The client against the scripted IED: the association, the exchange's invoke identifiers and
// every way an IED answers badly.
#include "protocols/iec61850/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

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

// A read request for one named variable (the service element only).
const Bytes kReadService = {0xA4, 0x03, 0xA1, 0x01, 0x00};
// A read response carrying the integer 5.
const PeerBytes kReadAnswer = {0xA4, 0x05, 0xA1, 0x03, 0x85, 0x01, 0x05};

Config IedConfig(const ScriptedPeer& peer, base::Duration timeout = 2s) {
  return {.host = "127.0.0.1", .port = peer.Port(), .timeout = timeout};
}

TEST(MmsClient, InvokeIdsSkipsAndReconnection) {
  std::atomic<int> connections{0};
  std::mutex mu;
  std::vector<std::int64_t> seen;
  ScriptedPeer peer([&](PeerSession& s) {
    const int n = ++connections;
    if (!ied::Associate(s)) return;
    // The first association answers two reads, the second one read and then cuts the link, the
    // third answers whatever comes.
    for (int i = 0; n != 2 || i < 1; ++i) {
      auto req = ied::ReadRequest(s);
      if (!req || (*req)[0] != 0xA0) return;  // gone, or concluded
      const std::int64_t id = ied::InvokeOf(*req);
      {
        std::lock_guard lock(mu);
        seen.push_back(id);
      }
      if (n == 1) {
        // A foreign id, an unconfirmed PDU, a one-element answer and an error for another id
        // come first; the client reads past them to its own answer.
        s.Send(ied::Data(ied::ConfirmedResponse(id + 100, kReadAnswer)));
        s.Send(ied::Data(ied::Element(0xA3, {0xA0, 0x00})));
        s.Send(ied::Data(ied::Element(0xA1, ied::IntElement(0x02, id))));
        s.Send(ied::Data(ied::Element(0xA2, ied::IntElement(0x80, id + 7))));
        // Ids of 9 bytes whose last 8 are this one's name another request too.
        const PeerBytes longId = {0x01, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(id)};
        s.Send(ied::Data(ied::Element(
            0xA1, ied::Cat({ied::Element(0x02, longId), {0xA4, 0x03, 0xA1, 0x01, 0x00}}))));
        s.Send(ied::Data(ied::Element(0xA2, ied::Element(0x80, longId))));
      }
      s.Send(ied::Data(ied::ConfirmedResponse(id, kReadAnswer)));
    }
    s.Close();
  });
  Client client(IedConfig(peer));
  EXPECT_FALSE(client.Connected());
  for (int i = 0; i < 2; ++i) {
    auto got = client.Request({}, kReadService);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->tag, 0xA4u);
    EXPECT_EQ(base::HexSpaced(got->contents), "A1 03 85 01 05");
  }
  client.Close();
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.Request({}, kReadService).has_value());  // a new association
  // The cut is noticed by the next request, which fails and closes.
  auto lost = client.Request({}, kReadService);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().Message().starts_with("iec61850: the IED did not answer: "))
      << lost.error().Message();
  EXPECT_FALSE(client.Connected());
  ASSERT_TRUE(client.Request({}, kReadService).has_value());
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 5}));
  EXPECT_EQ(connections.load(), 3);
}

TEST(MmsClient, ASilentRequestKeepsTheLinkOnce) {
  std::atomic<int> connections{0};
  ScriptedPeer peer([&](PeerSession& s) {
    const int n = ++connections;
    if (!ied::Associate(s)) return;
    for (int i = 0;; ++i) {
      auto req = ied::ReadRequest(s);
      if (!req || (*req)[0] != 0xA0) return;
      const std::int64_t id = ied::InvokeOf(*req);
      if (n == 1 && i == 0) {
        // Past the time-out, then an answer of another value: late.
        s.Silence(500ms);
        s.Send(ied::Data(ied::ConfirmedResponse(id, {0xA4, 0x05, 0xA1, 0x03, 0x85, 0x01, 0x09})));
        continue;
      }
      if (n == 1 && i >= 2) continue;  // silent twice in a row
      s.Send(ied::Data(ied::ConfirmedResponse(id, kReadAnswer)));
    }
  });
  Client client(IedConfig(peer, 300ms));
  const auto read = [&] { return client.Request({}, kReadService); };
  auto silent = read();
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(base::IsTimeout(silent.error())) << silent.error().Message();
  EXPECT_TRUE(client.Connected());
  auto next = read();
  ASSERT_TRUE(next.has_value()) << next.error().Message();
  EXPECT_EQ(base::HexSpaced(next->contents), "A1 03 85 01 05");  // not the late answer's 9

  for (int i = 0; i < 2; ++i) {
    auto again = read();
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::IsTimeout(again.error())) << again.error().Message();
    EXPECT_EQ(client.Connected(), i == 0);
  }
  ASSERT_TRUE(read().has_value());
  EXPECT_EQ(connections.load(), 2);
}

TEST(MmsClient, RefusalsAndBadAnswers) {
  struct Case {
    const char* name;
    std::function<void(PeerSession&)> script;
    std::string error;
    bool staysOpen;
  };
  const auto answer = [](PeerBytes pdu) {
    return [pdu](PeerSession& s) {
      if (!ied::Associate(s)) return;
      if (!ied::ReadRequest(s)) return;
      s.Send(ied::Data(pdu));
      s.Silence(500ms);
    };
  };
  const Case cases[] = {
      {"access error",
       answer(ied::Element(0xA2, ied::Cat({ied::IntElement(0x80, 1),
                                           ied::Element(0xA2, {0xA0, 0x03, 0x87, 0x01, 0x02})}))),
       "iec61850: the IED reports an access error (code 2)", true},
      {"reject", answer(ied::Element(0xA4, {0x80, 0x01, 0x09, 0x81, 0x01, 0x03})),
       "iec61850: the IED rejected the request (reject class 1, code 3)", true},
      {"reject without reason", answer(ied::Element(0xA4, {})),
       "iec61850: the IED rejected the request (reject class 0, code 0)", true},
      {"conclude", answer({0x8B, 0x00}), "iec61850: the IED concluded the association", false},
      {"cotp refused",
       [](PeerSession& s) {
         if (!s.ReadTpkt()) return;
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x00, 0x01, 0x00, 0x01, 0x00});
         s.Silence(300ms);
       },
       "iec61850: the IED refused the COTP connection (check the TSAPs)", false},
      {"aare result 1",
       [](PeerSession& s) {
         if (!s.ReadTpkt()) return;
         s.Send(ied::ConnectConfirm());
         if (!ied::ReadTsdu(s)) return;
         s.Send(ied::Accept(ied::InitiateResponse(), 1));
         s.Silence(300ms);
       },
       "iec61850: acse: the IED rejected the association (result 1)", false},
      {"initiate refused",
       [](PeerSession& s) {
         if (!s.ReadTpkt()) return;
         s.Send(ied::ConnectConfirm());
         if (!ied::ReadTsdu(s)) return;
         s.Send(ied::Accept(ied::Element(0xAA, {0x80, 0x01, 0x00})));
         s.Silence(300ms);
       },
       "iec61850: the IED refused the MMS initiate", false},
      {"tpkt version",
       [](PeerSession& s) {
         if (!s.ReadTpkt()) return;
         s.Send(PeerBytes{0x04, 0x00, 0x00, 0x07, 0x02, 0xF0, 0x80});
         s.Silence(300ms);
       },
       "iec61850: no COTP answer: tpkt: version 4", false},
      {"tpkt length",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x03});
         s.Silence(300ms);
       },
       "iec61850: the IED did not answer: tpkt: length 3", false},
      {"66001 octets",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Send(ied::Tsdu(PeerBytes(66001, 0x01)));
         s.Silence(300ms);
       },
       "iec61850: the IED did not answer: cotp: message longer than 66000 bytes", false},
      {"error tpdu",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x07, 0x02, 0x70, 0x00});
         s.Silence(300ms);
       },
       "iec61850: the IED did not answer: cotp: the peer rejected the TPDU", false},
      {"session abort",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Send(ied::Tsdu({0x19, 0x00}));
         s.Silence(300ms);
       },
       "iec61850: session: expected a data transfer SPDU", false},
      // One silence keeps the link (a late answer is passed over by its invoke id); an answer
      // that stops part way does not.
      {"silence",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Silence(1s);
       },
       "iec61850: the IED did not answer: ", true},
      {"half an answer",
       [](PeerSession& s) {
         if (!ied::Associate(s) || !ied::ReadRequest(s)) return;
         s.Send(PeerBytes{0x03, 0x00, 0x00, 0x20, 0x02});
         s.Silence(1s);
       },
       "iec61850: the IED did not answer: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.script);
    Client client(IedConfig(peer, 300ms));
    auto got = client.Request({}, kReadService);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    EXPECT_EQ(client.Connected(), c.staysOpen);
  }
}

// An answer split across TCP segments, one byte at a time, or cut into TPDUs of 5 bytes is
// joined whole.
TEST(MmsClient, AnswersInPieces) {
  for (int mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(mode);
    ScriptedPeer peer([mode](PeerSession& s) {
      if (!ied::Associate(s)) return;
      auto req = ied::ReadRequest(s);
      if (!req) return;
      const PeerBytes pdu = ied::ConfirmedResponse(ied::InvokeOf(*req), kReadAnswer);
      if (mode == 0) s.SendSplit(ied::Data(pdu), 3, 20ms);
      if (mode == 1) s.Trickle(ied::Data(pdu), 1ms);
      if (mode == 2) {
        const PeerBytes pdv = ied::Element(
            0x61,
            ied::Element(0x30, ied::Cat({ied::IntElement(0x02, 3), ied::Element(0xA0, pdu)})));
        s.Send(ied::Tsdu(ied::Cat({{0x01, 0x00, 0x01, 0x00}, pdv}), 5));
      }
      s.Silence(500ms);
    });
    Client client(IedConfig(peer));
    auto got = client.Request({}, kReadService);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::HexSpaced(got->contents), "A1 03 85 01 05");
  }
}

// A second caller waits for the first one's exchange and gets its own answer; one whose deadline
// passes while it waits gives up without touching the link.
TEST(MmsClient, RequestBehindASlowOne) {
  std::promise<void> slowArrived;
  ScriptedPeer peer([&slowArrived](PeerSession& s) {
    ied::Serve(s, [&s, &slowArrived](std::int64_t invoke, const PeerBytes& service) {
      if (service == PeerBytes(kReadService.begin(), kReadService.end())) {
        slowArrived.set_value();  // the slow caller holds the client while this IED is silent
        s.Silence(300ms);
      }
      return ied::ConfirmedResponse(invoke, ied::Element(0xA5, ied::IntElement(0x81, invoke)));
    });
  });
  Client client(IedConfig(peer));
  ASSERT_TRUE(client.Connect({}).has_value());
  std::thread slow([&] {
    auto got = client.Request({}, kReadService);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(base::HexSpaced(got->contents), "81 01 01");
  });
  EXPECT_EQ(slowArrived.get_future().wait_for(2s), std::future_status::ready);
  const Bytes other = {0xA5, 0x00};
  auto impatient = client.Request(base::Context().WithTimeout(100ms), other);
  ASSERT_FALSE(impatient.has_value());
  EXPECT_TRUE(base::IsTimeout(impatient.error())) << impatient.error().Message();
  auto behind = client.Request({}, other);
  slow.join();
  ASSERT_TRUE(behind.has_value()) << behind.error().Message();
  EXPECT_EQ(base::HexSpaced(behind->contents), "81 01 02");
  EXPECT_TRUE(client.Connected());
}

TEST(MmsClient, CloseConcludesOnlyWhenConnected) {
  std::atomic<bool> concluded{false};
  ScriptedPeer peer([&](PeerSession& s) {
    if (!ied::Associate(s)) return;
    auto pdu = ied::ReadRequest(s);
    concluded = pdu && *pdu == PeerBytes{0x8B, 0x00};
  });
  Client client(IedConfig(peer));
  client.Close();  // nothing to conclude: no connection is made
  EXPECT_EQ(peer.Accepted(), 0);
  ASSERT_TRUE(client.Connect({}).has_value());
  EXPECT_TRUE(client.Connected());
  client.Close();
  EXPECT_FALSE(client.Connected());
  for (int i = 0; i < 100 && !concluded; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(concluded.load());
}

TEST(MmsLayers, FixedBytes) {
  // A 2500-byte message goes out as 1021, 1021 and 458 bytes, the end mark on the last only.
  const auto packets = isotcp::SegmentPackets(Bytes(2500, 0x55));
  ASSERT_EQ(packets.size(), 3u);
  const std::size_t sizes[] = {1021, 1021, 458};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(packets[i].size(), sizes[i] + 7);
    EXPECT_EQ(packets[i][6], i == 2 ? 0x80 : 0x00);
    EXPECT_EQ((packets[i][2] << 8) | packets[i][3], static_cast<int>(sizes[i] + 7));
  }
  EXPECT_EQ(base::HexSpaced(isotcp::SegmentPackets({})[0]), "03 00 00 07 02 F0 80");
  // A session connect with 255 bytes of user data takes the long parameter length.
  const Bytes connect = SessionConnect(Bytes(255, 0xAB));
  const Bytes head(connect.begin(), connect.begin() + 4);
  EXPECT_EQ(base::HexSpaced(head), "0D FF 01 17");
  const Bytes param(connect.begin() + 24, connect.begin() + 28);
  EXPECT_EQ(base::HexSpaced(param), "C1 FF 00 FF");
  const Bytes shortConnect = SessionConnect(Bytes(3, 0xAB));
  EXPECT_EQ(base::HexSpaced(shortConnect),
            "0D 19 05 06 13 01 00 16 01 02 14 02 00 02 33 02 00 01 34 02 00 01 C1 03 AB AB AB");
  auto cr = isotcp::SelectorConnectRequest(Bytes{0x00, 0x01}, Bytes{0x00, 0x01, 0x02});
  ASSERT_TRUE(cr.has_value());
  EXPECT_EQ(base::HexSpaced(*cr),
            "03 00 00 17 12 E0 00 00 00 01 00 C0 01 0A C1 02 00 01 C2 03 00 01 02");
  EXPECT_FALSE(isotcp::SelectorConnectRequest(Bytes(200, 1), Bytes(100, 1)).has_value());
  EXPECT_EQ(base::HexSpaced(InitiateRequest()),
            "A8 26 80 03 00 FD E8 81 01 0A 82 01 0A 83 01 05 A4 16 80 01 01 81 03 05 F1 00 82 "
            "0C 05 EE 1C 00 00 04 08 00 00 79 EF 18");
  EXPECT_EQ(base::HexSpaced(ConfirmedRequest(300, kReadService)),
            "A0 09 02 02 01 2C A4 03 A1 01 00");
  // Layer refusals of the association's answer.
  struct Case {
    Bytes spdu;
    const char* error;
  };
  const Case cases[] = {
      {{0x0E}, "session: short SPDU"},
      {{0x0C, 0x00}, "session: unexpected SPDU 0x0C"},
      {{0x19, 0x00}, "session: the peer refused the connection"},
      {{0x0E, 0x02, 0x14, 0x02}, "session: parameter runs past the SPDU"},
      {{0x0E, 0x04, 0x14, 0x02, 0x00, 0x02}, "session: no user data in the SPDU"},
      {{0x0E, 0x03, 0xC1, 0xFF, 0x00}, "session: truncated long parameter"},
  };
  for (const Case& c : cases) {
    auto got = SessionUserData(c.spdu);
    ASSERT_FALSE(got.has_value()) << base::HexSpaced(c.spdu);
    EXPECT_EQ(got.error().Message(), c.error);
  }
  EXPECT_EQ(PresentationUserData(Bytes{0x62, 0x00}, 3).error().Message(),
            "presentation: expected fully-encoded data, got tag 0x62");
  EXPECT_EQ(PresentationUserData(Bytes{0x61, 0x00}, 3).error().Message(),
            "presentation: no data for context 3");
  EXPECT_EQ(AcseUserInfo(Bytes{0x61, 0x00}).error().Message(), "acse: no user information");
  EXPECT_EQ(AcseUserInfo(Bytes{0x62, 0x00}).error().Message(),
            "acse: expected AARQ or AARE, got tag 0x62");
}

TEST(MmsLayers, TsharkDecodesAssociationAndRead) {
  tarveloquin::testing::TempDir dir;
  const Bytes associate = SessionConnect(PresentationConnect(AcseAssociate(InitiateRequest())));
  // Read of LLN0$ST$Mod$stVal in domain IED1LD0, answered with an integer.
  const Bytes name = Enc(0xA1, Seq({EncStr(0x1A, "IED1LD0"), EncStr(0x1A, "LLN0$ST$Mod$stVal")}));
  const Bytes read = Enc(0xA4, Enc(0xA1, Enc(0xA0, Enc(0x30, Enc(0xA0, name)))));
  std::vector<tarveloquin::testing::TsharkFrame> frames = {
      {*isotcp::SelectorConnectRequest(Bytes{0x00, 0x01}, Bytes{0x00, 0x01}), true},
      {ied::ConnectConfirm(), false},
      {isotcp::SegmentPackets(associate)[0], true},
      {ied::Accept(ied::InitiateResponse()), false},
      {isotcp::SegmentPackets(SessionData(PresentationData(ConfirmedRequest(1, read))))[0], true},
      {ied::Data(ied::ConfirmedResponse(1, kReadAnswer)), false},
  };
  auto decoded = tarveloquin::testing::DecodeWithTshark(frames, 102, dir.Path());
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  ASSERT_TRUE(decoded.error.empty()) << decoded.error;
  if (decoded.text.find("MMS") == std::string::npos)
    GTEST_SKIP() << "this tshark has no MMS dissector";
  // The services-supported string of the initiate counts 5 unused bits with two of them set, as
  // the request is defined; tshark notes that and nothing else.
  std::istringstream lines(decoded.text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[Expert Info") == std::string::npos) continue;
    EXPECT_NE(line.find("Bits set in padded area: 0x18"), std::string::npos) << line;
  }
  EXPECT_EQ(decoded.text.find("Malformed"), std::string::npos) << decoded.text;
  for (const char* field : {"initiate-RequestPDU", "initiate-ResponsePDU", "confirmed-RequestPDU",
                            "LLN0$ST$Mod$stVal", "confirmed-ResponsePDU", "aarq", "aare"}) {
    EXPECT_NE(decoded.text.find(field), std::string::npos) << field << "\n" << decoded.text;
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec61850
