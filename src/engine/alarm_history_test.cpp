#include "engine/alarm_history.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

AlarmEvent Event(std::string event, std::string user = "") {
  AlarmEvent e;
  e.time = base::Time::FromUnixMilli(1'772'352'930'250);
  e.alarmId = "a1";
  e.name = "Tank high";
  e.event = std::move(event);
  e.severity = "warning";
  e.device = "Line 1";
  e.tag = "Level";
  e.value = 85.5;
  e.limit = 80.0;
  e.message = "Level is high: 85.5 m (limit 80)";
  e.user = std::move(user);
  return e;
}

std::string Line(AlarmEvent e, std::uint64_t id) {
  e.id = id;
  return base::WriteJson(ToJson(e)) + "\n";
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint64_t> Ids(const std::vector<AlarmEvent>& events) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void WriteText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(AlarmHistory, FirstEventCreatesFolderAndFileWithTheirModes) {
  TempDir dir;
  AlarmHistory h(dir.Path());
  AlarmEvent raised = h.Add(Event("raised"));
  EXPECT_EQ(raised.id, 1u);
  h.Add(Event("acknowledged", "alice"));

  const fs::path file = dir / "alarms" / "history.jsonl";
  EXPECT_EQ(h.Path(), file);
  EXPECT_EQ(ModeOf(dir / "alarms"), 0750u);
  EXPECT_EQ(ModeOf(file), 0640u);
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  // Keys in the record's order; "user" only when set; the time with the local offset.
  EXPECT_THAT(lines[0], ::testing::StartsWith(R"({"id":1,"time":")"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr(R"("value":85.5,"limit":80,"message":)"));
  EXPECT_THAT(lines[0], ::testing::Not(::testing::HasSubstr(R"("user")")));
  EXPECT_THAT(lines[1], ::testing::EndsWith(R"(,"user":"alice"})"));

  AlarmEvent quality = Event("raised");
  quality.limit.reset();
  h.Add(quality);
  EXPECT_THAT(ReadLines(file)[2], ::testing::Not(::testing::HasSubstr(R"("limit")")));
}

TEST(AlarmHistory, NumberingContinuesAfterReopeningAndBadLinesAreSkipped) {
  TempDir dir;
  const fs::path file = dir / "alarms" / "history.jsonl";
  AlarmEvent noId = Event("raised");
  noId.alarmId.clear();
  WriteText(file, Line(Event("raised"), 7) + "not json\n" + Line(Event("cleared"), 41) +
                      R"({"id":99,"alarmId":5})"
                      "\n" +
                      Line(noId, 120) + "\n" + Line(Event("raised"), 12));

  AlarmHistory h(dir.Path());
  EXPECT_EQ(Ids(h.Events(0)), (std::vector<std::uint64_t>{12, 41, 7}));
  AlarmEvent next = h.Add(Event("raised"));
  EXPECT_EQ(next.id, 42u);
  EXPECT_EQ(ReadLines(file).size(), 8u);  // appended; the bad lines stay until a rewrite

  AlarmHistory reopened(dir.Path());
  EXPECT_EQ(reopened.Events(1).at(0).id, 42u);
  EXPECT_EQ(reopened.Events(1).at(0), next);
  EXPECT_EQ(reopened.Add(Event("cleared")).id, 43u);
}

TEST(AlarmHistory, KeepsTheNewest2000InMemoryAndEveryLineInTheFile) {
  TempDir dir;
  const fs::path file = dir / "alarms" / "history.jsonl";
  std::string text;
  for (std::uint64_t id = 1; id <= 2500; ++id) text += Line(Event("raised"), id);
  WriteText(file, text);

  AlarmHistory h(dir.Path());
  auto all = h.Events(0);
  ASSERT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.front().id, 2500u);
  EXPECT_EQ(all.back().id, 501u);
  EXPECT_EQ(h.Add(Event("cleared")).id, 2501u);
  EXPECT_EQ(h.Events(0).size(), 2000u);
  EXPECT_EQ(ReadLines(file).size(), 2501u);
}

TEST(AlarmHistory, EventsGivesTheNewestFirst) {
  TempDir dir;
  AlarmHistory h(dir.Path());
  for (int i = 0; i < 3; ++i) h.Add(Event("raised"));
  struct Case {
    int n;
    std::vector<std::uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{{5, {3, 2, 1}},
                                         {0, {3, 2, 1}},
                                         {-1, {3, 2, 1}},
                                         {3, {3, 2, 1}},
                                         {2, {3, 2}},
                                         {1, {3}}}) {
    EXPECT_EQ(Ids(h.Events(c.n)), c.want) << "n=" << c.n;
  }
}

TEST(AlarmHistory, ClearDeletesTheFileAndNumberingGoesOn) {
  TempDir dir;
  AlarmHistory h(dir.Path());
  h.Add(Event("raised"));
  h.Add(Event("cleared"));
  h.Clear();
  EXPECT_TRUE(h.Events(0).empty());
  EXPECT_FALSE(fs::exists(h.Path()));
  EXPECT_EQ(h.Add(Event("raised")).id, 3u);
  EXPECT_EQ(ReadLines(h.Path()).size(), 1u);
}

// The file is rewritten from memory exactly when an append would take it past 4 MiB: an append
// that ends at 4,194,304 bytes is still an append.
TEST(AlarmHistory, RewritesAtTheSizeLimitKeepingTheNewest) {
  TempDir dir;
  const fs::path file = dir / "alarms" / "history.jsonl";
  std::string text;
  for (std::uint64_t id = 1; id <= 2500; ++id) text += Line(Event("raised"), id);
  // Lines that are not events fill the file up to where the next event's line ends at the limit.
  const std::size_t next = Line(Event("cleared"), 2501).size();
  std::size_t fill = static_cast<std::size_t>(kAlarmHistoryMaxBytes) - next - text.size();
  while (fill > 0) {
    std::size_t n = std::min<std::size_t>(fill, 1'000'000);
    text += std::string(n - 1, '#') + "\n";
    fill -= n;
  }
  WriteText(file, text);
  // Something planted where the temporary file goes is not written through.
  const fs::path victim = dir / "victim";
  WriteText(victim, "keep");
  fs::create_symlink(victim, file.string() + ".tmp");

  AlarmHistory h(dir.Path());
  EXPECT_EQ(h.Add(Event("cleared")).id, 2501u);
  EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(kAlarmHistoryMaxBytes));

  EXPECT_EQ(h.Add(Event("raised")).id, 2502u);
  auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(base::ParseJson(lines.front())->at("id"), 503);
  EXPECT_EQ(base::ParseJson(lines.back())->at("id"), 2502);
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(file.string() + ".tmp")));
  EXPECT_EQ(*base::ReadFile(victim), "keep");

  // The next event is a plain append again, and everything reads back.
  h.Add(Event("cleared"));
  EXPECT_EQ(ReadLines(file).size(), 2001u);
  AlarmHistory reopened(dir.Path());
  EXPECT_EQ(reopened.Events(0).size(), 2000u);
  EXPECT_EQ(reopened.Add(Event("raised")).id, 2504u);
}

// A file cut short in the middle of a line (a crash during an append) does not swallow the next
// event into that line.
TEST(AlarmHistory, AnUnfinishedLastLineIsEndedBeforeTheNextAppend) {
  TempDir dir;
  const fs::path file = dir / "alarms" / "history.jsonl";
  std::string cut = Line(Event("raised"), 2);
  WriteText(file, Line(Event("raised"), 1) + cut.substr(0, cut.size() / 2));

  AlarmHistory h(dir.Path());
  EXPECT_EQ(h.Add(Event("cleared")).id, 2u);
  AlarmHistory reopened(dir.Path());
  EXPECT_EQ(Ids(reopened.Events(0)), (std::vector<std::uint64_t>{2, 1}));
}

// Reading stops at a line longer than 1 MiB; events appended behind it could never be read back,
// so the next event rewrites the file from memory.
TEST(AlarmHistory, AnOverlongLineEndsReadingAndTheNextEventRewrites) {
  TempDir dir;
  const fs::path file = dir / "alarms" / "history.jsonl";
  WriteText(file, Line(Event("raised"), 1) + std::string(kAlarmHistoryMaxLine + 1, 'x') + "\n" +
                      Line(Event("cleared"), 2));

  AlarmHistory h(dir.Path());
  EXPECT_EQ(Ids(h.Events(0)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(h.Add(Event("raised")).id, 2u);
  EXPECT_EQ(ReadLines(file).size(), 2u);
  AlarmHistory reopened(dir.Path());
  EXPECT_EQ(Ids(reopened.Events(0)), (std::vector<std::uint64_t>{2, 1}));
}

TEST(AlarmHistory, AFileThatCannotBeWrittenKeepsTheEventInMemory) {
  TempDir dir;
  WriteText(dir / "alarms", "a file where the folder should be");
  AlarmHistory h(dir.Path());
  EXPECT_EQ(h.Add(Event("raised")).id, 1u);
  EXPECT_EQ(h.Events(0).size(), 1u);
}

}  // namespace
}  // namespace tarveloquin::engine
