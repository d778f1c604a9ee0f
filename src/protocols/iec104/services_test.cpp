#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "base/text.hpp"
#include "protocols/iec104/client.hpp"
#include "protocols/iec104/test_station.hpp"
#include "support/scripted_peer.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

using tarveloquin::testing::ScriptedPeer;
using testing::AddressOf;
using testing::Mirror;
using testing::Object;
using testing::ReactiveStation;
using testing::StationASDU;

constexpr std::uint16_t kServicesCA = 1;

Bytes SinglePoint(std::uint32_t ioa, bool on, std::uint8_t cause) {
  return StationASDU(TypeID::kMSpNa1, 1, cause, false, kServicesCA,
                     Object(ioa, {static_cast<std::uint8_t>(on ? 1 : 0)}));
}

class Iec104Services : public ::testing::Test {
 protected:
  Config ConfigFor(const ScriptedPeer& peer, base::Duration timeout = base::seconds(5)) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = peer.Port();
    cfg.timeout = timeout;
    return cfg;
  }
  // The elements (bytes after the object address) of the client's ASDUs of one type.
  std::vector<std::string> ElementsOf(TypeID type) {
    std::vector<std::string> out;
    for (const Bytes& a : station_.Sent()) {
      if (a[0] == static_cast<std::uint8_t>(type)) {
        out.push_back(base::HexSpaced(ByteView(a).subspan(9)));
      }
    }
    return out;
  }

  ReactiveStation station_;
};

TEST_F(Iec104Services, GeneralInterrogationCollectsPointsAndNotesTheTime) {
  station_.Respond([](const Bytes& a) -> std::vector<Bytes> {
    if (a[0] != static_cast<std::uint8_t>(TypeID::kCIcNa1)) return {};
    const std::uint8_t group = a[9];
    return {Mirror(a, kCauseActivationConfirmation),
            SinglePoint(100, true, group),
            StationASDU(TypeID::kMMeNc1, 2, group, false, kServicesCA,
                        [] {
                          Bytes b = Object(200, {0x00, 0x00, 0xAC, 0x41, 0x00});  // 21.5
                          Bytes c = Object(201, {0x00, 0x00, 0x80, 0x3F, 0x40});  // 1.0, NT
                          b.insert(b.end(), c.begin(), c.end());
                          return b;
                        }()),
            SinglePoint(300, false, 3),  // spontaneous: cached, not part of the result
            SinglePoint(101, false, group),
            Mirror(a, kCauseActivationTermination)};
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));
  EXPECT_FALSE(c.Interrogated().has_value());

  auto group1 = c.Interrogate(21);
  ASSERT_TRUE(group1.has_value()) << group1.error().Message();
  EXPECT_EQ(group1->size(), 4u);
  EXPECT_FALSE(c.Interrogated().has_value()) << "a group interrogation is not the station's";

  auto points = c.Interrogate();
  ASSERT_TRUE(points.has_value()) << points.error().Message();
  ASSERT_EQ(points->size(), 4u);
  EXPECT_EQ((*points)[1].ioa, 200u);
  EXPECT_EQ(std::get<double>((*points)[1].value), 21.5);
  EXPECT_TRUE((*points)[2].quality.notTopical);
  EXPECT_EQ((*points)[3].ioa, 101u);
  EXPECT_EQ(ElementsOf(TypeID::kCIcNa1), (std::vector<std::string>{"15", "14"}));
  ASSERT_TRUE(c.Interrogated().has_value());
  EXPECT_LT(*c.Interrogated(), base::seconds(5));
  EXPECT_TRUE(c.Latest(300).has_value());
  EXPECT_EQ(c.Snapshot().size(), 5u);
}

TEST_F(Iec104Services, NegativeConfirmations) {
  station_.Respond([](const Bytes& a) -> std::vector<Bytes> {
    switch (static_cast<TypeID>(a[0])) {
      case TypeID::kCIcNa1:
        return {Mirror(a, kCauseActivationConfirmation, true)};
      case TypeID::kCRdNa1:
        if (AddressOf(a) == 4711) return {Mirror(a, 47, true)};
        return {StationASDU(TypeID::kCRdNa1, 0, 47, true, kServicesCA, {})};
      case TypeID::kCCiNa1:
        return {Mirror(a, 44, true)};
      case TypeID::kCCsNa1:
        return {Mirror(a, 45, true)};
      case TypeID::kCTsNa1:
        return {Mirror(a, 46, true)};
      default:
        return {};
    }
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));
  struct Case {
    std::string name;
    std::function<std::optional<base::Error>()> call;
    std::string want;
  };
  const auto errorOf = [](auto result) -> std::optional<base::Error> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"interrogation", [&] { return errorOf(c.Interrogate()); },
       "iec104: the station refused the C_IC_NA_1 (negative activationConfirmation)"},
      {"read 4711", [&] { return errorOf(c.Read(4711)); },
       "iec104: the station has no information object 4711"},
      {"read, refusal without an object", [&] { return errorOf(c.Read(4712)); },
       "iec104: the station has no such information object"},
      {"counters", [&] { return errorOf(c.InterrogateCounters()); },
       "iec104: the station does not know type C_CI_NA_1"},
      {"clock", [&] { return errorOf(c.ClockSync(base::Time::FromUnix(1'700'000'000, 0))); },
       "iec104: the station refused the cause of transmission"},
      {"test", [&] { return errorOf(c.Test()); },
       "iec104: the station does not answer to common address 1"},
  };
  for (const Case& tc : cases) {
    auto err = tc.call();
    ASSERT_TRUE(err.has_value()) << tc.name;
    EXPECT_EQ(err->Message(), tc.want) << tc.name;
  }
  EXPECT_FALSE(c.Interrogated().has_value());
  EXPECT_TRUE(c.Connected()) << "a refusal leaves the link open";
  // The read went out as C_RD_NA_1 with cause request and no element.
  const auto sent = station_.Sent();
  EXPECT_EQ(base::HexSpaced(sent[1]), "66 01 05 00 01 00 67 12 00");
}

TEST_F(Iec104Services, ReadAnsweredByASpontaneousReportOrTheReply) {
  station_.Respond([](const Bytes& a) -> std::vector<Bytes> {
    if (a[0] != static_cast<std::uint8_t>(TypeID::kCRdNa1)) return {};
    if (AddressOf(a) == 300) {
      // A spontaneous report of another point, then of the read one, before the reply.
      return {SinglePoint(301, true, kCauseSpontaneous), SinglePoint(300, true, kCauseSpontaneous),
              SinglePoint(300, false, kCauseRequest)};
    }
    return {SinglePoint(AddressOf(a), true, kCauseRequest)};
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));
  auto p = c.Read(300);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->ioa, 300u);
  EXPECT_EQ(p->cause, "spontaneous");
  EXPECT_TRUE(std::get<bool>(p->value));
  auto q = c.Read(17);
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->cause, "request");
}

// Commands: the element bytes sent, with and without select, and a refused select that sends
// nothing more.
TEST_F(Iec104Services, CommandsWithSelectBeforeExecute) {
  std::atomic<bool> refuseSelect{false};
  station_.Respond([&](const Bytes& a) -> std::vector<Bytes> {
    const bool select = (a.back() & 0x80) != 0;
    if (select && refuseSelect) return {Mirror(a, kCauseActivationConfirmation, true)};
    return {Mirror(a, kCauseActivationConfirmation), Mirror(a, kCauseActivationTermination)};
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));

  auto p = c.SingleCommand(500, true, true, 0);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->ioa, 500u);
  EXPECT_EQ(ElementsOf(TypeID::kCScNa1), (std::vector<std::string>{"81", "01"}));

  ASSERT_TRUE(c.DoubleCommand(600, true, false, 0).has_value());
  ASSERT_TRUE(c.DoubleCommand(600, false, false, 0).has_value());
  ASSERT_TRUE(c.DoubleCommand(600, true, true, 0).has_value());
  EXPECT_EQ(ElementsOf(TypeID::kCDcNa1), (std::vector<std::string>{"02", "01", "82", "02"}));

  ASSERT_TRUE(c.SetScaled(700, 1235, false, 0).has_value());
  ASSERT_TRUE(c.SetNormalized(701, 0.25, false, 0).has_value());
  ASSERT_TRUE(c.SetFloat(702, 21.5f, true, 0).has_value());
  ASSERT_TRUE(c.StepCommand(703, true, false, 0).has_value());
  ASSERT_TRUE(c.SetBitstring(704, 0x12345678).has_value());
  EXPECT_EQ(ElementsOf(TypeID::kCSeNb1), (std::vector<std::string>{"D3 04 00"}));
  EXPECT_EQ(ElementsOf(TypeID::kCSeNa1), (std::vector<std::string>{"00 20 00"}));
  EXPECT_EQ(ElementsOf(TypeID::kCSeNc1),
            (std::vector<std::string>{"00 00 AC 41 80", "00 00 AC 41 00"}));
  EXPECT_EQ(ElementsOf(TypeID::kCRcNa1), (std::vector<std::string>{"02"}));
  EXPECT_EQ(ElementsOf(TypeID::kCBoNa1), (std::vector<std::string>{"78 56 34 12"}));

  ASSERT_TRUE(c.Test().has_value());
  const Bytes test = station_.Sent().back();
  EXPECT_EQ(base::HexSpaced(test), "68 01 06 00 01 00 00 00 00 AA 55");

  // Values that do not fit are refused before anything is sent.
  const std::size_t before = station_.Sent().size();
  EXPECT_EQ(c.SetScaled(700, 40000, false, 0).error().Message(),
            "iec104: scaled set point 40000 is outside -32768 to 32767");
  EXPECT_FALSE(c.SetNormalized(701, 1.5, false, 0).has_value());
  EXPECT_FALSE(c.SetFloat(702, std::numeric_limits<float>::quiet_NaN(), false, 0).has_value());
  EXPECT_EQ(station_.Sent().size(), before);

  refuseSelect = true;
  auto refused = c.SingleCommand(501, true, true, 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "select: iec104: the station refused the C_SC_NA_1 (negative activationConfirmation)");
  // A test request behind it: the station gets the refused select, then the test, and no
  // execute between them.
  ASSERT_TRUE(c.Test().has_value());
  const std::vector<Bytes> sent = station_.Sent();
  ASSERT_EQ(sent.size(), before + 2);
  EXPECT_EQ(sent[before + 1][0], static_cast<std::uint8_t>(TypeID::kCTsNa1));
}

// A late confirmation of an earlier command, positive or negative, never completes a later one.
TEST_F(Iec104Services, LateConfirmationOfAnotherObjectIsNotTheAnswer) {
  station_.Respond([](const Bytes& a) -> std::vector<Bytes> {
    if (AddressOf(a) != 501) return {};  // 500 goes unanswered for now
    Bytes late = a;
    late[6] = 500 & 0xFF;
    late[7] = 500 >> 8;
    return {Mirror(late, kCauseActivationConfirmation),
            Mirror(late, kCauseActivationConfirmation, true),
            Mirror(a, kCauseActivationConfirmation)};
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer, base::milliseconds(300)));
  auto first = c.SingleCommand(500, true, false, 0);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "iec104: the station did not answer in time");
  EXPECT_TRUE(c.Connected()) << "a silent station leaves the link open";
  auto second = c.SingleCommand(501, false, false, 0);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->ioa, 501u);
}

// A station that keeps sending data but never confirms: the request ends at four time-outs.
TEST_F(Iec104Services, EndlessUnmatchedDataEndsTheTransaction) {
  ScriptedPeer peer(station_.Script());
  const base::Duration timeout = base::milliseconds(300);
  Client c(ConfigFor(peer, timeout));
  ASSERT_TRUE(c.Connect().has_value());
  std::atomic<bool> done{false};
  auto feeder = std::async(std::launch::async, [&] {
    for (int i = 0; !done; ++i) {
      station_.Push(SinglePoint(900, i % 2 == 0, kCauseSpontaneous));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Read(4711);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  feeder.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "iec104: the station did not finish in time");
  EXPECT_GE(took, 4 * timeout);
  EXPECT_TRUE(c.Connected());
}

// The caller's deadline, when earlier than the station's time-out, ends the request; the link
// stays open.
TEST_F(Iec104Services, CallersDeadlineEndsTheTransaction) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer, base::seconds(30)));
  ASSERT_TRUE(c.Connect().has_value());
  const auto start = std::chrono::steady_clock::now();
  auto r = c.Read(5, base::Context().WithTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(c.Connected());
}

TEST_F(Iec104Services, ClosedLinkEndsTheTransactionWithItsReason) {
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));
  ASSERT_TRUE(c.Connect().has_value());
  auto reading = std::async(std::launch::async, [&] { return c.Read(5); });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return !station_.Sent().empty(); }));
  c.Close();
  auto r = reading.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "iec104: closed");
}

// A request after the link closed dials again, unless redial is off: then it fails with the
// reason of the close and dials nothing (the poller redials, and so learns of every loss).
TEST_F(Iec104Services, RedialOffLeavesALostLinkToTheCaller) {
  station_.Respond([](const Bytes& a) -> std::vector<Bytes> {
    return {SinglePoint(AddressOf(a), true, kCauseRequest)};
  });
  ScriptedPeer peer(station_.Script());
  for (bool redial : {false, true}) {
    SCOPED_TRACE(redial);
    Config cfg = ConfigFor(peer);
    cfg.redial = redial;
    Client c(cfg);
    ASSERT_TRUE(c.Connect().has_value());
    const int dialled = peer.Accepted();
    c.Close();
    auto r = c.Read(5);
    if (redial) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(peer.Accepted(), dialled + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "iec104: closed");
      EXPECT_EQ(peer.Accepted(), dialled);
      EXPECT_FALSE(c.Connected());
    }
  }
}

// One transaction at a time: a read waits until the running interrogation has ended.
TEST_F(Iec104Services, SecondCallerWaitsForTheRunningTransaction) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  station_.Respond([&](const Bytes& a) -> std::vector<Bytes> {
    if (a[0] == static_cast<std::uint8_t>(TypeID::kCIcNa1)) {
      released.wait();
      return {Mirror(a, kCauseActivationConfirmation), Mirror(a, kCauseActivationTermination)};
    }
    return {SinglePoint(AddressOf(a), true, kCauseRequest)};
  });
  ScriptedPeer peer(station_.Script());
  Client c(ConfigFor(peer));
  ASSERT_TRUE(c.Connect().has_value());
  auto gi = std::async(std::launch::async, [&] { return c.Interrogate(); });
  ASSERT_TRUE(tarveloquin::testing::WaitUntil([&] { return !station_.Sent().empty(); }));
  auto rd = std::async(std::launch::async, [&] { return c.Read(42); });
  EXPECT_EQ(rd.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(gi.get().has_value());
  ASSERT_TRUE(rd.get().has_value());
  EXPECT_EQ(station_.Sent().size(), 2u);
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104
