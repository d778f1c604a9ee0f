// The mailbox and the CoE SDO transfers: golden messages and reply checks, then transfers against
// the simulated ring's SDO server.
#include "protocols/ethercat/coe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "protocols/ethercat/master.hpp"
#include "support/ethercat_ring.hpp"
#include "support/testsupport.hpp"
#include "support/tshark.hpp"

namespace tarveloquin::protocols::ethercat {
namespace {

using namespace std::chrono_literals;
using tarveloquin::testing::BytesFromHex;
using tarveloquin::testing::SimRing;
using tarveloquin::testing::SimSlave;
using tarveloquin::testing::WaitUntil;

TEST(EthercatCoeMessages, RequestsInGoldenBytes) {
  EXPECT_EQ(UploadRequest(0x1018, 1), BytesFromHex("0020 40 1810 01 00000000"));
  EXPECT_EQ(DownloadRequest(0x6040, 0, Bytes{0x34, 0x12}),
            BytesFromHex("0020 2b 4060 00 3412 0000"));
  EXPECT_EQ(DownloadRequest(0x2000, 3, Bytes{1, 2, 3, 4, 5, 6}),
            BytesFromHex("0020 21 0020 03 06000000 010203040506"));
  EXPECT_EQ(DownloadRequest(0x2000, 3, Bytes{}), BytesFromHex("0020 21 0020 03 00000000"));
  // Expedited command bytes for 1 to 4 bytes.
  EXPECT_EQ(DownloadRequest(0x2000, 0, Bytes{1})[2], 0x2F);
  EXPECT_EQ(DownloadRequest(0x2000, 0, Bytes{1, 2, 3})[2], 0x27);
  EXPECT_EQ(DownloadRequest(0x2000, 0, Bytes{1, 2, 3, 4})[2], 0x23);
  EXPECT_EQ(MailboxMessage(kMailboxCoE, 1, UploadRequest(0x1018, 1)),
            BytesFromHex("0a00 0000 00 13 0020 40 1810 01 00000000"));
  EXPECT_EQ(MailboxMessage(kMailboxCoE, 7, Bytes{})[5], 0x73);
}

TEST(EthercatCoeMessages, UploadRepliesAndTheirRefusals) {
  struct Case {
    const char* reply;
    const char* want;  // hex of the object's bytes, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"0030 4f 0060 01 11223344", "11", true},
      {"0030 4b 0060 01 11223344", "1122", true},
      {"0030 47 0060 01 11223344", "112233", true},
      {"0030 43 0060 01 11223344", "11223344", true},
      {"0030 42 0060 01 11223344", "11223344", true},  // expedited, size not indicated
      {"0030 41 0060 01 03000000 aabbccdd", "aabbcc", true},
      {"0030 41 0060 01 00000000", "", true},
      {"0030 41 0060 01 14000000 000102030405060708090a0b",
       "ethercat: segmented SDO transfers (20 bytes) are not implemented; the mailbox carried 12",
       false},
      {"0030 80 0020 03 00000206",
       "ethercat: slave refused 0x2000/3: the object does not exist in the object dictionary",
       false},
      {"0030 80 0020 03 efbeadde", "ethercat: slave refused 0x2000/3: abort code 0xDEADBEEF",
       false},
      // CoE carries CANopen's abort codes: every one of them is named, not only those a
      // CoE slave sends most.
      {"0030 80 0020 03 00000606",
       "ethercat: slave refused 0x2000/3: access failed due to a hardware error", false},
      {"0030 80 0020 03 12000706",
       "ethercat: slave refused 0x2000/3: data type does not match: service parameter too long",
       false},
      {"0030 80 0020 03 21000008",
       "ethercat: slave refused 0x2000/3: data cannot be transferred because of local control",
       false},
      {"0030 60 0060 01 00000000", "ethercat: unexpected SDO reply 0x60", false},
      {"0030 43 0060 01 1122", "ethercat: short SDO reply", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = ParseUploadReply(BytesFromHex(c.reply));
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, BytesFromHex(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  auto abort = ParseUploadReply(BytesFromHex("0030 80 0020 03 00000206"));
  ASSERT_FALSE(abort);
  EXPECT_TRUE(base::Is(abort.error(), kSdoAbort));

  EXPECT_TRUE(ParseDownloadReply(BytesFromHex("0030 60 4060 00 00000000")));
  auto bad = ParseDownloadReply(BytesFromHex("0030 43 4060 00 00000000"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "ethercat: unexpected SDO reply 0x43 to a download");
  auto refused = ParseDownloadReply(BytesFromHex("0030 80 4060 00 02000106"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "ethercat: slave refused 0x6040/0: attempt to write a read-only object");
}

TEST(EthercatCoeMessages, MailboxReplyAndWhoseAnswerItIs) {
  auto data = MailboxReplyData(BytesFromHex("0300 0000 00 23 aabbcc dd ee"), 3);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, BytesFromHex("aabbcc"));  // as long as the length says
  auto cut = MailboxReplyData(BytesFromHex("0900 0000 00 13 aabb"), 3);
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut, BytesFromHex("aabb"));  // no more than was read
  EXPECT_EQ(MailboxReplyData(BytesFromHex("0000 0000 00"), 3).error().Message(),
            "ethercat: short mailbox reply");
  EXPECT_EQ(MailboxReplyData(BytesFromHex("0000 0000 00 14"), 3).error().Message(),
            "ethercat: mailbox reply of type 4, expected 3");

  const Bytes upload = BytesFromHex("0030 43 0060 01 11223344");
  EXPECT_TRUE(ReplyAnswers(upload, 0x6000, 1, true));
  EXPECT_FALSE(ReplyAnswers(upload, 0x6000, 2, true));
  EXPECT_FALSE(ReplyAnswers(upload, 0x6001, 1, true));
  EXPECT_FALSE(ReplyAnswers(upload, 0x6000, 1, false));  // an upload's answer, not a download's
  EXPECT_FALSE(ReplyAnswers(BytesFromHex("0030 60 0060 01 00000000"), 0x6000, 1, true));
  EXPECT_TRUE(ReplyAnswers(BytesFromHex("0030 80 0060 01 00000206"), 0x6000, 1, true));
  EXPECT_TRUE(ReplyAnswers(BytesFromHex("0030 43"), 0x6000, 1, true));  // the parser refuses it
}

std::vector<SimSlave> CoeSlaves() {
  std::vector<SimSlave> slaves = {
      SimSlave::Make(0x0002, 0x11, 128, 128, true),
      SimSlave::Make(0x0099, 0x33, 64, 64, false),  // mailbox without CoE
      SimSlave::Make(0x0002, 0x44, 0, 0, true),     // no mailbox
  };
  slaves[0].SetObject(0x1018, 1, {0x02, 0, 0, 0});
  slaves[0].SetObject(0x6000, 1, {0x34, 0x12});
  slaves[0].SetObject(0x6040, 0, {0, 0});
  slaves[0].SetObject(0x2000, 3, Bytes(6));
  slaves[0].SetObject(0x2001, 0, Bytes(200, 0x5A));  // more than one mailbox carries
  slaves[0].SetObject(0x7000, 1, {0, 0, 0, 0});
  slaves[0].readOnly[0x7000 << 8 | 1] = true;
  return slaves;
}

class EthercatCoeTest : public ::testing::Test {
 protected:
  EthercatCoeTest()
      : name_(std::string("coe-") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()),
        segment_(name_),
        ring_(segment_.Switch(), CoeSlaves()) {}

  void SetUp() override {
    auto m = MasterFor(name_, 1s);
    ASSERT_TRUE(m) << m.error().Message();
    master_ = *m;
  }
  void TearDown() override {
    if (master_) master_->Release();
  }

  // The mailbox writes (FPWR at the receive mailbox of slave 0) in the ring's log.
  std::vector<Bytes> MailboxWrites() const {
    std::vector<Bytes> out;
    for (const auto& a : ring_.Log()) {
      if (a.cmd == kFPWR && a.adp == 0x1001 && a.ado == 0x1000) out.push_back(a.data);
    }
    return out;
  }

  std::string name_;
  rawlink::TestSegment segment_;
  SimRing ring_;
  std::shared_ptr<Master> master_;
};

TEST_F(EthercatCoeTest, FirstTransferScansReachesPreOpAndSendsGoldenMessages) {
  auto identity = master_->SDOUpload(0, 0x1018, 1);
  ASSERT_TRUE(identity) << identity.error().Message();
  EXPECT_EQ(*identity, (Bytes{2, 0, 0, 0}));
  auto state = master_->State(0);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->name, "preop");

  ASSERT_TRUE(master_->SDODownload(0, 0x6040, 0, Bytes{0x34, 0x12}));
  ASSERT_TRUE(master_->SDODownload(0, 0x2000, 3, Bytes{1, 2, 3, 4, 5, 6}));
  ASSERT_TRUE(master_->SDODownload(0, 0x2000, 3, Bytes{}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));

  const std::vector<Bytes> writes = MailboxWrites();
  ASSERT_EQ(writes.size(), 8u);
  for (const Bytes& w : writes) {
    ASSERT_EQ(w.size(), 128u);  // the whole receive mailbox, zero-padded
    const std::size_t length = w[0] | w[1] << 8;
    EXPECT_TRUE(std::all_of(w.begin() + 6 + static_cast<std::ptrdiff_t>(length), w.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
  auto head = [&](std::size_t i, std::size_t n) {
    return Bytes(writes[i].begin(), writes[i].begin() + static_cast<std::ptrdiff_t>(n));
  };
  EXPECT_EQ(head(0, 16), BytesFromHex("0a00 0000 00 13 0020 40 1810 01 00000000"));
  EXPECT_EQ(head(1, 16), BytesFromHex("0a00 0000 00 23 0020 2b 4060 00 3412 0000"));
  EXPECT_EQ(head(2, 22), BytesFromHex("1000 0000 00 33 0020 21 0020 03 06000000 010203040506"));
  EXPECT_EQ(head(3, 16), BytesFromHex("0a00 0000 00 43 0020 21 0020 03 00000000"));
  EXPECT_EQ(writes[6][5], 0x73);  // the seventh message carries counter 7
  EXPECT_EQ(writes[7][5], 0x13);  // and the eighth 1 again
  EXPECT_EQ(*ring_.Slaves()[0].Object(0x2000, 3), Bytes{});
  EXPECT_EQ(*ring_.Slaves()[0].Object(0x6040, 0), (Bytes{0x34, 0x12}));
}

TEST_F(EthercatCoeTest, RefusalsAndSlavesWithoutCoe) {
  struct Case {
    int position;
    std::uint16_t index;
    std::uint8_t sub;
    const char* want;
  };
  const Case uploads[] = {
      {0, 0x5000, 0,
       "ethercat: slave refused 0x5000/0: the object does not exist in the object dictionary"},
      {0, 0x6000, 9, "ethercat: slave refused 0x6000/9: the subindex does not exist"},
      {0, 0x2001, 0,
       "ethercat: segmented SDO transfers (200 bytes) are not implemented; the mailbox carried "
       "112"},
      {1, 0x1018, 1, "ethercat: slave 1 does not speak CoE"},
      {2, 0x1018, 1, "ethercat: slave 2 does not speak CoE"},
      {5, 0x1018, 1, "ethercat: no slave at position 5 (3 on the ring)"},
  };
  for (const Case& c : uploads) {
    auto got = master_->SDOUpload(c.position, c.index, c.sub);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  auto readOnly = master_->SDODownload(0, 0x7000, 1, Bytes{1});
  ASSERT_FALSE(readOnly);
  EXPECT_EQ(readOnly.error().Message(),
            "ethercat: slave refused 0x7000/1: attempt to write a read-only object");
  EXPECT_TRUE(base::Is(readOnly.error(), kSdoAbort));
  auto big = master_->SDODownload(0, 0x2000, 3, Bytes(200));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "ethercat: the message (216 bytes) does not fit slave 0's mailbox (128)");

  auto slaves = master_->Scan();
  ASSERT_TRUE(slaves);
  auto none = master_->Mailbox((*slaves)[2], kMailboxCoE, Bytes{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "ethercat: slave 2 has no mailbox");
}

// A power cycle: the slave is back in INIT without its station address or sync managers. The
// transfer that finds nobody at the address says so (and sends no mailbox message into the
// void); the scan is dropped, so the next transfer scans, brings the slave to PRE-OPERATIONAL
// again and reads.
TEST_F(EthercatCoeTest, ASlaveThatLostItsStationAddressIsScannedBeforeTheNextTransfer) {
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));
  ring_.Edit(0, [](SimSlave& s) {
    std::fill_n(s.regs.begin() + 0x0800, 16, 0);
    s.SetReg16(0x0010, 0);
    s.SetReg16(0x0130, 1);
  });
  const std::size_t writes = MailboxWrites().size();
  auto lost = master_->SDOUpload(0, 0x6000, 1);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(base::Is(lost.error(), kSlaveLost));
  EXPECT_EQ(lost.error().Message(),
            "ethercat: slave 0 no longer answers at station address 0x1001 (FPRD at 0x0130, "
            "working counter 0)");
  auto again = master_->SDOUpload(0, 0x6000, 1);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, (Bytes{0x34, 0x12}));
  EXPECT_EQ(MailboxWrites().size(), writes + 1);
  EXPECT_EQ(ring_.Slaves()[0].Reg16(0x0010), 0x1001);
  EXPECT_EQ(ring_.Slaves()[0].Reg16(0x0130), 2);

  // An address no scan gave is as unanswered, but drops nothing.
  auto stranger = master_->Read(0x0999, 0x0130, 2);
  ASSERT_FALSE(stranger);
  EXPECT_TRUE(base::Is(stranger.error(), kSlaveLost));
  const std::size_t scans = ring_.Log().size();
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));
  const auto log = ring_.Log();
  for (std::size_t i = scans; i < log.size(); ++i) EXPECT_NE(log[i].cmd, kAPWR) << "scanned again";
}

TEST_F(EthercatCoeTest, AStaleReplyIsReadOutAndTheWaitGoesOn) {
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));
  // Left by an earlier transfer: an answer for another object, and a download's answer for this
  // one.
  ring_.LeaveReply(0, BytesFromHex("0030 4b 1810 01 ffff0000"));
  ring_.LeaveReply(0, BytesFromHex("0030 60 0060 01 00000000"));
  auto v = master_->SDOUpload(0, 0x6000, 1);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (Bytes{0x34, 0x12}));
  EXPECT_TRUE(ring_.Slaves()[0].outbox.empty());
}

TEST_F(EthercatCoeTest, ASilentMailboxTimesOutAndTheNextTransferSkipsItsLateReply) {
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));
  ring_.Edit(0, [](SimSlave& s) { s.replyDelay = 1000000; });
  auto silent = master_->SDOUpload(0, 0x1018, 1);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "ethercat: slave 0 did not answer through its mailbox");
  EXPECT_TRUE(master_->Healthy());
  // The caller's context ends the wait early: cancelled once the request is in the mailbox.
  base::CancelSource cancel;
  const std::size_t sent = ring_.Slaves()[0].received.size();
  std::thread stopper([&] {
    EXPECT_TRUE(WaitUntil([&] { return ring_.Slaves()[0].received.size() > sent; }));
    cancel.Cancel();
  });
  auto cancelled = master_->SDODownload(0, 0x6040, 0, Bytes{1, 0}, cancel.Get());
  stopper.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "ethercat: context canceled");
  ring_.Edit(0, [](SimSlave& s) {
    s.replyDelay = 0;
    s.delayLeft = 0;
  });
  // The late answers for 0x1018/1 and 0x6040/0 show first; they are passed over.
  auto v = master_->SDOUpload(0, 0x6000, 1);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (Bytes{0x34, 0x12}));
}

TEST_F(EthercatCoeTest, AWriteWhoseContextEndedIsNeverSent) {
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));  // the scan and the state change go first
  auto sent = [&] { return ring_.Slaves()[0].received.size(); };
  const std::size_t before = sent();
  base::CancelSource cancelled;
  cancelled.Cancel();
  auto w = master_->SDODownload(0, 0x6040, 0, Bytes{9, 0}, cancelled.Get());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "ethercat: context canceled");
  EXPECT_EQ(sent(), before);

  // Queued behind a transfer that waits for a silent mailbox, the write gives up at its own
  // deadline and is not sent once the lock is free.
  ring_.Edit(0, [](SimSlave& s) { s.replyDelay = 1000000; });
  std::thread reader([&] { EXPECT_FALSE(master_->SDOUpload(0, 0x1018, 1)); });
  ASSERT_TRUE(WaitUntil([&] { return sent() == before + 1; }));
  auto late = master_->SDODownload(0, 0x6040, 0, Bytes{9, 0}, base::Context().WithTimeout(50ms));
  reader.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "ethercat: context deadline exceeded");
  EXPECT_EQ(sent(), before + 1);
  EXPECT_EQ(*ring_.Slaves()[0].Object(0x6040, 0), (Bytes{0, 0}));
}

TEST_F(EthercatCoeTest, TsharkReadsTheMailboxFramesAsCoeSdo) {
  ASSERT_TRUE(master_->SDOUpload(0, 0x6000, 1));  // the scan and the state change go first
  auto sniffer = segment_.Switch().Attach();
  ASSERT_TRUE(master_->SDOUpload(0, 0x1018, 1));
  ASSERT_TRUE(master_->SDODownload(0, 0x6040, 0, Bytes{0x34, 0x12}));
  ASSERT_TRUE(master_->SDODownload(0, 0x2000, 3, Bytes{1, 2, 3, 4, 5, 6}));
  // The frames that carry a mailbox, as the ring answered them: writes to the receive mailbox and
  // reads of the send mailbox. The last answer may reach the sniffer after the master.
  std::vector<tarveloquin::testing::TsharkFrame> frames;
  for (;;) {
    auto f = sniffer->Receive(base::Context(), 500ms);
    if (!f) break;
    auto datagrams = Decode(f->Payload());
    if (!datagrams || datagrams->front().ado < 0x1000 || datagrams->front().wkc == 0) continue;
    Bytes whole(f->dst.begin(), f->dst.end());
    whole.insert(whole.end(), f->src.begin(), f->src.end());
    whole.push_back(static_cast<std::uint8_t>(f->type >> 8));
    whole.push_back(static_cast<std::uint8_t>(f->type));
    whole.insert(whole.end(), f->Payload().begin(), f->Payload().end());
    frames.push_back({whole});
  }
  ASSERT_EQ(frames.size(), 6u);  // three requests written, three replies read back
  tarveloquin::testing::TempDir dir;
  auto decoded = tarveloquin::testing::DecodeWithTshark(
      frames, 0, dir.Path(), {tarveloquin::testing::TsharkTransport::kEthernet, ""});
  if (!decoded.available) GTEST_SKIP() << decoded.error;
  if (decoded.text.find("EtherCAT Mailbox") == std::string::npos) {
    GTEST_SKIP() << "this tshark has no EtherCAT mailbox dissector";
  }
  EXPECT_EQ(decoded.expert, "");
  for (const char* want : {"SDO Req : 'Initiate Upload' (2) Idx=0x1018 Sub=1",
                           "SDO Req : 'Initiate Download' (1) Idx=0x6040 Sub=0",
                           "SDO Req : 'Initiate Download' (1) Idx=0x2000 Sub=3", "SDO Res"}) {
    EXPECT_NE(decoded.text.find(want), std::string::npos) << want << "\n" << decoded.text;
  }
}

TEST_F(EthercatCoeTest, AnUploadAndADownloadAtOnceNeverSwapReplies) {
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (std::uint8_t i = 0; !stop; ++i) {
      auto w = master_->SDODownload(0, 0x6040, 0, Bytes{i, 0xAA});
      ASSERT_TRUE(w) << w.error().Message();
      ++writes;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto v = master_->SDOUpload(0, 0x6000, 1);
    ASSERT_TRUE(v) << v.error().Message();
    ASSERT_EQ(*v, (Bytes{0x34, 0x12}));
    auto id = master_->SDOUpload(0, 0x1018, 1);
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_EQ(*id, (Bytes{2, 0, 0, 0}));
  }
  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 0);
}

}  // namespace
}  // namespace tarveloquin::protocols::ethercat
