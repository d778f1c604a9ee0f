#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "crypto/crypto.hpp"
#include "platform/process.hpp"
#include "selfupdate/boot_note.hpp"
#include "selfupdate/update.hpp"
#include "selfupdate/update_fixture.hpp"
#include "services/testdata/download_host.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::selfupdate {
namespace {

using namespace updatetest;

// A kill -9 of the applier right before each change it makes, then the start's check: the
// applier runs in a child that is killed at the n-th change, for every n until it runs through.
// Afterwards the program's name holds the build before or, only once it came up, the new one,
// and the result names it; no note and no download is left.
TEST(RecoverUpdateTest, ApplierKilledAtEveryStep) {
  const std::string oldBuild = "1.0 -1\n";
  struct Case {
    std::string name;
    std::string newBuild;
  };
  for (const Case& c :
       {Case{"the new build comes up", "2.0 -1\n"}, Case{"the new build never comes up", "- -1\n"},
        Case{"the new build comes up and stops", "2.0 1\n"}}) {
    for (int killAt = 1;; ++killAt) {
      SCOPED_TRACE(fmt::format("{}, killed before change {}", c.name, killAt));
      ASSERT_LT(killAt, 100) << "the applier never ran through";
      TempDir dir;
      const fs::path exe = dir / "bin" / "tarveloquin-gateway";
      const fs::path newFile = dir / "bin" / "edge-update-2.0.new";
      const fs::path data = dir / "data";
      ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
      ASSERT_TRUE(base::MakeDirs(data, 0750));
      ASSERT_TRUE(base::WriteFileAtomic(exe, oldBuild, 0755));
      ASSERT_TRUE(base::WriteFileAtomic(newFile, c.newBuild, 0755));
      const bundle::UpdateFile offer = Offer("2.0", c.newBuild);
      ASSERT_TRUE(Prepare(exe, newFile, data, "1.0", offer));

      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        base::FakeClock clock;
        WriteBootNote(data, "1.0", clock);
        FakeService service(exe, data, clock);
        service.Run(oldBuild);
        service.stopTicks = 2;
        int changes = 0;
        Applier applier{.exe = exe,
                        .newFile = newFile,
                        .dataDir = data,
                        .from = "1.0",
                        .to = "2.0",
                        .service = &service,
                        .waitLimit = 5s,
                        .steady = 3s,
                        .poll = 1s,
                        .sha256 = offer.update.sha256,
                        .size = offer.update.size,
                        .signature = offer.signature,
                        .key = bundle::MustKey(kTestPublicKey),
                        .clock = &clock,
                        .beforeChange = [&] {
                          if (++changes == killAt) ::raise(SIGKILL);
                        }};
        (void)RunOnFakeClock(applier, clock);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      if (!killed) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }

      // The next start, an hour later: its pre-start step, then the program's own look. A new
      // build that came up starts once more: one that keeps running then confirms itself; one
      // that stops is started again, and that start's check puts the build before back.
      base::FakeClock later;
      later.Advance(1h);
      Recovery r = RecoverUpdate(data, "start-a", later);
      bool confirmedItself = false;
      if (r.kind == Recovery::Kind::kOnTrial) {
        EXPECT_EQ(RecoverUpdate(data, "start-a", later).kind, Recovery::Kind::kOnTrial);
        if (Read(exe) == "2.0 -1\n") {
          confirmedItself =
              ConfirmWhenSteady(base::Context(), data, "2.0", 1ms, base::SystemClock()).has_value();
          EXPECT_TRUE(confirmedItself);
        } else {
          r = RecoverUpdate(data, "start-b", later);
          EXPECT_EQ(r.kind, Recovery::Kind::kRolledBack);
        }
      }
      EXPECT_FALSE(fs::exists(data / kPendingFile));
      EXPECT_FALSE(fs::exists(newFile));
      EXPECT_FALSE(fs::exists(exe.string() + ".failed"));
      auto stored = ReadResult(data);
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->from, "1.0");
      EXPECT_EQ(stored->to, "2.0");
      EXPECT_EQ(Read(exe), stored->ok ? c.newBuild : oldBuild);
      // Only a build that came up and kept running is kept.
      EXPECT_EQ(stored->ok, stored->ok && c.newBuild == "2.0 -1\n") << stored->error;
      if (!killed) {
        EXPECT_EQ(r.kind, Recovery::Kind::kNone);
        EXPECT_EQ(stored->ok, c.newBuild == "2.0 -1\n");
        break;
      }
      EXPECT_TRUE(r.kind == Recovery::Kind::kRolledBack || r.kind == Recovery::Kind::kOnTrial ||
                  r.kind == Recovery::Kind::kSettled);
      if (r.kind == Recovery::Kind::kRolledBack) {
        EXPECT_EQ(stored->at, base::FormatRfc3339(later.Now().Utc()));
        EXPECT_EQ(*stored, r.result);
      }
      // The start after finds nothing left to do.
      EXPECT_EQ(RecoverUpdate(data, "start-c", later).kind, Recovery::Kind::kNone);
      EXPECT_EQ(ReadResult(data), stored);
    }
  }
}

// The states an applier can leave between its steps (renames included), each settled by a start.
TEST(RecoverUpdateTest, SettlesWhatAnInterruptedUpdateLeft) {
  const std::string oldBuild = "old build";
  const std::string newBuild = "new build";
  const std::string olderBuild = "older build";
  using Kind = Recovery::Kind;
  using File = std::optional<std::string>;
  const std::string nothing =
      "the update to 2.0 was interrupted before the program was replaced, so nothing was changed";
  const std::string putBack =
      "the update to 2.0 was interrupted before version 2.0 confirmed it had started; version 1.0 "
      "was put back";
  struct Case {
    std::string name;
    File exe, prev, failed, fetched;  // before the start
    std::string stored;  // the stored result: "", "ok", "failed", or "ok before" (an earlier one)
    Kind kind;
    std::string error;  // the failure recorded; a prefix when it ends in "…"
    File exeAfter, prevAfter;
    bool programReplaced = false;
    // The boot note: "" none, "new" version 2.0 written after the update began, "before" version
    // 2.0 written before it began.
    std::string boot;
    std::string failing;     // why the applier found the new build failing; "" not
    int trials = 0;          // starts given after the applier died
    std::string trialStart;  // the start the trial was granted for ("this start": the one looking)
  };
  const std::vector<Case> cases = {
      {.name = "before the stop or the swap",
       .exe = oldBuild,
       .prev = olderBuild,
       .fetched = newBuild,
       .kind = Kind::kRolledBack,
       .error = nothing,
       .exeAfter = oldBuild,
       .prevAfter = olderBuild},
      {.name = "the program set aside",
       .prev = oldBuild,
       .fetched = newBuild,
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild},
      {.name = "the new build in place",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild,
       .programReplaced = true},
      {.name = "the new build taken out again",
       .prev = oldBuild,
       .failed = newBuild,
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild},
      {.name = "the program before put back",
       .exe = oldBuild,
       .failed = newBuild,
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild},
      {.name = "confirmed, the note not yet cleared",
       .exe = newBuild,
       .prev = oldBuild,
       .stored = "ok",
       .kind = Kind::kSettled,
       .exeAfter = newBuild,
       .prevAfter = oldBuild},
      {.name = "failed and put back, the note not yet cleared",
       .exe = oldBuild,
       .stored = "failed",
       .kind = Kind::kSettled,
       .exeAfter = oldBuild},
      {.name = "an earlier attempt's result",
       .exe = newBuild,
       .prev = oldBuild,
       .stored = "ok before",
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild,
       .programReplaced = true},
      {.name = "the new build came up: one more start",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kOnTrial,
       .exeAfter = newBuild,
       .prevAfter = oldBuild,
       .boot = "new"},
      {.name = "the new build came up and its trial start is over",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kRolledBack,
       .error = "version 2.0 did not start (it started and then stopped); version 1.0 was put back",
       .exeAfter = oldBuild,
       .programReplaced = true,
       .boot = "new",
       .trials = 1,
       .trialStart = "an earlier start"},
      {.name = "the trial start looks again (its pre-start step granted it)",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kOnTrial,
       .exeAfter = newBuild,
       .prevAfter = oldBuild,
       .trials = 1,
       .trialStart = "this start"},
      {.name = "the trial start ended before it came up again",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kRolledBack,
       .error = "version 2.0 did not start (it came up, but its next start ended before it said "
                "it had started); version 1.0 was put back",
       .exeAfter = oldBuild,
       .programReplaced = true,
       .trials = 1,
       .trialStart = "an earlier start"},
      {.name = "the new build came up but the applier found it failing",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kRolledBack,
       .error = "version 2.0 did not start (it started and then stopped); version 1.0 was put back",
       .exeAfter = oldBuild,
       .programReplaced = true,
       .boot = "new",
       .failing = "it started and then stopped"},
      {.name = "found failing, the program before already back",
       .exe = oldBuild,
       .kind = Kind::kRolledBack,
       .error = "version 2.0 did not start (it started and then stopped); version 1.0 was put back",
       .exeAfter = oldBuild,
       .boot = "new",
       .failing = "it started and then stopped"},
      {.name = "a boot note of the new version from before the update",
       .exe = newBuild,
       .prev = oldBuild,
       .kind = Kind::kRolledBack,
       .error = putBack,
       .exeAfter = oldBuild,
       .programReplaced = true,
       .boot = "before"},
      {.name = "the boot note came up but the new build is not in place",
       .exe = oldBuild,
       .prev = olderBuild,
       .fetched = newBuild,
       .kind = Kind::kRolledBack,
       .error = nothing,
       .exeAfter = oldBuild,
       .prevAfter = olderBuild,
       .boot = "new"},
      {.name = "the program before is gone",
       .exe = newBuild,
       .kind = Kind::kRolledBack,
       .error = "the update to 2.0 was interrupted before version 2.0 confirmed it had started, "
                "and the program before could not be put back: rename …",
       .exeAfter = newBuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir / "gateway";
    const fs::path prev = dir / "gateway.prev";
    const fs::path failed = dir / "gateway.failed";
    const fs::path fetched = dir / "edge-update-2.0.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    for (const auto& [path, content] :
         {std::pair{exe, c.exe}, {prev, c.prev}, {failed, c.failed}, {fetched, c.fetched}}) {
      if (content) {
        ASSERT_TRUE(base::WriteFileAtomic(path, *content, 0755));
      }
    }
    base::Json note = base::Json::object();
    note["from"] = "1.0";
    note["to"] = "2.0";
    note["exe"] = exe.string();
    note["new"] = fetched.string();
    note["sha256"] = Sha256Hex(newBuild);
    note["startedAt"] = "2026-01-01T00:10:00Z";
    if (!c.failing.empty()) note["failing"] = c.failing;
    if (c.trials > 0) note["trials"] = c.trials;
    if (!c.trialStart.empty()) note["trialStart"] = c.trialStart;
    if (!c.boot.empty()) {
      base::FakeClock at;
      at.Advance(c.boot == "new" ? 20min : 5min);
      WriteBootNote(data, "2.0", at);
    }
    ASSERT_TRUE(base::WriteFileAtomic(data / kPendingFile, base::WriteJson(note), 0644));
    if (!c.stored.empty()) {
      base::FakeClock then;
      then.Advance(c.stored == "ok before" ? 5min : 10min);
      if (c.stored == "failed") {
        NoteFailure(data, "1.0", "2.0", base::Error("it did not start"), then);
      } else {
        ASSERT_TRUE(base::WriteFileAtomic(
            data / kResultFile, fmt::format(R"({{"from":"1.0","to":"2.0","ok":true,"at":"{}"}})",
                                            base::FormatRfc3339(then.Now().Utc()))));
      }
    }
    const std::optional<Result> before = ReadResult(data);

    base::FakeClock clock;
    clock.Advance(1h);
    const Recovery r = RecoverUpdate(data, "this start", clock);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.programReplaced, c.programReplaced);
    auto content = [](const fs::path& p) -> File {
      if (!fs::exists(p)) return std::nullopt;
      return Read(p);
    };
    if (c.kind == Kind::kOnTrial) {
      // Nothing is decided yet: the note now counts the start.
      EXPECT_FALSE(ReadResult(data));
      auto kept = base::Json::parse(Read(data / kPendingFile), nullptr, false);
      EXPECT_EQ(kept.value("trials", 0), 1);
      EXPECT_EQ(kept.value("trialStart", ""), "this start");
      // What the trial start writes is what tells that it came up again.
      EXPECT_FALSE(fs::exists(data / kBootNoteFile));
      EXPECT_EQ(content(exe), c.exeAfter);
      EXPECT_EQ(content(prev), c.prevAfter);
      EXPECT_FALSE(fs::exists(fetched));
      continue;
    }
    const auto stored = ReadResult(data);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, r.result);
    if (c.kind == Kind::kSettled) {
      EXPECT_EQ(stored, before);
    } else {
      EXPECT_EQ(*stored, (Result{.from = "1.0",
                                 .to = "2.0",
                                 .ok = false,
                                 .error = stored->error,
                                 .at = "2026-01-01T01:00:00Z"}));
      if (c.error.ends_with("…")) {
        const std::string head = c.error.substr(0, c.error.size() - std::string("…").size());
        EXPECT_TRUE(stored->error.starts_with(head)) << stored->error;
      } else {
        EXPECT_EQ(stored->error, c.error);
      }
    }
    EXPECT_EQ(content(exe), c.exeAfter);
    EXPECT_EQ(content(prev), c.prevAfter);
    EXPECT_FALSE(fs::exists(failed));
    EXPECT_FALSE(fs::exists(fetched));
    EXPECT_FALSE(fs::exists(data / kPendingFile));
  }
}

// A start of the new build after its applier died keeps the update only once it has run for the
// steady time, with the new build still in place and no applier left to decide.
TEST(RecoverUpdateTest, ANewBuildConfirmsItselfOnlyWhenNothingElseDecides) {
  struct Case {
    std::string name;
    std::string version = "2.0";  // the version of the start
    std::string exe = "new build";
    std::string failing;
    // An applier still runs after the steady time: "finished" (it writes the outcome and clears
    // the note itself) or "killed" (it ends without a word); "" none runs.
    std::string applier;
    bool stopped = false;  // the run ends before the steady time
    bool confirms = false;
  };
  const std::vector<Case> cases = {
      {.name = "kept", .confirms = true},
      {.name = "another version", .version = "1.0"},
      {.name = "the build before in place", .exe = "old build"},
      {.name = "found failing", .failing = "it started and then stopped"},
      {.name = "the applier still runs and sees it through", .applier = "finished"},
      {.name = "the applier is killed in its last wait", .applier = "killed", .confirms = true},
      {.name = "stopped before the steady time", .stopped = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir / "gateway";
    ASSERT_TRUE(base::WriteFileAtomic(exe, c.exe, 0755));
    base::Json note = {{"from", "1.0"},
                       {"to", "2.0"},
                       {"exe", exe.string()},
                       {"new", (dir / "gone.new").string()},
                       {"sha256", Sha256Hex("new build")},
                       {"startedAt", "2026-01-01T00:00:00Z"},
                       {"trials", 1}};
    if (!c.failing.empty()) note["failing"] = c.failing;
    ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kPendingFile, base::WriteJson(note), 0644));
    int lockFd = -1;
    if (!c.applier.empty()) {
      lockFd = ::open((dir.Path() / kUpdateLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    }
    base::CancelSource stop;
    if (c.stopped) stop.Cancel();
    base::FakeClock clock;
    std::optional<Result> got;
    std::atomic<bool> done{false};
    std::thread run([&] {
      got = ConfirmWhenSteady(stop.Get(), dir.Path(), c.version, 20s, clock);
      done = true;
    });
    // The wait is the steady time on the run's clock, and only for the version the note names.
    if (c.version == "2.0" && c.failing.empty() && !c.stopped) {
      ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
      clock.Advance(20s);
    }
    if (lockFd >= 0) {
      // It waits for the applier, looking again every second.
      ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
      if (c.applier == "finished") fs::remove(dir.Path() / kPendingFile);
      ::close(lockFd);
      while (!done) {
        clock.Advance(1s);
        std::this_thread::sleep_for(5ms);
      }
    }
    run.join();
    EXPECT_EQ(got.has_value(), c.confirms);
    EXPECT_EQ(fs::exists(dir.Path() / kPendingFile), !c.confirms && c.applier != "finished");
    if (c.confirms) {
      EXPECT_EQ(*got, (Result{.from = "1.0",
                              .to = "2.0",
                              .ok = true,
                              .at = c.applier.empty() ? "2026-01-01T00:00:20Z" : got->at}));
      EXPECT_EQ(ReadResult(dir.Path()), got);
    } else {
      EXPECT_FALSE(ReadResult(dir.Path()));
    }
  }
}

TEST(RecoverUpdateTest, LeavesARunningUpdateAndNoNoteAlone) {
  TempDir dir;
  base::FakeClock clock;
  EXPECT_EQ(RecoverUpdate(dir.Path(), "a start", clock).kind, Recovery::Kind::kNone);

  // An applier that still runs holds the lock: the build it started and waits for finds the note
  // and leaves the update to it.
  const fs::path exe = dir / "gateway";
  ASSERT_TRUE(base::WriteFileAtomic(exe, "new build", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir / "gateway.prev", "old build", 0755));
  const std::string note = fmt::format(
      R"({{"from":"1.0","to":"2.0","exe":"{}","new":"","sha256":"{}","startedAt":"x"}})",
      exe.string(), Sha256Hex("new build"));
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kPendingFile, note, 0644));
  {
    const int fd =
        ::open((dir.Path() / kUpdateLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(RecoverUpdate(dir.Path(), "a start", clock).kind, Recovery::Kind::kInProgress);
    ::close(fd);
  }
  EXPECT_EQ(Read(dir.Path() / kPendingFile), note);
  EXPECT_EQ(Read(exe), "new build");
  EXPECT_FALSE(ReadResult(dir.Path()));

  // A note that names no update is dropped.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kPendingFile, "{not json", 0644));
  EXPECT_EQ(RecoverUpdate(dir.Path(), "a start", clock).kind, Recovery::Kind::kNone);
  EXPECT_FALSE(fs::exists(dir.Path() / kPendingFile));
  EXPECT_EQ(Read(exe), "new build");
}

// The post-start step of a trial start: a start that does not say it started within the bound is
// ended and noted failing, so the start after it puts the build before back; every other start
// is left alone at once.
TEST(RecoverUpdateTest, ATrialStartThatDoesNotComeUpIsEnded) {
  struct Case {
    std::string name;
    std::string trialStart;  // "" no trial granted
    std::string failing;
    std::string boot;  // the version of a boot note written meanwhile; "" none
    bool mainEnds = false;
    bool ended = false;
  };
  const std::vector<Case> cases = {
      {.name = "no trial", .trialStart = ""},
      {.name = "another start's trial", .trialStart = "an earlier start"},
      {.name = "already found failing", .trialStart = "this start", .failing = "it stopped"},
      {.name = "it comes up", .trialStart = "this start", .boot = "2.0"},
      {.name = "it ends by itself", .trialStart = "this start", .mainEnds = true},
      {.name = "it hangs", .trialStart = "this start", .ended = true},
      {.name = "another version's note", .trialStart = "this start", .boot = "1.0", .ended = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    base::Json note = {{"from", "1.0"}, {"to", "2.0"},
                       {"exe", "/gw"},  {"sha256", Sha256Hex("new build")},
                       {"trials", 1},   {"startedAt", "2026-01-01T00:00:00Z"}};
    if (!c.trialStart.empty()) note["trialStart"] = c.trialStart;
    if (!c.failing.empty()) note["failing"] = c.failing;
    ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kPendingFile, base::WriteJson(note), 0644));
    if (!c.boot.empty()) WriteBootNote(dir.Path(), c.boot, base::SystemClock());
    auto main = platform::StartProcess({"/bin/sleep", c.mainEnds ? "0" : "600"});
    ASSERT_TRUE(main);
    if (c.mainEnds) {
      ASSERT_TRUE(main->Wait(std::chrono::steady_clock::now() + 10s));
    }
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(BoundTrial(dir.Path(), "this start", main->Pid(), 1500ms), c.ended);
    const auto took = std::chrono::steady_clock::now() - began;
    const auto kept = base::Json::parse(Read(dir.Path() / kPendingFile), nullptr, false);
    if (c.ended) {
      EXPECT_GE(took, 1500ms);
      EXPECT_EQ(kept.value("failing", ""), "it did not say it had started within 1.5s");
      ASSERT_TRUE(main->Wait(std::chrono::steady_clock::now() + 10s));
      EXPECT_EQ(main->TermSignal(), SIGKILL);
    } else {
      EXPECT_LT(took, 1500ms);
      EXPECT_EQ(kept.value("failing", ""), c.failing);
      if (!c.mainEnds) {
        EXPECT_FALSE(main->Wait(std::chrono::steady_clock::now()));
      }
    }
  }
}

// A new build on trial (its applier died after it came up) whose start is stopped or restarted by
// the service manager, at any point of that start, keeps its trial: the next start takes it over,
// and the build is kept once a start runs steadily. A start that then does not come up still
// counts against it. Seeded; a failing seed replays.
TEST(RecoverUpdateTest, AStoppedTrialStartPassesTheTrialOn) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937_64 rng(seed);
  for (const bool lastComesUp : {true, false}) {
    SCOPED_TRACE(lastComesUp ? "the last start comes up" : "the last start never comes up");
    TempDir dir;
    const fs::path exe = dir / "bin" / "tarveloquin-gateway";
    const fs::path newFile = dir / "bin" / "edge-update-2.0.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(exe, "1.0 -1\n", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(newFile, "2.0 -1\n", 0755));
    const bundle::UpdateFile offer = Offer("2.0", "2.0 -1\n");
    ASSERT_TRUE(Prepare(exe, newFile, data, "1.0", offer));
    // What an applier that died in its wait leaves: the new build in place, come up.
    fs::rename(exe, exe.string() + ".prev");
    fs::rename(newFile, exe);
    base::Clock& clock = base::SystemClock();  // boot notes after the update's start
    WriteBootNote(data, "2.0", clock);

    // Ten starts, each stopped at a random point: before it came up, after, or in its steady wait.
    for (int n = 1; n <= 10; ++n) {
      const std::string start = fmt::format("start-{}", n);
      SCOPED_TRACE(start);
      ASSERT_EQ(RecoverUpdate(data, start, clock).kind, Recovery::Kind::kOnTrial);
      ASSERT_EQ(RecoverUpdate(data, start, clock).kind, Recovery::Kind::kOnTrial);  // its own look
      if (rng() % 3 != 0) WriteBootNote(data, "2.0", clock);                        // it came up
      if (rng() % 2 == 0) {
        // Stopped while it waits to confirm itself.
        base::CancelSource stop;
        stop.Cancel();
        EXPECT_FALSE(ConfirmWhenSteady(stop.Get(), data, "2.0", 1h, clock));
      }
      ASSERT_TRUE(KeepTrialOpen(data, start));
      EXPECT_FALSE(KeepTrialOpen(data, start));  // once
      EXPECT_FALSE(KeepTrialOpen(data, "another start"));
      EXPECT_EQ(Read(exe), "2.0 -1\n");
    }
    ASSERT_EQ(RecoverUpdate(data, "start-11", clock).kind, Recovery::Kind::kOnTrial);
    if (lastComesUp) {
      WriteBootNote(data, "2.0", clock);
      auto kept = ConfirmWhenSteady(base::Context(), data, "2.0", 1ms, base::SystemClock());
      ASSERT_TRUE(kept);
      EXPECT_TRUE(kept->ok);
      EXPECT_EQ(Read(exe), "2.0 -1\n");
    } else {
      // It ends without a word (killed, crashed): the next start puts the build before back.
      const Recovery r = RecoverUpdate(data, "start-12", clock);
      EXPECT_EQ(r.kind, Recovery::Kind::kRolledBack);
      EXPECT_TRUE(r.result.error.starts_with("version 2.0 did not start")) << r.result.error;
      EXPECT_EQ(Read(exe), "1.0 -1\n");
    }
    EXPECT_FALSE(fs::exists(data / kPendingFile));
  }
}

}  // namespace
}  // namespace tarveloquin::selfupdate
