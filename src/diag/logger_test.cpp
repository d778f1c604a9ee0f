#include "diag/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::diag {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::ScopedTz;

std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// 2025-03-07T13:05:09.042999Z
base::Time Moment() {
  return base::Time::FromUnixNano(1741352709042999000LL, base::Time::Zone::kLocal);
}

TEST(LoggerTest, FileLineFormatUsesTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* level;
    const char* want;
  };
  const Case cases[] = {
      {"CET-1", "info", "2025-03-07T14:05:09.042+01:00 INFO    shutting down\n"},
      {"EST+5", "Warning", "2025-03-07T08:05:09.042-05:00 WARNING shutting down\n"},
      {"IST-5:30", "ERROR", "2025-03-07T18:35:09.042+05:30 ERROR   shutting down\n"},
      {"UTC0", "debug", "2025-03-07T13:05:09.042Z DEBUG   shutting down\n"},
      {"UTC0", "warn", "2025-03-07T13:05:09.042Z INFO    shutting down\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.level);
    ScopedTz tz(c.tz);
    TempDir dir;
    base::FakeClock clock(Moment());
    Logger log(dir.Path(), false, clock);
    log.SetLevel("debug");
    log.Log(c.level, "shutting down");
    EXPECT_EQ(Slurp(dir / "gateway.log"), c.want);
  }
}

// A message is one line of UTF-8 in the file whatever it holds: controls, line separators and
// bytes that are not UTF-8 become visible escapes, the rest (letters in any script, backslashes)
// stays as given. The ring keeps the message as logged.
TEST(LoggerTest, ControlCharactersCannotForgeALine) {
  struct Case {
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Jürgen Ωμέγα 東京 \\n", "Jürgen Ωμέγα 東京 \\n"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"x\x1b[2Jy", "x\\x1b[2Jy"},
      {std::string("n\0l", 3), "n\\x00l"},
      {"del\x7f bel\a", "del\\x7f bel\\x07"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85 nbsp\xc2\xa0",
       "csi\\u009b2J nel\\u0085 nbsp\xc2\xa0"},
      // Bytes that are not UTF-8, and the separators some readers break lines at.
      {"lone \x9b and cut \xc2", "lone \\x9b and cut \\xc2"},
      {"over\xc0\xaflong \xed\xa0\x80sur \xff", "over\\xc0\\xaflong \\xed\\xa0\\x80sur \\xff"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9 \xe2\x80\xa7", "ls\\u2028ps\\u2029 \xe2\x80\xa7"},
      // Four-byte characters are kept byte for byte; one cut short, or past U+10FFFF, is bytes.
      {"gear \xf0\x9f\x94\xa7\xf0\x90\x80\x80 cut \xf0\x9f\x94|big \xf4\x90\x80\x80",
       "gear \xf0\x9f\x94\xa7\xf0\x90\x80\x80 cut \\xf0\\x9f\\x94|big "
       "\\xf4\\x90\\x80\\x80"},
  };
  ScopedTz tz("UTC0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    base::FakeClock clock(Moment());
    Logger log(dir.Path(), false, clock);
    log.Log("info", c.message);
    EXPECT_EQ(Slurp(dir / "gateway.log"), "2025-03-07T13:05:09.042Z INFO    " + c.want + "\n");
    EXPECT_EQ(log.Recent("", 1).front().message, c.message);
  }
}

TEST(LoggerTest, LevelsAndThreshold) {
  Logger log("", false);
  EXPECT_EQ(log.Path(), "");
  log.Log("WARNING", "a");
  log.Log("Warning", "b");
  log.Log("warn", "c");
  log.SetLevel("warning");
  log.Log("info", "dropped");
  log.Log("debug", "dropped");
  log.SetLevel("loud");  // not a level: unchanged
  log.Log("info", "dropped");
  log.Log("error", "d");
  auto got = log.Recent("", 10);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].message, "d");
  EXPECT_EQ(got[0].id, 4u);  // skipped entries use up no ID
  EXPECT_EQ(got[0].level, "error");
  EXPECT_EQ(got[1].level, "info");  // "warn" is not a level word
  EXPECT_EQ(got[2].level, "warning");
  EXPECT_EQ(got[3].level, "warning");
  EXPECT_EQ(got[3].id, 1u);
}

TEST(LoggerTest, RecentFiltersNewestFirst) {
  Logger log("", false);
  EXPECT_EQ(base::WriteJson(EntriesJson(log.Recent("", 10))), "[]");
  log.SetLevel("debug");
  const char* levels[] = {"error", "debug", "info", "error", "warning", "error"};
  for (int i = 0; i < 6; i++) log.Log(levels[i], std::to_string(i + 1));
  auto ids = [](const std::vector<Entry>& es) {
    std::vector<std::uint64_t> out;
    for (const auto& e : es) out.push_back(e.id);
    return out;
  };
  EXPECT_EQ(ids(log.Recent("error", 10)), (std::vector<std::uint64_t>{6, 4, 1}));
  EXPECT_EQ(ids(log.Recent("ERROR", 2)), (std::vector<std::uint64_t>{6, 4}));
  EXPECT_EQ(ids(log.Recent("warning", 10)), (std::vector<std::uint64_t>{6, 5, 4, 1}));
  EXPECT_EQ(ids(log.Recent("", 10)), (std::vector<std::uint64_t>{6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(ids(log.Recent("verbose", 3)), (std::vector<std::uint64_t>{6, 5, 4}));
}

TEST(LoggerTest, EntryJson) {
  ScopedTz tz("CET-1");
  base::FakeClock clock(base::Time::FromUnixNano(1741352709042500000LL, base::Time::Zone::kLocal));
  Logger log("", false, clock);
  log.Log("info", "a <b>");
  EXPECT_EQ(base::WriteJson(EntriesJson(log.Recent("", 1))),
            R"([{"id":1,"time":"2025-03-07T14:05:09.0425+01:00","level":"info",)"
            R"("message":"a \u003cb\u003e"}])");
}

TEST(LoggerTest, RingKeepsTheNewest2000) {
  Logger log("", false);
  for (int i = 0; i < 2001; i++) log.Log("info", "x");
  auto all = log.Recent("", 5000);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().id, 2001u);
  EXPECT_EQ(all.back().id, 2u);
}

TEST(LoggerTest, SetRotationHoldsToLimits) {
  struct Case {
    std::int64_t bytes;
    int keep;
    std::int64_t wantBytes;
    int wantKeep;
  };
  const Case cases[] = {
      {512000, 0, kMiB, 5},
      {0, 80, 3 * kMiB, 50},
      {-1, -1, 3 * kMiB, 5},
      {10 * kMiB, 7, 10 * kMiB, 7},
      {5 * 1024 * kMiB, 1, 1024 * kMiB, 1},
  };
  for (const auto& c : cases) {
    Logger log("", false);
    log.SetRotation(c.bytes, c.keep);
    EXPECT_EQ(log.Rotation(), std::make_pair(c.wantBytes, c.wantKeep)) << c.bytes << " " << c.keep;
  }
}

// Logs a message that makes a line of exactly `lineBytes` bytes.
class RotationTest : public ::testing::Test {
 protected:
  RotationTest() : tz_("UTC0"), clock_(Moment()) {}

  std::unique_ptr<Logger> Make() {
    auto log = std::make_unique<Logger>(dir_.Path(), false, clock_);
    log->SetRotation(kMiB, 5);
    return log;
  }
  void Line(Logger& log, std::int64_t lineBytes, char fill) {
    std::size_t overhead = FormatLine(Entry{0, clock_.Now(), "info", ""}).size();
    log.Log("info", std::string(static_cast<std::size_t>(lineBytes) - overhead, fill));
  }
  std::int64_t Size(const std::string& name) {
    std::error_code ec;
    auto s = fs::file_size(dir_ / name, ec);
    return ec ? -1 : static_cast<std::int64_t>(s);
  }
  // The fill character of a file's first line (each test line is one repeated character).
  char Fill(const std::string& name) {
    std::string s = Slurp(dir_ / name);
    auto pos = s.find("INFO    ");
    return pos == std::string::npos || pos + 8 >= s.size() ? '?' : s[pos + 8];
  }

  ScopedTz tz_;
  base::FakeClock clock_;
  TempDir dir_;
};

TEST_F(RotationTest, ExactlyAtTheLimitThenOneByteOver) {
  auto log = Make();
  Line(*log, kMiB - 100, 'a');
  Line(*log, 100, 'b');  // brings the file exactly to the limit
  EXPECT_EQ(Size("gateway.log"), kMiB);
  EXPECT_EQ(Size("gateway.log.1"), -1);
  Line(*log, 40, 'c');
  EXPECT_EQ(Size("gateway.log.1"), kMiB);
  EXPECT_EQ(Size("gateway.log"), 40);
}

TEST_F(RotationTest, OneByteOverRotatesFirst) {
  auto log = Make();
  Line(*log, kMiB - 100, 'a');
  Line(*log, 101, 'b');
  EXPECT_EQ(Size("gateway.log.1"), kMiB - 100);
  EXPECT_EQ(Size("gateway.log"), 101);
  EXPECT_EQ(Fill("gateway.log"), 'b');
}

TEST_F(RotationTest, ExistingFileCountsTowardTheLimit) {
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "gateway.log", std::string(kMiB - 50, 'x')));
  auto log = Make();
  Line(*log, 50, 'a');
  EXPECT_EQ(Size("gateway.log"), kMiB);
  Line(*log, 51, 'b');
  EXPECT_EQ(Size("gateway.log.1"), kMiB);
  EXPECT_EQ(Size("gateway.log"), 51);
}

TEST_F(RotationTest, LineLongerThanTheLimit) {
  auto log = Make();
  Line(*log, kMiB + 10, 'a');  // rotates even the empty file, then is written whole
  EXPECT_EQ(Size("gateway.log.1"), 0);
  EXPECT_EQ(Size("gateway.log"), kMiB + 10);
  Line(*log, 60, 'b');  // the oversized file rotates at the next line
  EXPECT_EQ(Size("gateway.log.2"), 0);
  EXPECT_EQ(Size("gateway.log.1"), kMiB + 10);
  EXPECT_EQ(Size("gateway.log"), 60);
}

TEST_F(RotationTest, KeepOneReplacesTheOlderFile) {
  auto log = Make();
  log->SetRotation(0, 1);
  for (char c : std::string("abcd")) Line(*log, kMiB, c);
  EXPECT_EQ(Fill("gateway.log"), 'd');
  EXPECT_EQ(Fill("gateway.log.1"), 'c');
  EXPECT_EQ(Size("gateway.log.2"), -1);
}

TEST_F(RotationTest, LoweringKeepLeavesOlderFilesAlone) {
  auto log = Make();
  for (char c : std::string("abcdef")) Line(*log, kMiB, c);
  // gateway.log holds f, .1 e, .2 d, .3 c, .4 b, .5 a.
  EXPECT_EQ(Fill("gateway.log.5"), 'a');
  log->SetRotation(0, 2);
  Line(*log, kMiB, 'g');
  EXPECT_EQ(Fill("gateway.log"), 'g');
  EXPECT_EQ(Fill("gateway.log.1"), 'f');
  EXPECT_EQ(Fill("gateway.log.2"), 'e');
  EXPECT_EQ(Fill("gateway.log.3"), 'c');
  EXPECT_EQ(Fill("gateway.log.4"), 'b');
  EXPECT_EQ(Fill("gateway.log.5"), 'a');
}

TEST(LoggerTest, SubscribersAndRingOutliveClose) {
  TempDir dir;
  Logger log(dir.Path(), false);
  EXPECT_EQ(log.Path(), (dir / "gateway.log").string());
  std::vector<std::string> seen;
  // Reading the logger back from a subscriber deadlocks if subscribers run under its lock.
  auto remove = log.Subscribe([&](const Entry& e) {
    seen.push_back(e.message + "/" + std::to_string(log.Recent("", 10).size()));
  });
  log.Log("info", "before");
  log.Close();
  log.Close();
  auto size = fs::file_size(dir / "gateway.log");
  log.Log("info", "after");
  remove();
  remove();
  log.Log("info", "unseen");
  EXPECT_EQ(seen, (std::vector<std::string>{"before/1", "after/2"}));
  EXPECT_EQ(log.Recent("", 10).size(), 3u);
  EXPECT_EQ(fs::file_size(dir / "gateway.log"), size);
}

TEST(LoggerTest, FolderThatCannotBeCreatedLeavesNoFile) {
  TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "blocker", "x"));
  Logger log(dir / "blocker" / "logs", false);
  log.Log("error", "still kept");
  EXPECT_EQ(log.Recent("error", 1).size(), 1u);
}

TEST(LoggerTest, FolderAndFileModesAndEcho) {
  TempDir dir;
  {
    Logger log(dir / "data" / "logs", false);
    log.Log("info", "x");
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat((dir / "data" / "logs" / "gateway.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto echo = [] {
    ScopedTz tz("UTC0");
    base::FakeClock clock(Moment());
    Logger log("", true, clock);
    log.Log("warning", "to stderr");
    std::_Exit(0);
  };
  EXPECT_EXIT(echo(), ::testing::ExitedWithCode(0),
              "^2025-03-07T13:05:09.042Z WARNING to stderr\n$");
}

TEST(LoggerTest, BoundFunctionOutlivesTheLogger) {
  LogFn fn;
  std::vector<std::string> seen;
  {
    Logger log("", false);
    log.Subscribe([&](const Entry& e) { seen.push_back(e.message); });
    fn = log.Fn();
    Logf(fn, "info", "n={}", 1);
  }
  Logf(fn, "info", "n={}", 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"n=1", "n=2"}));
}

TEST(LoggerTest, ConcurrentLinesAppearInIdOrder) {
  TempDir dir;
  Logger log(dir.Path(), false);
  std::atomic<int> delivered{0};
  log.Subscribe([&](const Entry&) { delivered++; });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 250; i++) log.Logf("info", "t{} i{}", t, i);
      });
    }
  }
  EXPECT_EQ(delivered.load(), 1000);
  auto ring = log.Recent("", 1000);  // newest first
  std::istringstream file(Slurp(dir / "gateway.log"));
  std::string line;
  std::size_t n = 0;
  while (std::getline(file, line)) {
    ASSERT_LT(n, ring.size());
    const Entry& e = ring[ring.size() - 1 - n];
    EXPECT_EQ(e.id, n + 1);
    EXPECT_EQ(line.substr(line.size() - e.message.size()), e.message);
    n++;
  }
  EXPECT_EQ(n, 1000u);
}

// A file that stops taking data (here a pipe nobody reads, as a stuck disk) holds up only the
// task that is writing: the others log, read the ring and subscribe meanwhile, and every line
// still arrives whole and in order.
TEST(LoggerTest, StuckFileHoldsUpOnlyTheWriter) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "gateway.log").c_str(), 0640), 0);
  int reader = ::open((dir / "gateway.log").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ScopedTz tz("UTC0");
  base::FakeClock clock(Moment());
  Logger log(dir.Path(), false, clock);
  const std::string big(200000, 'x');  // more than a pipe holds
  auto writer = std::async(std::launch::async, [&] { log.Log("info", big); });
  ASSERT_TRUE(testing::WaitUntil([&] {
    int waiting = 0;
    return ::ioctl(reader, FIONREAD, &waiting) == 0 && waiting >= 4096 &&
           ::fcntl(reader, F_GETPIPE_SZ) == waiting;
  }));
  auto others = std::async(std::launch::async, [&] {
    log.Log("warning", "second");
    auto remove = log.Subscribe([](const Entry&) {});
    remove();
    return log.Recent("", 10).size();
  });
  bool free = others.wait_for(std::chrono::seconds(10)) == std::future_status::ready;

  // Read the pipe empty; the writer then finishes, and writes the second line after its own.
  const std::string want = FormatLine(Entry{1, clock.Now(), "info", big}) +
                           FormatLine(Entry{2, clock.Now(), "warning", "second"});
  std::string got;
  ASSERT_TRUE(testing::WaitUntil([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.size() >= want.size();
  }));
  writer.get();
  ASSERT_TRUE(free) << "another task's Log waited for the file";
  EXPECT_EQ(others.get(), 2u);
  EXPECT_EQ(got, want);
  ::close(reader);
}

TEST(LoggerTest, ARemovedSubscriberIsDestroyedOutsideTheLock) {
  // A subscriber whose captured state logs when it is destroyed (a stream saying it closed). The
  // line is written from another task with a deadline, so a remover that destroys the subscriber
  // under the logger's lock fails the test instead of hanging it.
  struct OnDestroy {
    std::function<void()> fn;
    ~OnDestroy() { fn(); }
  };
  Logger log("", false);
  std::future<void> writer;
  bool written = false;
  auto probe = std::make_shared<OnDestroy>();
  probe->fn = [&] {
    writer = std::async(std::launch::async, [&log] { log.Log("info", "stream closed"); });
    written = writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  };
  auto remove = log.Subscribe([probe](const Entry&) {});
  probe.reset();
  remove();
  writer.wait();
  EXPECT_TRUE(written);
  EXPECT_EQ(log.Recent("", 1).at(0).message, "stream closed");
}

}  // namespace
}  // namespace tarveloquin::diag
