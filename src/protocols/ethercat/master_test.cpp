#include "protocols/ethercat/master.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/clock.hpp"
#include "support/ethercat_ring.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::SimRing;
using tarveloquin::testing::SimSlave;

std::vector<SimSlave> ThreeSlaves() {
  std::vector<SimSlave> slaves = {
      SimSlave::Make(0x0002, 0x11, 128, 128, true),  // CoE
      SimSlave::Make(0x0002, 0x22, 0, 128, true),    // no receive mailbox
      SimSlave::Make(0x0099, 0x33, 64, 64, false),   // mailbox without CoE
  };
  slaves[2].SetReg16(0x0012, 0x0042);
  return slaves;
}

// Runs `fn` on its own thread and moves the fake clock a millisecond at a time until it ends, so
// the EEPROM and state polls and the frame deadlines pass.
template <typename F>
auto Advancing(base::FakeClock& clock, F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  while (result.wait_for(0s) != std::future_status::ready) {
    clock.WaitForSleepers(2, 20ms);
    clock.Advance(1ms);
  }
  return result.get();
}

class EthercatMasterTest : public ::testing::Test {
 protected:
  explicit EthercatMasterTest(std::vector<SimSlave> slaves = ThreeSlaves())
      : name_(std::string("ecat-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        segment_(name_, clock_),
        ring_(segment_.Switch(), std::move(slaves)) {}

  void SetUp() override {
    auto m = MasterFor(name_, 100ms, clock_);
    ASSERT_TRUE(m) << m.error().Message();
    master_ = *m;
  }
  void TearDown() override {
    if (master_) master_->Release();
  }

  // How many datagrams of the command reached the register of the address.
  int Accesses(std::uint8_t cmd, std::uint16_t adp, std::uint16_t ado) const {
    int n = 0;
    for (const auto& a : ring_.Log()) n += a.cmd == cmd && a.adp == adp && a.ado == ado;
    return n;
  }

  base::FakeClock clock_;
  std::string name_;
  rawlink::TestSegment segment_;
  SimRing ring_;
  std::shared_ptr<Master> master_;
};

TEST_F(EthercatMasterTest, CountSendsTheBroadcastReadAndIndexesWrap) {
  auto sniffer = segment_.Switch().Attach();
  auto n = master_->Count();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  // The ring's answer may overtake the master's frame on the way to the sniffer.
  const rawlink::Mac own = segment_.Switch().Opened().at(0)->MAC();
  auto sent = sniffer->Receive(base::Context(), 0s);
  ASSERT_TRUE(sent);
  if (sent->src != own) sent = sniffer->Receive(base::Context(), 0s);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->src, own);
  EXPECT_EQ(sent->type, kEtherType);
  const Bytes golden = {0x0D, 0x10, 0x07, 0x01, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0};
  ASSERT_GE(sent->Payload().size(), golden.size());
  EXPECT_EQ(Bytes(sent->Payload().begin(), sent->Payload().begin() + 15), golden);
  EXPECT_EQ(sent->dst, (rawlink::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  for (int i = 2; i <= 257; ++i) ASSERT_TRUE(master_->Count()) << i;
  const auto log = ring_.Log();
  ASSERT_EQ(log.size(), 257u);
  EXPECT_EQ(log[254].idx, 255);
  EXPECT_EQ(log[255].idx, 0);
  EXPECT_EQ(log[256].idx, 1);
}

TEST_F(EthercatMasterTest, LateFrameWithThePreviousIndexIsIgnored) {
  ASSERT_TRUE(master_->Count());
  ring_.SendLateCopies(true);  // each answer is preceded by a copy with working counter 99
  auto n = master_->Count();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  auto station = master_->ReadPos(1, 0x0000, 2);
  ASSERT_TRUE(station) << station.error().Message();
  EXPECT_EQ((*station)[0], 0x11);
}

TEST_F(EthercatMasterTest, AFrameWithTheIndexButNotEveryDatagramIsNotTheAnswer) {
  ring_.SetSilent(true);
  auto peer = segment_.Switch().Attach();
  const Bytes all(6, 0xFF);
  // The master's next frame carries index 1: a frame with that index but only one of the two
  // datagrams is queued before the whole answer.
  const Datagram status{
      .cmd = kFPRD, .idx = 1, .adp = 0x1001, .ado = 0x0130, .data = {2, 0}, .wkc = 1};
  Datagram code = status;
  code.ado = 0x0134;
  code.data = {0x16, 0};
  ASSERT_TRUE(peer->Send(all, {}, kEtherType, Encode(std::vector<Datagram>{status})));
  ASSERT_TRUE(peer->Send(all, {}, kEtherType, Encode(std::vector<Datagram>{status, code})));
  std::vector<Datagram> request = {status, code};
  for (Datagram& d : request) d.data.assign(2, 0);
  auto answer = master_->Exchange(request);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->size(), 2u);
  EXPECT_EQ((*answer)[1].data, (Bytes{0x16, 0}));
}

TEST_F(EthercatMasterTest, RegisterAccessErrorsAndTimeOut) {
  auto none = master_->Read(0x0999, 0x0130, 2);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "ethercat: no slave answered FPRD at 0x0130 (working counter 0)");
  auto pos = master_->WritePos(3, 0x0010, Bytes{1, 0});
  ASSERT_FALSE(pos);
  EXPECT_EQ(pos.error().Message(),
            "ethercat: no slave answered APWR at 0x0010 (working counter 0)");

  auto big = master_->Read(0x1001, 0x0000, 1487);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "ethercat: 1499 bytes of datagrams do not fit in one frame (at most 1498)");
  EXPECT_FALSE(master_->Failed());
  // A read length from outside is refused before a buffer of that size is made.
  const std::size_t wild[] = {1u << 30, std::size_t{1} << 40, SIZE_MAX - 5, SIZE_MAX};
  for (const std::size_t length : wild) {
    auto byStation = master_->Read(0x1001, 0x0000, length);
    ASSERT_FALSE(byStation) << length;
    EXPECT_TRUE(byStation.error().Message().ends_with("do not fit in one frame (at most 1498)"))
        << byStation.error().Message();
    auto byPosition = master_->ReadPos(0, 0x0000, length);
    ASSERT_FALSE(byPosition) << length;
    EXPECT_EQ(byPosition.error().Message(), byStation.error().Message());
  }
  ASSERT_TRUE(
      master_->Read(0x0999, 0x0000, 1486)
          .error()
          .Message()
          .starts_with("ethercat: no slave answered"));  // the largest datagram still goes out

  ASSERT_TRUE(master_->WritePos(2, 0x0010, Bytes{0x34, 0x12}));
  auto read = master_->Read(0x1234, 0x0012, 2);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Bytes{0x42, 0x00}));

  ring_.SetSilent(true);
  auto lost = Advancing(clock_, [&] { return master_->Count(); });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(),
            "ethercat: the frame did not come back around the ring (no slaves, or the ring is "
            "open)");
  EXPECT_FALSE(master_->Failed());  // no link failure: the master stays
}

TEST_F(EthercatMasterTest, ScanAddressesEachSlaveByPositionFirst) {
  auto slaves = master_->Scan();
  ASSERT_TRUE(slaves) << slaves.error().Message();
  ASSERT_EQ(slaves->size(), 3u);
  const auto log = ring_.Log();
  for (int p = 0; p < 3; ++p) {
    const auto station = static_cast<std::uint16_t>(0x1001 + p);
    EXPECT_EQ((*slaves)[p].stationAddress, station);
    EXPECT_EQ((*slaves)[p].position, p);
    EXPECT_EQ((*slaves)[p].state, "init");
    std::size_t addressed = log.size();
    std::size_t firstStation = log.size();
    for (std::size_t i = 0; i < log.size(); ++i) {
      if (log[i].cmd == kAPWR && log[i].ado == 0x0010 &&
          log[i].adp == static_cast<std::uint16_t>(-p) && addressed == log.size()) {
        addressed = i;
        EXPECT_EQ(log[i].data, (Bytes{static_cast<std::uint8_t>(station), 0x10}));
      }
      if ((log[i].cmd == kFPRD || log[i].cmd == kFPWR) && log[i].adp == station &&
          firstStation == log.size()) {
        firstStation = i;
      }
    }
    EXPECT_LT(addressed, firstStation) << p;
  }
  const Slave& first = (*slaves)[0];
  EXPECT_EQ(first.vendorId, 2u);
  EXPECT_EQ(first.productCode, 0x11u);
  EXPECT_EQ(first.serial, 0x1011u);
  EXPECT_TRUE(first.mailbox);
  EXPECT_TRUE(first.coe);
  EXPECT_EQ(first.mbxRxOff, 0x1000);
  EXPECT_EQ(first.mbxTxSize, 128);
  // A mailbox size of 0: no mailbox and no CoE, whatever the protocol word says.
  EXPECT_FALSE((*slaves)[1].mailbox);
  EXPECT_FALSE((*slaves)[1].coe);
  EXPECT_TRUE((*slaves)[2].mailbox);
  EXPECT_FALSE((*slaves)[2].coe);
  EXPECT_EQ(SlaveJson((*slaves)[2]),
            R"({"position":2,"stationAddress":4099,"alias":66,"vendorId":153,"productCode":51,)"
            R"("revision":7,"serial":4147,"escType":17,"escRevision":2,"escBuild":772,"fmmus":8,)"
            R"("syncManagers":4,"state":"init","mailbox":true,"coe":false})");
  EXPECT_EQ(SlaveJson(first).find("alias"), std::string::npos);
}

TEST_F(EthercatMasterTest, EepromFailuresEndTheScanAndKeepTheLastList) {
  ASSERT_TRUE(master_->Scan());
  auto slaves = ThreeSlaves();
  slaves[1].eepromBusy = true;
  ring_.SetSlaves(slaves);
  const auto before = ring_.Log().size();
  auto busy = Advancing(clock_, [&] { return master_->Scan(); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "slave 1: ethercat: the EEPROM stayed busy");
  int polls = 0;
  const auto log = ring_.Log();
  for (std::size_t i = before; i < log.size(); ++i) {
    polls += log[i].cmd == kFPRD && log[i].adp == 0x1002 && log[i].ado == 0x0502;
  }
  EXPECT_GE(polls, 50);  // about one poll per millisecond of the 100 ms time-out
  EXPECT_LE(polls, 102);
  auto kept = master_->SlaveAt(2);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->productCode, 0x33u);

  slaves[1].eepromBusy = false;
  slaves[1].eepromAckError = true;
  ring_.SetSlaves(slaves);
  auto ack = master_->Scan();
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().Message(), "slave 1: ethercat: EEPROM read error (acknowledge error)");
}

TEST_F(EthercatMasterTest, RequestStateSetsUpTheMailboxAndReportsRefusals) {
  // PRE-OPERATIONAL sets up both mailbox sync managers first, in order, then the AL control.
  ASSERT_TRUE(master_->RequestState(0, 2));
  std::vector<std::uint16_t> writes;
  for (const auto& a : ring_.Log()) {
    if (a.cmd == kFPWR && a.adp == 0x1001 && a.ado >= 0x0120 && a.ado != 0x0502 &&
        a.ado != 0x0504) {
      writes.push_back(a.ado);
      if (a.ado == 0x0800) {
        EXPECT_EQ(a.data, (Bytes{0x00, 0x10, 0x80, 0x00, 0x26, 0, 1, 0}));
      } else if (a.ado == 0x0808) {
        EXPECT_EQ(a.data, (Bytes{0x80, 0x10, 0x80, 0x00, 0x22, 0, 1, 0}));
      } else if (a.ado == 0x0120) {
        EXPECT_EQ(a.data, (Bytes{0x12, 0x00}));
      }
    }
  }
  EXPECT_EQ(writes, (std::vector<std::uint16_t>{0x0800, 0x0808, 0x0120}));
  auto slave = master_->SlaveAt(0);
  ASSERT_TRUE(slave);
  EXPECT_EQ(slave->state, "preop");
  auto state = master_->State(0);
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->name, "preop");
  EXPECT_EQ(state->code, 0);

  // A slave without a mailbox gets no sync manager.
  ASSERT_TRUE(master_->RequestState(1, 2));
  EXPECT_EQ(Accesses(kFPWR, 0x1002, 0x0800) + Accesses(kFPWR, 0x1002, 0x0808), 0);

  struct Case {
    std::uint16_t code;
    const char* error;
  };
  const Case refusals[] = {
      {0x0016,
       "ethercat: slave 2 refused preop and stays in init: invalid mailbox configuration "
       "(pre-op)"},
      {0x00F1, "ethercat: slave 2 refused preop and stays in init: AL status code 0x00F1"},
  };
  for (const Case& c : refusals) {
    auto slaves = ring_.Slaves();
    slaves[2].refuseCode = c.code;
    slaves[2].SetReg16(0x0130, 1);
    ring_.SetSlaves(slaves);
    const auto polls = Accesses(kFPRD, 0x1003, 0x0130);
    auto refused = master_->RequestState(2, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.error);
    EXPECT_EQ(Accesses(kFPRD, 0x1003, 0x0130), polls + 1);  // refused on the first poll
    auto after = master_->State(2);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->name, "init");
    EXPECT_EQ(after->code, c.code);
  }

  auto slaves = ring_.Slaves();
  slaves[2].refuseCode = 0;
  slaves[2].stuck = true;
  slaves[2].SetReg16(0x0130, 1);
  ring_.SetSlaves(slaves);
  auto stuck = Advancing(clock_, [&] { return master_->RequestState(2, 4); });
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().Message(), "ethercat: slave 2 did not reach safeop (it is in init)");

  auto outside = master_->RequestState(3, 2);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "ethercat: no slave at position 3 (3 on the ring)");
}

TEST(EthercatStates, NamesAndStatusTexts) {
  const std::pair<std::uint16_t, const char*> names[] = {
      {1, "init"},      {2, "preop"},    {3, "boot"},     {4, "safeop"},     {8, "op"},
      {0x14, "safeop"}, {0, "state0x0"}, {5, "state0x5"}, {0xA, "state0xA"}, {0xF8, "op"},
  };
  for (const auto& [v, name] : names) EXPECT_EQ(StateName(v), name) << v;
  EXPECT_EQ(AlStatusText(0x0001), "unspecified error");
  EXPECT_EQ(AlStatusText(0x0029), "freerun needs 3-buffer mode");
  EXPECT_EQ(AlStatusText(0x00F0), "application controller available");
  EXPECT_EQ(AlStatusText(0x0003), "AL status code 0x0003");
}

class EthercatEmptyRingTest : public EthercatMasterTest {
 protected:
  EthercatEmptyRingTest() : EthercatMasterTest({}) {}
};

TEST_F(EthercatEmptyRingTest, AnEmptyRingIsScannedAgain) {
  auto none = master_->Scan();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto missing = master_->SlaveAt(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "ethercat: no slave at position 0 (0 on the ring)");
  EXPECT_EQ(Accesses(kBRD, 0, 0), 2);  // the look-up scanned again

  ring_.SetSlaves(ThreeSlaves());
  auto found = master_->SlaveAt(1);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->stationAddress, 0x1002);
  ASSERT_TRUE(master_->SlaveAt(2));
  EXPECT_EQ(Accesses(kBRD, 0, 0), 3);  // the list is kept once it holds slaves
}

TEST_F(EthercatMasterTest, AFailedMasterIsReplacedAndRefusesItsOldHolders) {
  ASSERT_TRUE(master_->Count());
  ASSERT_TRUE(master_->Count());
  auto opened = segment_.Switch().Opened();
  ASSERT_EQ(opened.size(), 1u);
  ASSERT_TRUE(opened[0]->Close());  // the link breaks under the master
  auto broken = master_->Count();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "ethercat: sending: rawlink: link closed");
  ASSERT_TRUE(master_->Failed());

  auto again = MasterFor(name_, 50ms, clock_);
  ASSERT_TRUE(again) << again.error().Message();
  std::shared_ptr<Master> fresh = *again;
  EXPECT_NE(fresh, master_);
  EXPECT_EQ(fresh->Timeout(), 50ms);
  ASSERT_TRUE(fresh->Count());
  EXPECT_EQ(ring_.Log().back().idx, 1);  // a new master starts its index anew

  auto old = master_->Count();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Message(), "ethercat: master closed");
  auto oldScan = master_->Scan();
  ASSERT_FALSE(oldScan);
  EXPECT_EQ(oldScan.error().Message(), "ethercat: master closed");
  master_->Release();  // the old holder lets go: the new master stays
  master_ = nullptr;
  EXPECT_TRUE(fresh->Count());
  fresh->Release();
}

TEST_F(EthercatMasterTest, ALinkBrokenUnderAWaitFailsTheMaster) {
  ring_.SetSilent(true);
  auto count = std::async(std::launch::async, [&] { return master_->Count(); });
  ASSERT_TRUE(clock_.WaitForSleepers(2));  // the ring and the master both wait for a frame
  ASSERT_TRUE(segment_.Switch().Opened().at(0)->Close());
  auto broken = count.get();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "ethercat: rawlink: link closed");
  ASSERT_TRUE(master_->Failed());
  EXPECT_EQ(master_->Failed()->Message(), "rawlink: link closed");
}

TEST_F(EthercatMasterTest, MastersAreSharedAndTheLastReleaseClosesThem) {
  const auto link = segment_.Switch().Opened().at(0);
  auto second = MasterFor(name_, 1s, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, master_);
  EXPECT_EQ((*second)->Timeout(), 100ms);  // the first caller's time-out stays
  master_->Release();
  auto first = std::exchange(master_, nullptr);
  EXPECT_TRUE((*second)->Count());  // still open for the second user
  (*second)->Release();
  auto closed = first->Count();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "ethercat: master closed");
  EXPECT_FALSE(link->Send(Bytes(6, 0xFF), {}, kEtherType, Bytes(2)));  // the link is closed

  auto next = MasterFor(name_, 0s, clock_);  // a new master on a new link
  ASSERT_TRUE(next);
  EXPECT_NE(*next, first);
  EXPECT_EQ((*next)->Timeout(), 2s);
  EXPECT_TRUE((*next)->Count());
  (*next)->Release();

  auto missing = MasterFor("ecat-no-such-interface", 0s, clock_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("ethercat: rawlink: opening ecat-no-such-interface", 0),
            0u)
      << missing.error().Message();
}

TEST_F(EthercatMasterTest, CloseEndsTheMasterForEveryHolderButNotItsSuccessor) {
  master_->Close();
  auto closed = master_->Count();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "ethercat: master closed");
  auto next = MasterFor(name_, 0s, clock_);
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_NE(*next, master_);
  master_->Release();  // the closed master's holder lets go: the successor stays registered
  master_ = nullptr;
  auto same = MasterFor(name_, 0s, clock_);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *next);
  EXPECT_TRUE((*next)->Count());
  (*same)->Release();
  (*next)->Release();
}

TEST(EthercatRegistry, AnEmptyNameServesEth0) {
  base::FakeClock clock;
  rawlink::TestSegment segment("eth0", clock);
  SimRing ring(segment.Switch(), ThreeSlaves());
  auto m = MasterFor("", 0s, clock);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ((*m)->Interface(), "eth0");
  auto n = (*m)->Count();
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  (*m)->Release();
}

// Scans, EEPROM reads and state requests from several tasks on one master never mix their steps:
// every task reads the identities it expects (run under ThreadSanitizer too).
TEST(EthercatConcurrency, ScansAndStateRequestsFromSeveralTasks) {
  rawlink::TestSegment segment("ecat-concurrent");
  SimRing ring(segment.Switch(), ThreeSlaves());
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&failures, t] {
      auto m = MasterFor("ecat-concurrent", 2s);
      if (!m) {
        ++failures;
        return;
      }
      const int position = t % 3;
      for (int i = 0; i < 15; ++i) {
        auto ok = [&](bool good, const std::string& what) {
          if (!good) {
            ++failures;
            ADD_FAILURE() << what;
          }
        };
        if (i % 5 == 0) {
          auto s = (*m)->Scan();
          ok(s && s->size() == 3 && (*s)[2].productCode == 0x33 && (*s)[1].productCode == 0x22,
             s ? "wrong scan" : s.error().Message());
        }
        auto st = (*m)->RequestState(position, (i % 2 == 0) ? 2 : 1);
        ok(bool(st), st ? "" : st.error().Message());
        auto reading = (*m)->State(position);
        ok(bool(reading), reading ? "" : reading.error().Message());
        auto word = (*m)->SiiRead(static_cast<std::uint16_t>(0x1001 + position), 0x000A);
        ok(word && *word == static_cast<std::uint32_t>(0x11 * (position + 1)),
           word ? "wrong product code" : word.error().Message());
      }
      (*m)->Release();
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
