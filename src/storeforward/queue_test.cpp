#include "storeforward/queue.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::storeforward {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadAll(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

void WriteRaw(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// One record as it stands in a segment file.
std::string RecordBytes(std::string_view data, std::int64_t ms) {
  std::string r(12, '\0');
  auto n = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) r[3 - i] = static_cast<char>((n >> (8 * i)) & 0xff);
  auto t = static_cast<std::uint64_t>(ms);
  for (int i = 0; i < 8; ++i) r[11 - i] = static_cast<char>((t >> (8 * i)) & 0xff);
  return r + std::string(data);
}

std::vector<std::string> SegmentFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.starts_with("seg-")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class QueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<Queue> Open(Options opts = {}) {
    auto q = Queue::Open(dir_.Path() / "q", std::move(opts), clock_);
    EXPECT_TRUE(q.has_value()) << q.error().Message();
    return q ? std::move(*q) : nullptr;
  }
  fs::path Dir() const { return dir_.Path() / "q"; }
  base::Time Now() const { return clock_.Now(); }

  // Peeks and acknowledges everything, returning the data in order.
  static std::vector<std::string> Drain(Queue& q) {
    std::vector<std::string> out;
    while (auto r = q.Peek()) {
      out.push_back(r->data);
      q.Ack();
    }
    return out;
  }

  testing::TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(QueueTest, RecordFormatOnDisk) {
  auto q = Open();
  ASSERT_TRUE(q->Push("hi", base::Time::FromUnixMilli(0x0102030405)));
  ASSERT_TRUE(q->Push("", base::Time::FromUnixMilli(-1)));
  EXPECT_EQ(base::HexSpaced(ReadAll(Dir() / "seg-0000000000.q")),
            "00 00 00 02 00 00 00 01 02 03 04 05 68 69 "
            "00 00 00 00 FF FF FF FF FF FF FF FF");
  struct stat st {};
  ASSERT_EQ(::stat((Dir() / "seg-0000000000.q").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto r = q->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "hi");
  EXPECT_EQ(r->time.UnixMilli(), 0x0102030405);
  q->Ack();
  r = q->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "");
  EXPECT_EQ(r->time.UnixMilli(), -1);
}

// The cursor is saved at every acknowledgement (a run's once), and never made shorter: a text
// shorter than the one on disk is padded with leading zeros, so a write cut short by an abrupt end
// cannot leave old digits behind new ones.
TEST_F(QueueTest, CursorIsWrittenAtEveryAckAndNeverShrinks) {
  auto q = Open(Options{.segmentSize = 4096});
  ASSERT_TRUE(q->Push("abcd", Now()));
  EXPECT_FALSE(fs::exists(Dir() / "cursor"));  // nothing consumed yet
  ASSERT_TRUE(q->Peek());
  q->Ack();
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "0 16 1");  // no line end
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(q->Push("abcd", Now()));
  EXPECT_EQ(q->PeekRun(10).size(), 10u);
  q->Ack(10);
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "0 176 11");
  q->Ack();  // nothing handed out: nothing changes
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "0 176 11");
  ASSERT_TRUE(q->Peek());
  q->Ack();
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "0 192 12");
  // The head is read to its end and a new file follows: the next save names it.
  std::string big(3000, 'x');
  ASSERT_TRUE(q->Push(big, Now()));
  ASSERT_TRUE(q->Push(big, Now()));  // begins seg 1
  ASSERT_TRUE(q->Peek());
  q->Ack();
  ASSERT_TRUE(q->Peek());
  q->Ack();
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "01 3012 1");
  q->Close();
  EXPECT_EQ(ReadAll(Dir() / "cursor"), "01 3012 1");
  struct stat st {};
  ASSERT_EQ(::stat((Dir() / "cursor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = Open(Options{.segmentSize = 4096});
  EXPECT_EQ(again->Len(), 0);
}

TEST_F(QueueTest, PeekAckOrderAndFigures) {
  auto q = Open(Options{.segmentSize = 40});  // two records a file
  EXPECT_FALSE(q->Peek());
  q->Ack();  // nothing handed out: nothing happens
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(q->Push("record " + std::to_string(i), Now()));
  EXPECT_GT(SegmentFiles(Dir()).size(), 1u);
  auto s = q->Stats();
  EXPECT_EQ(s.records, 500);
  std::int64_t bytes = 0;
  for (int i = 0; i < 500; ++i)
    bytes += 12 + static_cast<std::int64_t>(("record " + std::to_string(i)).size());
  EXPECT_EQ(s.bytes, bytes);

  auto a = q->Peek();
  auto b = q->Peek();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, "record 0");
  EXPECT_EQ(b->data, "record 0");
  EXPECT_EQ(q->Len(), 500);
  q->Ack();
  q->Ack();  // the second Ack has nothing handed out
  EXPECT_EQ(q->Len(), 499);
  auto rest = Drain(*q);
  ASSERT_EQ(rest.size(), 499u);
  for (int i = 1; i < 500; ++i)
    ASSERT_EQ(rest[static_cast<std::size_t>(i - 1)], "record " + std::to_string(i));
  // Segments read to their end are deleted; the last one stays for appends.
  EXPECT_EQ(SegmentFiles(Dir()).size(), 1u);
  s = q->Stats();
  EXPECT_EQ(s.records, 0);
  EXPECT_EQ(s.bytes, 0);
  EXPECT_EQ(s.dropped, 0);
  EXPECT_EQ(base::WriteJson(ToJson(s)),
            R"({"records":0,"bytes":0,"dropped":0,"expired":0,"rejected":0,"overflowed":false,)"
            R"("oldestMs":0})");
}

// PeekRun hands out the oldest records in order, the same ones again until acknowledged, never
// past the end of the head segment; Ack(n) consumes at most what was handed out, and what was
// consumed stays consumed after Close.
TEST_F(QueueTest, PeekRunHandsOutARunUntilAcknowledged) {
  auto q = Open(Options{.segmentSize = 60});  // four records of 14 bytes a file
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q->Push("r" + std::to_string(i), Now()));
  auto data = [](const std::vector<Record>& run) {
    std::vector<std::string> out;
    for (const Record& r : run) out.push_back(r.data);
    return out;
  };
  EXPECT_THAT(data(q->PeekRun(3)), ElementsAre("r0", "r1", "r2"));
  EXPECT_THAT(data(q->PeekRun(3)), ElementsAre("r0", "r1", "r2"));
  EXPECT_THAT(data(q->PeekRun(10)), ElementsAre("r0", "r1", "r2", "r3"));  // the file ends
  EXPECT_EQ(q->Peek()->data, "r0");
  EXPECT_TRUE(q->PeekRun(0).empty());
  q->Ack(2);
  EXPECT_EQ(q->Len(), 8);
  EXPECT_THAT(data(q->PeekRun(10)), ElementsAre("r2", "r3"));
  q->Ack(5);  // two were handed out
  EXPECT_EQ(q->Len(), 6);
  EXPECT_THAT(data(q->PeekRun(10)), ElementsAre("r4", "r5", "r6", "r7"));
  q->Ack();
  EXPECT_THAT(data(q->PeekRun(2)), ElementsAre("r5", "r6"));
  q->Ack(2);
  q->Close();
  auto reopened = Open(Options{.segmentSize = 60});
  EXPECT_THAT(Drain(*reopened), ElementsAre("r7", "r8", "r9"));
}

// A run ends before an expired record; the next run skips it, counted as expired.
TEST_F(QueueTest, PeekRunEndsBeforeAnExpiredRecord) {
  auto q = Open(Options{.maxAge = base::minutes(1), .segmentSize = 4096});
  ASSERT_TRUE(q->Push("a", Now()));
  ASSERT_TRUE(q->Push("b", Now()));
  ASSERT_TRUE(q->Push("old", Now().Add(-base::minutes(2))));
  ASSERT_TRUE(q->Push("c", Now()));
  auto run = q->PeekRun(10);
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[1].data, "b");
  q->Ack(2);
  run = q->PeekRun(10);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].data, "c");
  EXPECT_EQ(q->Stats().expired, 1);
}

TEST(QueueOptions, Defaults) {
  struct Case {
    Options in;
    std::int64_t maxBytes, segmentSize;
    std::string overflow;
  } cases[] = {
      {{}, 52'428'800, 1'048'576, "drop-oldest"},
      {{.maxBytes = 1'048'576}, 1'048'576, 524'288, "drop-oldest"},
      {{.maxBytes = 6000, .segmentSize = 5000}, 6000, 4096, "drop-oldest"},
      {{.maxBytes = -1, .overflow = "alarm", .segmentSize = 2000}, 52'428'800, 2000, "alarm"},
      {{.maxBytes = 100'000'000, .segmentSize = -5}, 100'000'000, 1'048'576, "drop-oldest"},
  };
  for (const Case& c : cases) {
    Options o = WithDefaults(c.in);
    EXPECT_EQ(o.maxBytes, c.maxBytes);
    EXPECT_EQ(o.segmentSize, c.segmentSize) << c.in.maxBytes << " " << c.in.segmentSize;
    EXPECT_EQ(o.overflow, c.overflow);
  }
}

TEST_F(QueueTest, SegmentsStayWithinTheirSize) {
  auto q = Open(Options{.maxBytes = 6000, .segmentSize = 5000});
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(q->Push(std::string(100, 'x'), Now()));
  for (const std::string& name : SegmentFiles(Dir())) {
    EXPECT_LE(fs::file_size(Dir() / name), 4096u) << name;
  }
}

TEST_F(QueueTest, ReopenContinuesNumberingInANewFile) {
  fs::create_directories(Dir());
  WriteRaw(Dir() / "seg-0000000003.q", RecordBytes("a", 1));
  WriteRaw(Dir() / "seg-0000000007.q", RecordBytes("b", 2));
  auto q = Open();
  EXPECT_EQ(q->Len(), 2);
  ASSERT_TRUE(q->Push("c", Now()));
  EXPECT_THAT(SegmentFiles(Dir()),
              ElementsAre("seg-0000000003.q", "seg-0000000007.q", "seg-0000000008.q"));
  EXPECT_THAT(Drain(*q), ElementsAre("a", "b", "c"));
}

TEST_F(QueueTest, ReopenOrdersNumbersPastTenDigits) {
  fs::create_directories(Dir());
  WriteRaw(Dir() / "seg-9999999999.q", RecordBytes("first", 1));
  WriteRaw(Dir() / "seg-10000000000.q", RecordBytes("second", 2));
  auto q = Open();
  ASSERT_TRUE(q->Push("third", Now()));
  EXPECT_TRUE(fs::exists(Dir() / "seg-10000000001.q"));
  EXPECT_THAT(Drain(*q), ElementsAre("first", "second", "third"));
}

// What the scan at Open keeps of a damaged segment file.
TEST_F(QueueTest, ScanCutsDamage) {
  const std::string a = RecordBytes("alpha", 10);
  const std::string b = RecordBytes("bravo", 20);
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> kept;  // records offered
    std::int64_t sizeAfter;         // -1: the file is deleted
  } cases[] = {
      {"whole records", a + b, {"alpha", "bravo"}, static_cast<std::int64_t>((a + b).size())},
      {"torn data of the last record",
       a + b.substr(0, 14),
       {"alpha"},
       static_cast<std::int64_t>(a.size())},
      {"torn header of the last record",
       a + b.substr(0, 7),
       {"alpha"},
       static_cast<std::int64_t>(a.size())},
      {"only a partial header", a.substr(0, 5), {}, -1},
      {"empty file", "", {}, -1},
      // Damage inside a file: what runs whole to its end past the damage is kept too.
      {"length above 16 MiB",
       a + tarveloquin::testing::FromHex("01000001 0000000000000001") + std::string(64, 'z') + b,
       {"alpha", "bravo"},
       static_cast<std::int64_t>((a + b).size())},
      {"length of exactly 16 MiB that is not there",
       a + tarveloquin::testing::FromHex("01000000 0000000000000001") + b,
       {"alpha", "bravo"},
       static_cast<std::int64_t>((a + b).size())},
      {"length above 16 MiB with nothing whole after it",
       a + tarveloquin::testing::FromHex("01000001 0000000000000001") + std::string(64, 'z'),
       {"alpha"},
       static_cast<std::int64_t>(a.size())},
      // Zeros read as empty records that chain along: the search past the damage stays one pass.
      {"damaged header and then a long run of zeros",
       a + std::string(12, '\xff') + std::string(300'001, '\0'),
       {"alpha"},
       static_cast<std::int64_t>(a.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    WriteRaw(Dir() / "seg-0000000000.q", c.content);
    auto q = Open();
    EXPECT_EQ(q->Len(), static_cast<std::int64_t>(c.kept.size()));
    if (c.sizeAfter < 0) {
      EXPECT_FALSE(fs::exists(Dir() / "seg-0000000000.q"));
    } else {
      EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(Dir() / "seg-0000000000.q")), c.sizeAfter);
    }
    EXPECT_EQ(Drain(*q), c.kept);
  }
}

// A file damaged while the process was stopped is read as far as it can be, and what it lost is
// told: the records past a damaged header are kept, the loss counted by the size of the gap.
TEST_F(QueueTest, DamageFoundAtOpenIsReadPastAndTold) {
  std::string file;
  std::vector<std::string> all;
  for (int i = 0; i < 100; ++i) {
    all.push_back(fmt::format("{{\"n\":{:04d}}}", i));
    file += RecordBytes(all.back(), 1000 + i);
  }
  const std::size_t rec = file.size() / 100;
  struct Case {
    const char* name;
    std::size_t at;     // where the damage begins
    std::string bytes;  // written over the file there
    std::int64_t kept;  // records offered
    std::int64_t lost;  // told as lost
  } cases[] = {
      {"first header", 0, std::string(12, '\xff'), 99, 1},
      {"first header zeroed", 0, std::string(12, '\0'), 100, 1},  // reads as an empty record
      {"a header inside", 40 * rec, std::string(4, '\x7f'), 99, 1},
      {"three records inside", 10 * rec, std::string(3 * rec, 'q'), 97, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    std::string damaged = file;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    WriteRaw(Dir() / "seg-0000000003.q", damaged);
    auto q = Open();
    EXPECT_EQ(q->Len(), c.kept);
    auto losses = q->StartLosses();
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_EQ(losses[0].file, "seg-0000000003.q");
    EXPECT_EQ(losses[0].lost, c.lost);
    EXPECT_THAT(losses[0].reason, HasSubstr("were damaged"));
    std::vector<std::string> got = Drain(*q);
    EXPECT_EQ(got.back(), all.back());
    // What is kept is in order and whole: a run of the file's own records.
    for (const std::string& d : got) {
      if (!d.empty()) {
        EXPECT_THAT(all, ::testing::Contains(d));
      }
    }
    q.reset();
    EXPECT_TRUE(Open()->StartLosses().empty());  // the file was written again without the damage
  }
}

// A weigher tells how many messages a record stands for: what the queue discards unread is told
// in messages, also for records found on disk at Open, while its Stats count records.
TEST_F(QueueTest, DiscardsAreWeighed) {
  auto weigh = [](std::string_view prefix) -> std::int64_t {
    return prefix.starts_with("w") ? prefix[1] - '0' : 1;
  };
  {
    auto q = Open(Options{.maxBytes = 8192, .segmentSize = 4096});
    q->SetWeigher(weigh);
    std::string pad(1000, '.');
    for (std::string w : {"w5", "w3", "x", "w2"}) ASSERT_TRUE(q->Push(w + pad, Now()));
    ASSERT_TRUE(q->Peek());
    q->Ack();  // the 5 are delivered
    // The sixth record fills past the limit: the first file goes, with 3 + 1 + 2 messages unread
    // in 3 records.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Push("w4" + pad, Now()));
    EXPECT_EQ(q->Discarded().oldest, 6);
    EXPECT_EQ(q->Stats().dropped, 3);
    ASSERT_TRUE(q->Peek());
    q->Ack();  // one of the 4s is delivered
  }
  // Found on disk: weighed when the weigher is set, the consumed part of the head left out.
  clock_.Advance(base::minutes(5));
  auto q = Open(Options{.maxAge = base::minutes(1)});
  q->SetWeigher(weigh);
  EXPECT_FALSE(q->Peek());
  EXPECT_EQ(q->Discarded().expired, 20);
  EXPECT_EQ(q->Stats().expired, 5);
}

TEST_F(QueueTest, ForeignNamesAreLeftAlone) {
  fs::create_directories(Dir());
  WriteRaw(Dir() / "seg-x.q", "not a segment");
  WriteRaw(Dir() / "seg-.q", "");
  WriteRaw(Dir() / "seg--1.q", RecordBytes("negative", 1));
  WriteRaw(Dir() / "seg-0000000002.q.bak", RecordBytes("backup", 1));
  // A number the queue could not count on from.
  WriteRaw(Dir() / "seg-9223372036854775807.q", RecordBytes("last", 1));
  auto q = Open();
  EXPECT_EQ(q->Len(), 0);
  ASSERT_TRUE(q->Push("new", Now()));
  EXPECT_EQ(ReadAll(Dir() / "seg-x.q"), "not a segment");
  EXPECT_TRUE(fs::exists(Dir() / "seg-.q"));
  EXPECT_TRUE(fs::exists(Dir() / "seg--1.q"));
  EXPECT_TRUE(fs::exists(Dir() / "seg-0000000002.q.bak"));
  EXPECT_TRUE(fs::exists(Dir() / "seg-9223372036854775807.q"));
  EXPECT_TRUE(fs::exists(Dir() / "seg-0000000000.q"));
}

// A cursor is taken only when it fits the head segment; otherwise reading starts at its start.
TEST_F(QueueTest, CursorCases) {
  // Head segment 5 with four records of 40 bytes each (28 data bytes).
  std::string seg;
  for (int i = 0; i < 4; ++i) seg += RecordBytes(std::string(27, 'a') + std::to_string(i), i);
  struct Case {
    std::string cursor;
    std::int64_t left;  // records offered
  } cases[] = {
      {"5 120 3", 1}, {"5 0 0", 4},     {"5 160 4", 0},  {"5 120 3\n", 4},
      {"4 120 3", 4}, {"6 120 3", 4},   {"5 200 3", 4},  {"5 120 5", 4},
      {"5 100 3", 4}, {"5 120 2", 4},   {"5 120", 4},    {"5  120 3", 4},
      {"x 120 3", 4}, {"5 120 3 1", 4}, {"-5 120 3", 4}, {"", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("cursor \"" + c.cursor + "\"");
    fs::remove_all(Dir());
    fs::create_directories(Dir());
    WriteRaw(Dir() / "seg-0000000005.q", seg);
    WriteRaw(Dir() / "seg-0000000009.q", RecordBytes("later", 9));
    WriteRaw(Dir() / "cursor", c.cursor);
    auto q = Open();
    EXPECT_EQ(q->Len(), c.left + 1);
    auto got = Drain(*q);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.left + 1));
    if (c.left > 0) {
      EXPECT_EQ(got[0], std::string(27, 'a') + std::to_string(4 - c.left));
    }
    EXPECT_EQ(got.back(), "later");
  }
}

TEST_F(QueueTest, AbruptEndRepeatsNothingAcknowledged) {
  auto q = Open();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(q->Push(std::to_string(i), Now()));
  for (int i = 0; i < 70; ++i) {
    ASSERT_TRUE(q->Peek());
    q->Ack();
  }
  // The files as they are now are what an abrupt end leaves behind.
  fs::path copy = dir_.Path() / "copy";
  fs::copy(Dir(), copy);
  q->Close();
  q.reset();

  auto crashed = Queue::Open(copy, {}, clock_);
  ASSERT_TRUE(crashed);
  EXPECT_EQ((*crashed)->Len(), 50);
  EXPECT_EQ((*crashed)->Peek()->data, "70");

  auto reopened = Open();
  EXPECT_EQ(reopened->Len(), 50);
  EXPECT_EQ(reopened->Peek()->data, "70");
}

TEST_F(QueueTest, CursorNamingADeletedHeadIsIgnored) {
  auto q = Open(Options{.segmentSize = 4096});
  std::string big(1000, 'x');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->Push(big + std::to_string(i), Now()));  // 4 per file
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(q->Peek());
    q->Ack();
  }
  WriteRaw(Dir() / "cursor", "0 4048 4");  // as if saved before the head was deleted
  fs::path copy = dir_.Path() / "copy";
  fs::copy(Dir(), copy);
  auto crashed = Queue::Open(copy, {}, clock_);
  ASSERT_TRUE(crashed);
  EXPECT_EQ((*crashed)->Len(), 4);  // the second file is read from its start
  EXPECT_EQ((*crashed)->Peek()->data, big + "4");
}

// A folder whose segments are all gone (expired, or an empty file left by an abrupt end) starts
// numbering at 0 again: a cursor left from the old segment 0 must not skip records of the new one.
TEST_F(QueueTest, CursorWithoutAnySegmentIsForgotten) {
  fs::create_directories(Dir());
  WriteRaw(Dir() / "seg-0000000001.q", "");  // begun, then the end came before its first record
  WriteRaw(Dir() / "cursor", "0 26 2");
  auto q = Open();
  EXPECT_EQ(q->Len(), 0);
  for (const char* s : {"a", "b", "c"}) ASSERT_TRUE(q->Push(s, Now()));  // 13 bytes each
  // The files as they are now are what another abrupt end leaves behind.
  fs::path copy = dir_.Path() / "copy";
  fs::copy(Dir(), copy);
  auto crashed = Queue::Open(copy, {}, clock_);
  ASSERT_TRUE(crashed);
  EXPECT_THAT(Drain(**crashed), ElementsAre("a", "b", "c"));
}

// Records that do not fit.
TEST_F(QueueTest, TooLargeIsRefusedUnderEveryPolicy) {
  for (const char* policy : {"drop-oldest", "stop-buffering", "alarm"}) {
    SCOPED_TRACE(policy);
    fs::remove_all(Dir());
    auto q = Open(Options{.maxBytes = 100, .overflow = policy});
    ASSERT_TRUE(q->Push(std::string(80, 'a'), Now()));
    auto st = q->Push(std::string(89, 'b'), Now());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "message of 89 bytes is larger than the whole buffer");
    EXPECT_FALSE(base::Is(st.error(), kFull));
    auto s = q->Stats();
    EXPECT_EQ(s.rejected, 1);
    EXPECT_FALSE(s.overflowed);
    EXPECT_EQ(s.records, 1);  // nothing was dropped for it
  }
}

TEST_F(QueueTest, RecordsAboveTheScanLimitAreRefused) {
  auto q = Open(Options{.maxBytes = 64 << 20});
  auto st = q->Push(std::string(16'777'217, 'a'), Now());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("message of 16777217 bytes is larger than"));
  EXPECT_EQ(q->Stats().rejected, 1);
  // The largest accepted record survives a restart.
  ASSERT_TRUE(q->Push(std::string(16'777'216, 'b'), Now()));
  q.reset();
  auto again = Open(Options{.maxBytes = 64 << 20});
  auto r = again->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data.size(), 16'777'216u);
}

TEST_F(QueueTest, DropOldestDeletesWholeSegments) {
  // One segment only: it is deleted with its unread records and a new file begins.
  auto q = Open(Options{.maxBytes = 100});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Push(std::string(18, 'a' + i), Now()));  // 90 bytes
  ASSERT_TRUE(q->Peek());
  q->Ack();
  ASSERT_TRUE(q->Push(std::string(18, 'z'), Now()));  // 60 + 30 fits
  ASSERT_TRUE(q->Push(std::string(18, 'y'), Now()));  // 90 + 30 does not
  auto s = q->Stats();
  EXPECT_EQ(s.dropped, 3);
  EXPECT_EQ(s.records, 1);
  EXPECT_FALSE(s.overflowed);
  EXPECT_THAT(SegmentFiles(Dir()), ElementsAre("seg-0000000001.q"));
  EXPECT_THAT(Drain(*q), ElementsAre(std::string(18, 'y')));
}

TEST_F(QueueTest, DropOldestKeepsTheNewestSegments) {
  auto q = Open(Options{.maxBytes = 10'000, .segmentSize = 4096});
  for (int i = 0; i < 30; ++i)
    ASSERT_TRUE(q->Push(std::string(988, 'a') + std::to_string(i % 10), Now()));
  auto s = q->Stats();
  EXPECT_LE(s.bytes, 10'000);
  EXPECT_EQ(s.records + s.dropped, 30);
  auto got = Drain(*q);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::string(988, 'a') + "9");
}

// Records handed out for sending when drop-oldest discards their file: those the sender then
// acknowledges arrived and are not counted dropped; those it does not are, at the next read.
TEST_F(QueueTest, RecordsOnTheirWayWhenTheirFileGoesCountByWhatBecomesOfThem) {
  for (const bool delivered : {true, false}) {
    SCOPED_TRACE(delivered ? "acknowledged" : "not acknowledged");
    testing::TempDir dir;
    auto opened = Queue::Open(dir / "q", Options{.maxBytes = 8192, .segmentSize = 4096}, clock_);
    ASSERT_TRUE(opened);
    Queue& q = **opened;
    q.SetWeigher([](std::string_view p) -> std::int64_t { return p[0] == 'b' ? 50 : 1; });
    const std::string pad(1000, '.');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.Push("b" + pad, Now()));  // batches of 50
    ASSERT_EQ(q.PeekRun(2).size(), 2U);                                 // on their way
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.Push("x" + pad, Now()));  // the first file goes
    EXPECT_EQ(q.Stats().dropped, 2);
    EXPECT_EQ(q.Discarded().oldest, 100);
    if (delivered) q.Ack(2);
    auto next = q.Peek();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data, "x" + pad);
    EXPECT_EQ(q.Stats().dropped, delivered ? 2 : 4);
    EXPECT_EQ(q.Discarded().oldest, delivered ? 100 : 200);
  }
}

TEST_F(QueueTest, RefusingPoliciesReportFullUntilThereIsRoom) {
  for (const char* policy : {"stop-buffering", "alarm", "anything else"}) {
    SCOPED_TRACE(policy);
    fs::remove_all(Dir());
    auto q = Open(Options{.maxBytes = 100, .overflow = policy});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Push(std::string(18, 'a'), Now()));
    auto st = q->Push(std::string(18, 'b'), Now());
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), kFull));
    EXPECT_EQ(st.error().Message(), "store and forward buffer is full");
    EXPECT_TRUE(q->Stats().overflowed);
    EXPECT_FALSE(q->Push(std::string(18, 'b'), Now()));
    EXPECT_TRUE(q->Stats().overflowed);
    ASSERT_TRUE(q->Peek());
    q->Ack();
    EXPECT_TRUE(q->Stats().overflowed);  // until the next successful Push
    ASSERT_TRUE(q->Push(std::string(18, 'c'), Now()));
    auto s = q->Stats();
    EXPECT_FALSE(s.overflowed);
    EXPECT_EQ(s.rejected, 2);
    EXPECT_EQ(s.dropped, 0);
    EXPECT_EQ(s.records, 3);
  }
}

TEST_F(QueueTest, RecordLimitIsCountedNotMeasured) {
  auto q = Open(Options{.maxRecords = 3, .overflow = "stop-buffering"});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Push("x", Now()));
  EXPECT_TRUE(base::Is(q->Push("x", Now()).error(), kFull));
}

TEST_F(QueueTest, ExpiryByAge) {
  auto q = Open(Options{.maxAge = base::minutes(1), .segmentSize = 4096});
  ASSERT_TRUE(q->Push("old", Now().Add(-base::minutes(2))));
  ASSERT_TRUE(q->Push("fresh", Now()));
  auto r = q->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "fresh");
  EXPECT_EQ(q->Stats().expired, 1);

  // A record held by Peek that grows too old before its Ack is dropped on the next Peek.
  clock_.Advance(base::seconds(61));
  EXPECT_FALSE(q->Peek());
  EXPECT_EQ(q->Stats().expired, 2);
}

TEST_F(QueueTest, ExpiredSegmentsAreDeletedWhole) {
  auto q = Open(Options{.maxAge = base::minutes(1), .segmentSize = 4096});
  std::string big(1000, 'o');
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q->Push(big, Now()));  // two files of four
  clock_.Advance(base::minutes(2));
  ASSERT_TRUE(q->Push("new", Now()));  // a third file
  auto r = q->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "new");
  EXPECT_EQ(q->Stats().expired, 8);
  EXPECT_EQ(SegmentFiles(Dir()).size(), 1u);
}

TEST_F(QueueTest, OldestAgeStaysWhileTheOnlySegmentRemains) {
  auto q = Open();
  EXPECT_EQ(q->Stats().oldestMs, 0);
  ASSERT_TRUE(q->Push("a", Now()));
  clock_.Advance(base::milliseconds(1500));
  ASSERT_TRUE(q->Peek());
  q->Ack();
  auto s = q->Stats();
  EXPECT_EQ(s.records, 0);
  EXPECT_EQ(s.oldestMs, 1500);
}

TEST_F(QueueTest, UnopenableHeadIsDroppedAndCounted) {
  auto q = Open(Options{.segmentSize = 4096});
  std::string big(1000, 'h');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Push(big + std::to_string(i), Now()));
  fs::remove(Dir() / "seg-0000000000.q");
  auto r = q->Peek();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, big + "4");
  EXPECT_EQ(q->Stats().dropped, 4);
}

TEST_F(QueueTest, UnreadableRecordDoesNotStallTheQueue) {
  auto q = Open(Options{.segmentSize = 4096});
  std::string big(1000, 'h');
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(q->Push(big + std::to_string(i), Now()));
  ASSERT_TRUE(q->Peek());
  q->Ack();
  // The head file loses its later records behind the queue's back: reads fail.
  fs::resize_file(Dir() / "seg-0000000000.q", 1500);
  EXPECT_FALSE(q->Peek());
  EXPECT_FALSE(q->Peek());  // tried again
  auto r = q->Peek();       // then given up
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, big + "4");
  EXPECT_EQ(q->Stats().dropped, 3);
}

TEST_F(QueueTest, SegmentThatCannotBeCreatedLeavesTheQueueUsable) {
  fs::create_directories(Dir() / "seg-0000000000.q");  // a folder where the file should go
  auto q = Open();
  auto st = q->Push("a", Now());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("seg-0000000000.q"));
  EXPECT_EQ(q->Len(), 0);
  ASSERT_TRUE(q->Push("b", Now()));
  EXPECT_THAT(Drain(*q), ElementsAre("b"));
}

// A file-size limit makes appends fail part-way, as a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_;
};

TEST_F(QueueTest, FailedAppendIsCutOffAndTheQueueGoesOn) {
  auto q = Open();
  {
    FileSizeLimit limit(100);
    ASSERT_TRUE(q->Push(std::string(40, 'a'), Now()));  // 52 bytes
    auto st = q->Push(std::string(40, 'b'), Now());     // only 48 of 52 bytes fit
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("seg-0000000000.q"));
  }
  EXPECT_EQ(fs::file_size(Dir() / "seg-0000000000.q"), 52u);
  ASSERT_TRUE(q->Push("c", Now()));
  EXPECT_THAT(SegmentFiles(Dir()), ElementsAre("seg-0000000000.q", "seg-0000000001.q"));
  q.reset();
  auto again = Open();
  EXPECT_THAT(Drain(*again), ElementsAre(std::string(40, 'a'), "c"));
}

TEST_F(QueueTest, FailedFirstAppendLeavesNoEmptySegment) {
  auto q = Open();
  {
    FileSizeLimit limit(10);
    ASSERT_FALSE(q->Push(std::string(40, 'a'), Now()));
  }
  EXPECT_TRUE(SegmentFiles(Dir()).empty());
  auto s = q->Stats();
  EXPECT_EQ(s.records, 0);
  EXPECT_EQ(s.oldestMs, 0);
  ASSERT_TRUE(q->Push("b", Now()));
  EXPECT_THAT(Drain(*q), ElementsAre("b"));
}

TEST_F(QueueTest, FolderThatCannotBeCreatedFailsOpen) {
  WriteRaw(dir_.Path() / "file", "x");
  auto q = Queue::Open(dir_.Path() / "file" / "q", {}, clock_);
  EXPECT_FALSE(q.has_value());
}

TEST_F(QueueTest, ConcurrentProducersKeepTheirOwnOrder) {
  auto q = Open(Options{.segmentSize = 4096});
  constexpr int kProducers = 4;
  constexpr int kEach = 400;
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(q->Push(std::to_string(p) + ":" + std::to_string(i), Now()));
        (void)q->Stats();
      }
    });
  }
  std::vector<int> next(kProducers, 0);
  int got = 0;
  ASSERT_TRUE(testing::WaitUntil([&] {
    while (auto r = q->Peek()) {
      auto colon = r->data.find(':');
      int p = std::stoi(r->data.substr(0, colon));
      int i = std::stoi(r->data.substr(colon + 1));
      EXPECT_EQ(i, next[static_cast<std::size_t>(p)]++);
      q->Ack();
      ++got;
    }
    return got == kProducers * kEach;
  }));
}

}  // namespace
}  // namespace tarveloquin::storeforward
