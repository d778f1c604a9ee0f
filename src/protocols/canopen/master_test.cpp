#include "protocols/canopen/master.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "protocols/canopen/membus.hpp"
#include "support/canopen_node.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::protocols::canopen {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::CanopenNode;
using tarveloquin::testing::WaitUntil;

Bytes Counting(std::size_t n) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return out;
}

base::Status StatusOf(const base::Result<Bytes>& got) {
  if (!got) return base::Fail(got.error());
  return {};
}

// A master on an in-memory bus with node 5, on a fake clock: time-outs pass only when the test
// moves the clock.
class CanopenMasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = MasterFor(bus_.Name(), 2s, clock_);
    ASSERT_TRUE(m) << m.error().Message();
    master_ = *m;
  }
  void TearDown() override {
    if (master_) master_->Release();
  }

  // Runs `op` on a thread of its own and moves the clock by the SDO time-out once it waits: the
  // node's task, the receive task and the transfer sleep on the clock.
  template <typename Op>
  auto TimedOut(Op op) {
    decltype(op()) got;
    std::thread worker([&] { got = op(); });
    EXPECT_TRUE(clock_.WaitForSleepers(3));
    clock_.Advance(2s);
    worker.join();
    return got;
  }

  base::FakeClock clock_;
  TestBus bus_{"can-master-test", clock_};
  CanopenNode node_{bus_.Wire(), 5};
  std::shared_ptr<Master> master_;
};

TEST_F(CanopenMasterTest, ObjectsRoundTripExpeditedAndSegmented) {
  for (std::size_t n : {1, 2, 4, 5, 7, 8, 14, 20, 0, 300}) {
    SCOPED_TRACE(n);
    const Bytes value = Counting(n);
    node_.Set(0x2000, 1, Bytes{0xFF});
    ASSERT_TRUE(master_->Download(5, 0x2000, 1, value));
    EXPECT_EQ(node_.Get(0x2000, 1), value);
    auto got = master_->Upload(5, 0x2000, 1);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, value);
  }
}

TEST_F(CanopenMasterTest, SegmentedDownloadsOnTheWire) {
  struct Case {
    std::size_t n;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {5, {"21 00 20 00 05 00 00 00", "05 01 08 0f 16 1d 00 00"}},
      {14, {"21 00 20 00 0e 00 00 00", "00 01 08 0f 16 1d 24 2b", "11 32 39 40 47 4e 55 5c"}},
      {0, {"21 00 20 00 00 00 00 00", "0f 00 00 00 00 00 00 00"}},
  };
  node_.Set(0x2000, 0, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    const std::size_t before = node_.Requests().size();
    ASSERT_TRUE(master_->Download(5, 0x2000, 0, Counting(c.n)));
    const auto requests = node_.Requests();
    ASSERT_EQ(requests.size(), before + c.requests.size());
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(requests[before + i], BytesFromHex(c.requests[i])) << i;
    }
  }
}

TEST_F(CanopenMasterTest, UploadSizes) {
  const Bytes twenty = Counting(20);
  node_.Set(0x2001, 0, twenty);
  node_.AnnounceSize(0x2001, 0, 10);
  EXPECT_EQ(master_->Upload(5, 0x2001, 0).value(), Bytes(twenty.begin(), twenty.begin() + 10));
  node_.AnnounceSize(0x2001, 0, 30);  // more announced than sent: what arrived, no error
  EXPECT_EQ(master_->Upload(5, 0x2001, 0).value(), twenty);
  node_.AnnounceSize(0x2001, 0, std::nullopt);
  EXPECT_EQ(master_->Upload(5, 0x2001, 0).value(), twenty);

  node_.Set(0x2002, 0, {0x34, 0x12});
  EXPECT_EQ(master_->Upload(5, 0x2002, 0).value(), Bytes({0x34, 0x12}));
  node_.ExpeditedWithoutSize(true);
  EXPECT_EQ(master_->Upload(5, 0x2002, 0).value(), Bytes({0x34, 0x12, 0, 0}));
}

TEST_F(CanopenMasterTest, ToggleErrorsLeaveNoStateBehind) {
  node_.Set(0x2003, 0, Counting(20));
  node_.BreakToggleAt(2);
  auto up = master_->Upload(5, 0x2003, 0);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Message(), "canopen: segmented upload out of step (toggle bit)");
  auto down = master_->Download(5, 0x2003, 0, Counting(14));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Message(), "canopen: segmented download out of step (toggle bit)");
  node_.BreakToggleAt(0);
  node_.Set(0x2003, 0, Counting(20));
  EXPECT_EQ(master_->Upload(5, 0x2003, 0).value(), Counting(20));
}

TEST_F(CanopenMasterTest, Aborts) {
  node_.Set(0x1008, 0, Bytes{'n', 'o', 'd', 'e'}, CanopenNode::Access::kReadOnly);
  node_.Set(0x1010, 1, Bytes{0, 0, 0, 0}, CanopenNode::Access::kWriteOnly);
  node_.Set(0x2004, 2, Bytes{0});
  node_.AbortWith(0x2004, 2, 0x12345678);
  const Bytes one = {1};
  struct Case {
    std::string name;
    base::Status got;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"reading a missing object", StatusOf(master_->Upload(5, 0x3000, 7)),
       "canopen: node refused 0x3000/7: the object does not exist in the object dictionary"},
      {"writing a read-only object", master_->Download(5, 0x1008, 0, one),
       "canopen: node refused 0x1008/0: attempt to write a read-only object"},
      {"reading a write-only object", StatusOf(master_->Upload(5, 0x1010, 1)),
       "canopen: node refused 0x1010/1: attempt to read a write-only object"},
      {"a code without a row", master_->Download(5, 0x2004, 2, Counting(9)),
       "canopen: node refused 0x2004/2: abort code 0x12345678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().Message(), c.want);
    EXPECT_TRUE(base::Is(c.got.error(), kAborted));
  }
}

TEST_F(CanopenMasterTest, SegmentedUploadsStopPastAMegabyte) {
  // 149,796 full segments (1,048,572 bytes) and a last one of 7: the last segment is never
  // refused for its size. One byte more needs a non-last segment past the cap.
  node_.Set(0x2005, 0, Counting(1'048'579));
  auto whole = master_->Upload(5, 0x2005, 0);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->size(), 1'048'579u);
  node_.Endless(0x2006, 0);
  node_.Set(0x2006, 0, {});
  auto endless = master_->Upload(5, 0x2006, 0);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), "canopen: segmented upload longer than a megabyte");
}

TEST_F(CanopenMasterTest, ALateAnswerNeverServesTheNextTransfer) {
  node_.Set(0x1000, 0, {0x91, 0x01, 0x0F, 0x00});
  node_.Set(0x1018, 1, {0x78, 0x56, 0x34, 0x12});
  node_.HoldAnswers(true);
  auto first = TimedOut([&] { return master_->Upload(5, 0x1000, 0); });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "canopen: node 5 did not answer the SDO request");
  EXPECT_TRUE(base::IsTimeout(first.error()));
  EXPECT_TRUE(base::Is(first.error(), kNoAnswer));
  // The next transfer asks another object; the first answer comes late, then its own.
  base::Result<Bytes> second;
  std::thread worker([&] { second = master_->Upload(5, 0x1018, 1); });
  ASSERT_TRUE(WaitUntil([&] { return node_.Requests().size() == 2; }));
  node_.HoldAnswers(false);
  node_.ReleaseHeld();
  worker.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, Bytes({0x78, 0x56, 0x34, 0x12}));
}

TEST_F(CanopenMasterTest, AnAnswerOfAnotherNodeDoesNotDisturbATransfer) {
  CanopenNode other(bus_.Wire(), 6);
  node_.Set(0x1000, 0, {1, 2, 3, 4});
  node_.HoldAnswers(true);
  base::Result<Bytes> got;
  std::thread worker([&] { got = master_->Upload(5, 0x1000, 0); });
  ASSERT_TRUE(WaitUntil([&] { return node_.Requests().size() == 1; }));
  other.SendRaw(0x586, BytesFromHex("43 00 10 00 09 09 09 09"));
  node_.HoldAnswers(false);
  node_.ReleaseHeld();
  worker.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Bytes({1, 2, 3, 4}));
}

TEST_F(CanopenMasterTest, FilesHeartbeatsEmergenciesAndPdos) {
  CanopenNode six(bus_.Wire(), 6);
  // Ignored: a heartbeat without data and an emergency of 2 bytes, both from node 6.
  six.SendRaw(0x706, {});
  six.SendRaw(0x086, BytesFromHex("10 81"));
  node_.Heartbeat(0x85);
  ASSERT_TRUE(WaitUntil([&] { return master_->Heartbeat(5).has_value(); }));
  EXPECT_EQ(master_->Heartbeat(5)->state, 5);
  EXPECT_EQ(master_->Heartbeat(5)->at.UnixNano(), clock_.Now().UnixNano());
  EXPECT_FALSE(master_->Heartbeat(6));
  EXPECT_TRUE(master_->Emergencies(6).empty());

  node_.SendEmergency(0x8130, 0x11, {});
  for (int i = 1; i <= 32; ++i) {
    const std::uint8_t extra[] = {static_cast<std::uint8_t>(i), 0xAA};
    node_.SendEmergency(static_cast<std::uint16_t>(0x1000 + i), 0x01, extra);
  }
  ASSERT_TRUE(WaitUntil([&] {
    auto e = master_->Emergencies(5);
    return !e.empty() && e.back().errorCode == 0x1020;
  }));
  const auto emergencies = master_->Emergencies(5);
  ASSERT_EQ(emergencies.size(), 32u);  // the 33rd dropped the oldest (0x8130)
  EXPECT_EQ(emergencies.front().errorCode, 0x1001);
  EXPECT_EQ(emergencies.front().errorRegister, 0x01);
  EXPECT_EQ(emergencies.front().manufacturer, Bytes({0x01, 0xAA}));
  EXPECT_EQ(emergencies.front().node, 5);

  six.SendEmergency(0x8130, 0x11, {});
  ASSERT_TRUE(WaitUntil([&] { return !master_->Emergencies(6).empty(); }));
  EXPECT_TRUE(master_->Emergencies(6).front().manufacturer.empty());

  EXPECT_FALSE(master_->PDO(5, 2));
  node_.SendTPDO(2, BytesFromHex("01 02 03"));
  node_.SendTPDO(4, BytesFromHex("04"));
  ASSERT_TRUE(WaitUntil([&] { return master_->PDO(5, 4).has_value(); }));
  EXPECT_EQ(master_->PDO(5, 2)->data, BytesFromHex("01 02 03"));
  EXPECT_FALSE(master_->PDO(5, 1));
}

TEST_F(CanopenMasterTest, NmtSyncAndReceivePdos) {
  ASSERT_TRUE(master_->NMT(5, 0x01));
  ASSERT_TRUE(master_->Sync());
  const Bytes rpdo = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(master_->SendRPDO(5, 2, rpdo));
  EXPECT_EQ(master_->LastRPDO(5, 2), rpdo);
  EXPECT_TRUE(master_->LastRPDO(5, 1).empty());
  struct Refusal {
    int number;
    std::size_t size;
  };
  for (const Refusal& r : {Refusal{0, 1}, Refusal{5, 1}, Refusal{1, 9}}) {
    SCOPED_TRACE(r.number);
    auto sent = master_->SendRPDO(5, r.number, Bytes(r.size, 0));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), "canopen: an RPDO is 1-4 with at most 8 bytes");
  }
  ASSERT_TRUE(master_->SendRPDO(5, 4, {}));
  ASSERT_TRUE(node_.WaitHeard(4));
  const auto heard = node_.Heard();
  ASSERT_EQ(heard.size(), 4u);  // nothing of the refused ones
  EXPECT_EQ(heard[0].id, 0x000u);
  EXPECT_EQ(Bytes(heard[0].Payload().begin(), heard[0].Payload().end()), Bytes({0x01, 0x05}));
  EXPECT_EQ(heard[1].id, 0x080u);
  EXPECT_TRUE(heard[1].Payload().empty());
  EXPECT_EQ(heard[2].id, 0x305u);
  EXPECT_EQ(Bytes(heard[2].Payload().begin(), heard[2].Payload().end()), rpdo);
  EXPECT_EQ(heard[3].id, 0x505u);
}

TEST_F(CanopenMasterTest, NodeIdsOutsideTheRangeAreRefused) {
  for (int id : {0, 128, -1}) {
    SCOPED_TRACE(id);
    auto got = master_->Upload(id, 0x1000, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), fmt::format("canopen: node id {} is not 1-127", id));
  }
  // NMT takes 0 (all nodes); an id cut to its byte would command another node (261 is 5).
  for (int id : {-1, 128, 261}) {
    SCOPED_TRACE(id);
    auto sent = master_->NMT(id, 0x81);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().Message(), fmt::format("canopen: node id {} is not 0-127", id));
  }
  EXPECT_TRUE(node_.Heard().empty());
  ASSERT_TRUE(master_->NMT(0, 0x81));
  ASSERT_TRUE(node_.WaitHeard(1));
  const Frame all = node_.Heard().front();
  EXPECT_EQ(all.id, 0x000u);
  EXPECT_EQ(Bytes(all.Payload().begin(), all.Payload().end()), Bytes({0x81, 0x00}));
}

TEST_F(CanopenMasterTest, CloseEndsAWaitingTransfer) {
  node_.Silent(true);
  base::Result<Bytes> got;
  std::thread worker([&] { got = master_->Upload(5, 0x1000, 0); });
  ASSERT_TRUE(clock_.WaitForSleepers(3));
  master_->Close();
  worker.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "canopen: master closed");
  ASSERT_TRUE(master_->Failed());
  EXPECT_EQ(master_->Failed()->Message(), "canopen: master closed");
  auto again = MasterFor(bus_.Name(), 0s, clock_);
  ASSERT_TRUE(again);
  EXPECT_NE(again->get(), master_.get());
  (*again)->Release();
}

TEST_F(CanopenMasterTest, MastersAreCountedPerUser) {
  auto second = MasterFor(bus_.Name(), 5s, clock_);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), master_.get());
  EXPECT_EQ(master_->Timeout(), 2s);  // the first user's
  master_->Release();
  EXPECT_TRUE(master_->Sync());
  EXPECT_FALSE(master_->Failed());
  (*second)->Release();  // the last release closes the master and its port
  auto sync = master_->Sync();
  ASSERT_FALSE(sync);
  EXPECT_EQ(sync.error().Message(), "canopen: port closed");
  EXPECT_EQ(master_->Failed()->Message(), "canopen: master closed");
  auto fresh = MasterFor(bus_.Name(), 0s, clock_);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), master_.get());
  EXPECT_EQ((*fresh)->Timeout(), 2s);
  master_ = *fresh;
}

TEST_F(CanopenMasterTest, AFailedMasterIsReplaced) {
  bus_.Wire().Unplug();
  ASSERT_TRUE(WaitUntil([&] { return master_->Failed().has_value(); }));
  EXPECT_EQ(master_->Failed()->Message(), "canopen: port closed");
  auto next = MasterFor(bus_.Name(), 0s, clock_);
  ASSERT_TRUE(next);
  EXPECT_NE(next->get(), master_.get());
  CanopenNode again(bus_.Wire(), 7);
  again.Set(0x1000, 0, {1, 0, 0, 0});
  EXPECT_EQ((*next)->Upload(7, 0x1000, 0).value(), Bytes({1, 0, 0, 0}));
  auto old = master_->Upload(7, 0x1000, 0);
  ASSERT_FALSE(old);
  (*next)->Release();
}

TEST_F(CanopenMasterTest, AnUnknownInterfaceFailsAsTheBusDoes) {
  auto got = MasterFor("can-nowhere", 0s, clock_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("canopen: opening can-nowhere: ", 0), 0u);
}

TEST_F(CanopenMasterTest, TransfersOfSeveralTasksDoNotMix) {
  CanopenNode six(bus_.Wire(), 6);
  node_.Set(0x2000, 0, Counting(20));
  six.Set(0x2000, 0, {6, 6, 6});
  // Node 6 hears every frame of node 5's transfers too, and a port's queue drops what does not
  // fit (256 frames). 25 segmented uploads of 20 bytes are 200 frames, so a node 6 that the
  // scheduler leaves waiting through all of them still finds room for the next request of its
  // own; with more, that request could be dropped and its transfer would wait on the fake clock
  // for ever.
  std::thread a([&] {
    for (int i = 0; i < 25; ++i) EXPECT_EQ(master_->Upload(5, 0x2000, 0).value(), Counting(20));
  });
  std::thread b([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(master_->Upload(6, 0x2000, 0).value(), Bytes({6, 6, 6}));
      EXPECT_TRUE(master_->Download(6, 0x2000, 0, Bytes({6, 6, 6})));
    }
  });
  a.join();
  b.join();
}

}  // namespace
}  // namespace tarveloquin::protocols::canopen
