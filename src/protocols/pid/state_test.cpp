#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "protocols/pid/loop.hpp"
#include "protocols/pid/loop_rig.hpp"

namespace tarveloquin::protocols::pid {
namespace {

using rig::LoopRig;
using rig::PlainLoop;
using std::chrono::seconds;

TEST(StateTest, Fingerprint) {
  EXPECT_EQ(Fingerprint({.kp = 2, .ti = 30, .cvMin = 0, .cvMax = 100}), "2|30|0|false|0|100|0|0");
  EXPECT_EQ(Fingerprint({.kp = 1e6,
                         .ti = 0.00001,
                         .td = 0.5,
                         .direct = true,
                         .cvMin = -100000,
                         .cvMax = 123456.8,
                         .rateLimit = 5,
                         .derivFilter = 8,
                         .pvMin = 0.0001,
                         .pvMax = 1e21,
                         .failsafeToValue = true,
                         .failsafeValue = 3}),
            "1e+06|1e-05|0.5|true|-100000|123456.8|0.0001|1e+21");
}

TEST(StateTest, StatePath) {
  EXPECT_EQ(StatePath("", "loop-1").value(), std::filesystem::path());
  EXPECT_EQ(StatePath("/data", "loop-1").value(), std::filesystem::path("/data/pid/loop-1.json"));
  for (std::string_view id : {"../evil", "a/b", "..", ".", "", "a\\b"}) {
    EXPECT_FALSE(StatePath("/data", id)) << id;
  }
}

std::string SavedAt(LoopRig& r) { return base::FormatRfc3339Nano(r.clock.Now().Local()); }

base::Json ReadState(const LoopRig& r) {
  base::Result<std::string> text = base::ReadFile(r.StateFile());
  EXPECT_TRUE(text) << text.error().Message();
  if (!text) return {};
  base::Result<base::Json> j = base::ParseJson(*text);
  EXPECT_TRUE(j);
  return j ? *j : base::Json();
}

void WriteState(const LoopRig& r, std::string_view text) {
  ASSERT_TRUE(base::MakeDirs(r.StateFile().parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(r.StateFile(), text));
}

// A saved state applies when its fingerprint matches the configured tuning; rate limit,
// derivative filter and fail-safe settings are not part of it. Held, only the output carries
// over; otherwise the first automatic step continues from the saved integral.
TEST(StateTest, RestoresAMatchingState) {
  struct Case {
    std::string name;
    std::string file;
    std::function<void(project::PIDLoop&)> settings;
    std::string wantStart;  // the start-up log line
    double wantCv;          // after the first cycle (PV at the setpoint: no P, no increment)
  };
  const std::string saved =
      R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":55,"integral":12,"savedAt":"2026-01-01T00:00:00Z"})";
  const std::string held =
      R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":55,"integral":999,"held":true,"savedAt":"2026-01-01T00:00:00.5+01:00"})";
  auto same = [](project::PIDLoop&) {};
  const std::string continuing = "info pid Loop 1: continuing from the saved state (output 55)";
  const std::string fresh = "info pid Loop 1: starting from output 0";
  const std::vector<Case> cases = {
      {"saved in automatic", saved, same, continuing, 12},
      {"saved while held", held, same, continuing, 55},
      {"other rate limit, filter and fail-safe", saved,
       [](project::PIDLoop& l) {
         l.cvRateLimit = 50;
         l.derivFilter = 4;
         l.failsafe = "value";
         l.failsafeValue = 9;
       },
       continuing, 12},
      {"another gain", saved, [](project::PIDLoop& l) { l.kp = 3; }, fresh, 0},
      {"another integral time", saved, [](project::PIDLoop& l) { l.ti = 31; }, fresh, 0},
      {"another derivative time", saved, [](project::PIDLoop& l) { l.td = 1; }, fresh, 0},
      {"another action", saved, [](project::PIDLoop& l) { l.action = "direct"; }, fresh, 0},
      {"other limits", saved, [](project::PIDLoop& l) { l.cvMax = 90; }, fresh, 0},
      {"a PV range", saved, [](project::PIDLoop& l) { l.pvMax = 200; }, fresh, 0},
      {"an empty file", "", same, fresh, 0},
      {"no savedAt", R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":55,"integral":12})", same,
       fresh, 0},
      {"a savedAt that is no time",
       R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":55,"integral":12,"savedAt":"yesterday"})",
       same, fresh, 0},
      {"a text output",
       R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":"55","integral":12,"savedAt":"2026-01-01T00:00:00Z"})",
       same, fresh, 0},
      {"a list", "[1,2]", same, fresh, 0},
      {"an output beyond the limits",
       R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":150,"integral":12,"held":true,"savedAt":"2026-01-01T00:00:00Z"})",
       same, "info pid Loop 1: continuing from the saved state (output 100)", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    project::PIDLoop settings = PlainLoop();
    c.settings(settings);
    LoopRig r(settings);
    WriteState(r, c.file);
    r.Put("pv", 50.0);
    r.Start();
    r.WaitForTick();
    EXPECT_EQ(r.Logs(), std::vector<std::string>{c.wantStart});
    r.Cycle(seconds(1));
    EXPECT_DOUBLE_EQ(r.Cv(), c.wantCv);
    // The first cycle saves, also right after a restore.
    EXPECT_EQ(ReadState(r)["savedAt"], SavedAt(r));
  }
}

// The file holds the tuning's fingerprint, output and integral, "held" only while the loop is not
// in automatic; it is written on the first cycle, then when more than 60 s have passed, and at
// the stop, with the modes 0644 in a folder made 0755.
TEST(StateTest, SavesOnFirstCycleEveryMinuteAndAtStop) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  project::PIDLoop settings = PlainLoop();
  settings.mode = rig::Wired("mode");
  settings.manualCv = rig::Constant(30);
  LoopRig r(settings);
  r.Put("pv", 50.0);
  r.Put("mode", "man");
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  std::string first = SavedAt(r);
  base::Json held = ReadState(r);
  EXPECT_EQ(
      base::WriteJson(held),
      R"({"fingerprint":"2|30|0|false|0|100|0|0","cv":30,"integral":0,"held":true,"savedAt":")" +
          first + R"("})");

  struct stat st {};
  ASSERT_EQ(::stat(r.StateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(r.StateFile().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~mask);

  r.Put("mode", "auto");
  for (int i = 0; i < 60; ++i) r.Cycle(seconds(1));
  EXPECT_EQ(ReadState(r)["savedAt"], first);  // 60 s: not yet
  r.Cycle(seconds(1));
  base::Json automatic = ReadState(r);
  EXPECT_EQ(automatic["savedAt"], SavedAt(r));
  EXPECT_FALSE(automatic.contains("held"));
  EXPECT_EQ(automatic["cv"], base::Json(30.0));
  EXPECT_EQ(automatic["integral"], base::Json(30.0));

  r.clock.Advance(std::chrono::milliseconds(500));
  r.Stop();
  EXPECT_EQ(ReadState(r)["savedAt"], SavedAt(r));
}

// Without a state file the loop runs and writes nothing.
TEST(StateTest, NoStateFileWithoutPath) {
  LoopRig r(PlainLoop());
  r.keepState = false;
  r.Put("pv", 50.0);
  r.Start();
  r.WaitForTick();
  r.Cycle(seconds(1));
  r.Stop();
  EXPECT_TRUE(std::filesystem::is_empty(r.dir.Path()));
}

}  // namespace
}  // namespace tarveloquin::protocols::pid
