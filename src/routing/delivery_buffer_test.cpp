// The delivery worker with a disk buffer that cannot take everything: full under each policy, its
// own discards, a full disk, a message larger than the whole buffer.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

#include "adapter/records.hpp"
#include "routing/delivery.hpp"
#include "routing/delivery_fixture.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::routing::deliverytest {
namespace {

using ::testing::ElementsAre;

TEST_F(DeliveryTest, FullDiskBufferIsLoggedOncePerEpisode) {
  struct Case {
    std::string policy;
    std::string level;
    bool alarm;
  } cases[] = {{"alarm", "error", true}, {"stop-buffering", "warning", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    logs_.lines.clear();
    auto q = OpenQueue({.maxRecords = 2, .overflow = c.policy});
    ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(0)), clock_.Now()));
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q), c.policy);
    for (int i = 1; i < 5; ++i) d->Enqueue(Msg(i));
    auto s = d->Stats();
    EXPECT_EQ(s.dropped, 3u);
    EXPECT_EQ(s.buffer.rejected, 3);
    EXPECT_EQ(s.bufferAlarm, c.alarm);
    EXPECT_THAT(logs_.Lines(), ElementsAre(c.level +
                                           " destination out: store and forward buffer is full "
                                           "(policy " +
                                           c.policy + "); new data is being discarded"));
    d->Stop();
  }
}

// What the disk buffer gives up by itself is a loss like any other: counted once in the worker's
// dropped, with its time and cause, and logged with its count once the burst is over.
TEST_F(DeliveryTest, DiskBufferDiscardsAreCountedAndTold) {
  struct Case {
    std::string name;
    storeforward::Options opts;
    base::Duration age;  // of the records on disk before the worker starts
    bool start;          // the worker's task reads the disk (expiry happens there)
    std::string reason;
  } cases[] = {
      {"drop-oldest",
       {.maxRecords = 2, .overflow = "drop-oldest"},
       {},
       false,
       "the store and forward buffer is full: the oldest stored messages were discarded"},
      {"stop-buffering",
       {.maxRecords = 2, .overflow = "stop-buffering"},
       {},
       false,
       "the store and forward buffer is full and refuses new messages"},
      {"age limit",
       {.maxAge = base::minutes(1)},
       base::minutes(2),
       true,
       "they waited on disk longer than store and forward keeps messages"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    logs_.lines.clear();
    auto q = OpenQueue(c.opts);
    ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(0)), clock_.Now().Add(-c.age)));
    ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(1)), clock_.Now().Add(-c.age)));
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q), c.opts.overflow);
    std::uint64_t lost = 0;
    if (c.start) {
      clock_.RunTo(base::minutes(1));
      d->Start(run_.Get());
      ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().dropped == 2; }));
      lost = 2;
    } else {
      for (int i = 2; i < 6; ++i) d->Enqueue(Msg(i));  // behind the stored ones, on disk
      const auto s = d->Stats();
      lost = static_cast<std::uint64_t>(s.buffer.dropped + s.buffer.rejected);
      EXPECT_GT(lost, 0u);
      EXPECT_EQ(s.dropped, lost);  // once, whichever counter of the buffer it is in
    }
    const auto s = d->Stats();
    EXPECT_EQ(s.dropReason, c.reason);
    EXPECT_FALSE(s.lastDropAt.IsZero());
    d->Stop();
    EXPECT_EQ(d->Stats().dropped, lost);
    EXPECT_THAT(logs_.Lines(), ::testing::Contains("warning destination out: " +
                                                   MessagesText(lost) + " dropped: " + c.reason));
  }
}

// A batch whose send failed is stored whole, as one record standing for its members. Whatever
// becomes of it later counts every member, in the same run or after a restart that finds it on
// disk: discarded unread (drop-oldest, the age limit) in dropped and the log, delivered in sent
// and replayed.
TEST_F(DeliveryTest, AStoredBatchCountsEveryMember) {
  const std::string full =
      "the store and forward buffer is full: the oldest stored messages were discarded";
  const std::string aged = "they waited on disk longer than store and forward keeps messages";
  enum class Fate { kPushedOut, kAged, kDelivered };
  struct Case {
    std::string name;
    storeforward::Options opts;
    Fate fate;
    bool restart;  // it happens in a new run over the same folder
    std::string reason;
  } cases[] = {
      {"drop-oldest", {.maxRecords = 16, .overflow = "drop-oldest"}, Fate::kPushedOut, false, full},
      {"drop-oldest after a restart",
       {.maxRecords = 16, .overflow = "drop-oldest"},
       Fate::kPushedOut,
       true,
       full},
      {"age limit", {.maxAge = base::minutes(1)}, Fate::kAged, false, aged},
      {"age limit after a restart", {.maxAge = base::minutes(1)}, Fate::kAged, true, aged},
      {"delivered", {}, Fate::kDelivered, false, ""},
      {"delivered after a restart", {}, Fate::kDelivered, true, ""},
  };
  constexpr std::uint64_t kMessages = 25;  // a batch of 10 fails; the 15 behind it wait in memory
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.Path() / "buffer");
    logs_.lines.clear();
    rec_ = std::make_shared<Record>();
    rec_->always = "down";
    clock_.Set(base::Duration::zero());
    clock_.RunTo(base::Duration::zero());
    auto d = Make(std::make_unique<BatchingDestination>(
                      rec_, clock_, BatchSettings{.size = 10, .wait = base::milliseconds(200)}),
                  OpenQueue(c.opts), c.opts.overflow);
    for (int i = 0; i < static_cast<int>(kMessages); ++i) d->Enqueue(Msg(i));
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(WaitAttempts(1));
    ASSERT_TRUE(clock_.WaitParked());  // in the back-off, everything on disk
    auto s = d->Stats();
    ASSERT_EQ(s.dropped, 0u);
    // Fewer records than messages: the failed batch is one of them.
    ASSERT_LT(s.buffer.records, static_cast<std::int64_t>(kMessages));
    ASSERT_LE(s.buffer.records, 16);
    if (c.restart) {
      d->Stop();
      d = Make(std::make_unique<BatchingDestination>(
                   rec_, clock_, BatchSettings{.size = 10, .wait = base::milliseconds(200)}),
               OpenQueue(c.opts), c.opts.overflow);
    }
    switch (c.fate) {
      case Fate::kPushedOut:
        // New messages go behind the stored ones until one does not fit; the one file goes.
        for (int i = static_cast<int>(kMessages); i < 50 && d->Stats().dropped == 0; ++i) {
          d->Enqueue(Msg(i));
        }
        break;
      case Fate::kAged:
      case Fate::kDelivered:
        if (c.fate == Fate::kDelivered) {
          std::lock_guard lock(rec_->mu);
          rec_->always.clear();
        }
        clock_.RunTo(base::minutes(3));
        if (c.restart) d->Start(run_.Get());
        ASSERT_TRUE(testing::WaitUntil([&] {
          const auto now = d->Stats();
          return now.dropped + now.sent >= kMessages;
        }));
        break;
    }
    d->Stop();
    s = d->Stats();
    if (c.fate == Fate::kDelivered) {
      EXPECT_EQ(s.sent, kMessages);
      EXPECT_EQ(s.replayed, kMessages);
      EXPECT_EQ(s.dropped, 0u);
      EXPECT_THAT(logs_.Lines(),
                  ::testing::Not(::testing::Contains(::testing::HasSubstr("dropped"))));
    } else {
      EXPECT_EQ(s.dropped, kMessages);
      EXPECT_EQ(s.dropReason, c.reason);
      EXPECT_THAT(logs_.Lines(),
                  ::testing::Contains("warning destination out: " + MessagesText(kMessages) +
                                      " dropped: " + c.reason));
    }
    run.Cancel();
  }
}

// Drop-oldest discards the file of the stored message being sent: if the send goes through the
// message counts as sent, and if it fails it counts as dropped, also when the worker is stopped
// in its back-off before it reads the disk again.
TEST_F(DeliveryTest, AStoredMessageInFlightWhenItsFileGoesCountsOnceByItsFate) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "the send goes through" : "the send fails, then a stop");
    std::filesystem::remove_all(dir_.Path() / "buffer");
    rec_ = std::make_shared<Record>();
    logs_.lines.clear();
    rec_->holdFirst = true;
    if (!delivered) rec_->always = "down";
    auto q = OpenQueue({.maxRecords = 2, .overflow = "drop-oldest"});
    ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(0)), clock_.Now()));
    ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(1)), clock_.Now()));
    auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q), "drop-oldest");
    base::CancelSource run;
    d->Start(run.Get());
    ASSERT_TRUE(testing::WaitUntil([&] {
      std::lock_guard lock(rec_->mu);
      return rec_->inSend;
    }));
    d->Enqueue(Msg(2));  // the file of 0 and 1 goes: 0 is on its way
    {
      std::lock_guard lock(rec_->mu);
      rec_->release = true;
    }
    rec_->released.notify_all();
    if (delivered) {
      ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == 2; }));
      EXPECT_THAT(Numbers(rec_->Sent()), ElementsAre(0, 2));
    } else {
      ASSERT_TRUE(clock_.WaitParked());  // in the back-off after the failure
    }
    d->Stop();
    const auto s = d->Stats();
    EXPECT_EQ(s.sent, delivered ? 2u : 0u);
    EXPECT_EQ(s.dropped, delivered ? 1u : 2u);
    // Told in full, in one line or in two (the task's last count and the close's).
    std::uint64_t told = 0;
    for (const std::string& line : logs_.Lines()) {
      for (const std::uint64_t n : {1u, 2u}) {
        if (line == "warning destination out: " + MessagesText(n) +
                        " dropped: the store and forward buffer is full: the oldest stored "
                        "messages were discarded") {
          told += n;
        }
      }
    }
    EXPECT_EQ(told, s.dropped) << ::testing::PrintToString(logs_.Lines());
  }
}

// A disk buffer file that cannot be read is given up rather than stall what is stored behind it,
// and what it held is a loss like any other: in the destination's dropped count, with its cause,
// and logged with its count.
TEST_F(DeliveryTest, UnreadableDiskBufferFileIsCountedAndTold) {
  auto q = OpenQueue({.segmentSize = 4096});
  // Messages of about 1 KiB, a few to a file.
  auto big = [](int i) {
    adapter::Message m = Msg(i);
    m.payload = base::WriteJson(base::Json{{"n", i}, {"pad", std::string(1000, 'p')}});
    return m;
  };
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Push(adapter::MessageRecord(big(i)), clock_.Now()));
  const auto first = dir_.Path() / "buffer" / "seg-0000000000.q";
  const auto record = static_cast<std::uintmax_t>(storeforward::kHeaderSize) +
                      adapter::MessageRecord(big(0)).size();
  const auto inFirst = static_cast<int>(std::filesystem::file_size(first) / record);
  ASSERT_GE(inFirst, 2);
  ASSERT_LT(inFirst, 6);
  // The first file loses all but its first message behind the queue's back: reads of the rest
  // fail.
  std::filesystem::resize_file(first, record + record / 2);
  const auto lost = static_cast<std::uint64_t>(inFirst - 1);
  std::vector<int> kept = {0};
  for (int i = inFirst; i < 6; ++i) kept.push_back(i);

  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(q), "drop-oldest");
  clock_.RunTo(base::minutes(10));
  d->Start(run_.Get());
  ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == kept.size(); }));
  EXPECT_EQ(Numbers(rec_->Sent()), kept);
  ASSERT_TRUE(testing::WaitUntil([&] { return d->Stats().dropped == lost; }));
  const auto s = d->Stats();
  EXPECT_EQ(s.dropReason, "a store and forward file could not be read");
  EXPECT_FALSE(s.lastDropAt.IsZero());
  d->Stop();
  EXPECT_EQ(d->Stats().dropped, lost);
  EXPECT_THAT(logs_.Lines(),
              ::testing::Contains("warning destination out: " + MessagesText(lost) +
                                  " dropped: a store and forward file could not be read"));
}

// A disk buffer file damaged while the gateway was stopped is told at the next start as it would
// be while running: its loss in dropped, with its cause (shown in the status), and one log line
// naming the file and what was wrong; the messages past the damage are still delivered.
TEST_F(DeliveryTest, DiskBufferFileDamagedWhileStoppedIsToldAtStart) {
  {
    auto q = OpenQueue();
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(q->Push(adapter::MessageRecord(Msg(i)), clock_.Now()));
    q->Close();
  }
  const auto file = dir_.Path() / "buffer" / "seg-0000000000.q";
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef\xde\xad\xbe\xef", 12);  // the first header
  }
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue(), "drop-oldest");
  auto s = d->Stats();
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.dropReason, "a store and forward file was found damaged at start");
  EXPECT_FALSE(s.lastDropAt.IsZero());
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(::testing::AllOf(
                  ::testing::StartsWith("warning destination out: store and forward file "
                                        "seg-0000000000.q was damaged ("),
                  ::testing::EndsWith("); 1 message dropped"))));
  clock_.RunTo(base::minutes(10));
  d->Start(run_.Get());
  ASSERT_TRUE(testing::WaitUntil([&] { return rec_->SentCount() == 19; }));
  EXPECT_EQ(Numbers(rec_->Sent()), Range(1, 20));
  d->Stop();
  EXPECT_EQ(d->Stats().dropped, 1u);
  EXPECT_EQ(logs_.Lines().size(), 1u);  // told once
}

// A folder whose writes fail for lack of space until Free(): a small tmpfs, filled up, in a
// private mount namespace where the test may make one; otherwise (in a chroot, whose "/" is no
// mount point to make private) the first segment files are links to /dev/full, whose writes fail
// the same way.
class FullDisk {
 public:
  explicit FullDisk(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (::unshare(CLONE_NEWNS) != 0) {
      how_ = fmt::format("/dev/full (no mount namespace: {})", std::strerror(errno));
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      how_ = fmt::format("/dev/full (\"/\" not made private: {})", std::strerror(errno));
    } else if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      how_ = fmt::format("/dev/full (no tmpfs: {})", std::strerror(errno));
    } else {
      mounted_ = true;
      how_ = "tmpfs";
      std::filesystem::create_directories(Buffer());
      std::ofstream filler(dir_ / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
      return;
    }
    std::filesystem::create_directories(Buffer());
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // The queue of a buffer on this disk. The links to /dev/full are made once it is open: a queue
  // that opens its folder removes the segment files it cannot read as its own.
  base::Result<std::unique_ptr<storeforward::Queue>> OpenQueue(base::Clock& clock) {
    auto q = storeforward::Queue::Open(Buffer(), {}, clock);
    if (q && !mounted_) {
      for (int seq = 0; seq < kFailingSegments; ++seq) {
        std::filesystem::create_symlink("/dev/full", Buffer() / fmt::format("seg-{:010}.q", seq));
      }
    }
    return q;
  }
  // "tmpfs", or "/dev/full" with why no tmpfs could be had.
  const std::string& How() const { return how_; }
  // Gives space back (the links to /dev/full are used up by the failed writes themselves).
  void Free() {
    if (mounted_) std::filesystem::remove(dir_ / "filler");
  }

  static constexpr int kFailingSegments = 5;

 private:
  std::filesystem::path Buffer() const { return dir_ / "buffer"; }

  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string how_;
};

// A full disk: the messages it cannot take are counted and logged once, with their number when
// space returns.
TEST_F(DeliveryTest, FullDiskIsLoggedOnceAndCounted) {
  FullDisk disk(dir_.Path() / "disk");
  RecordProperty("full_disk", disk.How());
  std::cout << "full disk: " << disk.How() << "\n";
  auto q = disk.OpenQueue(clock_);
  ASSERT_TRUE(q.has_value());
  rec_->always = "down";
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), std::move(*q));
  constexpr int kLost = FullDisk::kFailingSegments;
  for (int i = 0; i < kLost; ++i) d->Enqueue(Msg(i));
  base::CancelSource run;
  d->Start(run.Get());
  ASSERT_TRUE(clock_.WaitParked());  // the send failed; it and the memory queue could not be stored
  auto s = d->Stats();
  EXPECT_EQ(s.dropped, static_cast<std::uint64_t>(kLost));
  EXPECT_EQ(s.buffer.rejected, kLost);
  EXPECT_EQ(s.buffer.records, 0);
  auto lines = logs_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "warning destination out: delivery failed: down");
  EXPECT_THAT(lines[1], ::testing::StartsWith("error destination out: store and forward cannot "
                                              "write to disk (write "));
  EXPECT_THAT(lines[1], ::testing::EndsWith("No space left on device); new data is being "
                                            "discarded"));

  disk.Free();
  d->Enqueue(Msg(kLost));
  clock_.RunTo(base::milliseconds(1500));  // one more attempt, which fails and stores
  ASSERT_TRUE(WaitAttempts(2));
  ASSERT_TRUE(clock_.WaitParked());
  s = d->Stats();
  EXPECT_EQ(s.dropped, static_cast<std::uint64_t>(kLost));
  EXPECT_EQ(s.buffer.records, 1);
  EXPECT_THAT(logs_.Lines(),
              ElementsAre(lines[0], lines[1],
                          "warning destination out: store and forward writes to disk again; 5 "
                          "messages were discarded while it could not"));
  d->Stop();
}

TEST_F(DeliveryTest, MessageLargerThanTheBufferIsDroppedSilently) {
  auto d = Make(std::make_unique<FakeDestination>(rec_, clock_), OpenQueue({.maxBytes = 50}));
  for (int i = 0; i < 2001; ++i) d->Enqueue(Msg(i));  // the overflow goes to disk, and fails
  auto s = d->Stats();
  EXPECT_EQ(s.dropped, 2001u);
  EXPECT_EQ(s.buffer.rejected, 2001);
  EXPECT_TRUE(logs_.Lines().empty());
  d->Stop();  // the loss is told, with its count, when it is over
  EXPECT_THAT(logs_.Lines(), ElementsAre("warning destination out: 2001 messages dropped: store "
                                         "and forward could not keep them"));
}

}  // namespace
}  // namespace tarveloquin::routing::deliverytest
