#include "selfupdate/update.hpp"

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
#include "services/testdata/download_host.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::selfupdate {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarveloquin::testing::DownloadHost;
using tarveloquin::testing::kTestPublicKey;
using tarveloquin::testing::SignWithTestKey;
using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;

constexpr const char* kPlatform = "linux/amd64";

std::string Read(const fs::path& path) {
  auto text = base::ReadFile(path);
  return text ? *text : std::string("<missing>");
}

std::string Sha256Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : crypto::Sha256(bytes)) out += fmt::format("{:02x}", c);
  return out;
}

// A signed offer of `bytes` as version `version`, fetched from `url`.
bundle::UpdateFile Offer(const std::string& version, std::string_view bytes,
                         const std::string& url = "https://127.0.0.1:1/build") {
  bundle::Update u{version, kPlatform, Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()),
                   url};
  return {u, SignWithTestKey(bundle::SignedText(u))};
}

mode_t Mode(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The service as the applier sees it. Start runs the "build" now in the program file: a line
// "<version> <lives>": the version it writes into its boot note ("-": none) and how many times
// it still reports running after that (-1: for good). Like the runtime, every build it starts
// first runs the start-up check of a pending update.
class FakeService final : public Service {
 public:
  explicit FakeService(fs::path exe, fs::path dataDir, base::Clock& clock)
      : exe_(std::move(exe)), dataDir_(std::move(dataDir)), clock_(clock) {}

  bool Running() override {
    if (onCall) onCall();
    if (stopping_ > 0) {
      --stopping_;
      // Nothing may be renamed while the old build still runs.
      if (Read(exe_) != before_) touchedWhileRunning = true;
      return true;
    }
    if (!running_) return false;
    if (lives_ == 0) {
      running_ = false;
      return false;
    }
    if (lives_ > 0) --lives_;
    return true;
  }
  base::Status Start() override {
    if (onCall) onCall();
    calls.push_back("start");
    ++starts_;
    // Started again before the stop was seen through, on another program file.
    if (stopping_ > 0 && Read(exe_) != before_) touchedWhileRunning = true;
    if (startError && startError(starts_)) return base::Fail("boom");
    startChecks.push_back(RecoverUpdate(dataDir_, clock_).kind);
    std::istringstream build(Read(exe_));
    std::string version;
    build >> version >> lives_;
    if (version != "-") WriteBootNote(dataDir_, version, clock_);
    running_ = true;
    return {};
  }
  base::Status Stop() override {
    if (onCall) onCall();
    calls.push_back("stop");
    ++stops_;
    if (onStop) {
      if (auto s = onStop(stops_); !s) return s;
    }
    before_ = Read(exe_);
    if (running_) stopping_ = stopTicks;
    running_ = false;
    return {};
  }

  std::vector<std::string> calls;
  std::vector<Recovery::Kind> startChecks;  // what each start's check of a pending update found
  std::function<void()> onCall;             // before every call the applier makes
  std::function<base::Status(int)> onStop;  // the n-th stop; an error refuses it
  std::function<bool(int)> startError;      // the n-th start fails
  int stopTicks = 0;                        // polls that still see it running after a stop
  bool touchedWhileRunning = false;

  void Run(const std::string& build) {
    std::istringstream in(build);
    std::string version;
    in >> version >> lives_;
    running_ = true;
  }

 private:
  fs::path exe_;
  fs::path dataDir_;
  base::Clock& clock_;
  bool running_ = false;
  int lives_ = -1;
  int stopping_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  std::string before_;
};

// Runs the applier on a fake clock, moving the clock whenever it sleeps. Gives the result and how
// much fake time passed.
std::pair<Result, base::Duration> RunOnFakeClock(Applier& applier, base::FakeClock& clock) {
  std::atomic<bool> done = false;
  Result result;
  const base::Instant start = clock.Steady();
  std::thread worker([&] {
    result = applier.Run();
    done = true;
  });
  while (!done) {
    if (clock.WaitForSleepers(1, 20ms)) clock.Advance(applier.poll);
  }
  worker.join();
  return {result, clock.Steady() - start};
}

TEST(ApplierTest, SwapsWaitsAndRollsBack) {
  const std::string oldBuild = "1.0 -1\n";
  struct Case {
    std::string name;
    std::string newBuild;    // the fetched build's content
    std::string want;        // the result's error ("" when ok); a prefix when it ends in "…"
    std::string exeAfter;    // the program file's content afterwards
    bool prevAfter = false;  // program + ".prev" holds the old build afterwards
    std::vector<std::string> calls;
    std::function<void(FakeService&, const fs::path& exe, const fs::path& newFile)> setup;
    bool changeAfterSigning = false;
  };
  const std::string back = "; version 1.0 was put back and runs again";
  const std::vector<Case> cases = {
      {"healthy, an older .prev replaced",
       "2.0 -1\n",
       "",
       "2.0 -1\n",
       true,
       {"stop", "start"},
       [](FakeService&, const fs::path& exe, const fs::path&) {
         ASSERT_TRUE(base::WriteFileAtomic(exe.string() + ".prev", "0.9 -1\n", 0755));
       }},
      {"slow to stop",
       "2.0 -1\n",
       "",
       "2.0 -1\n",
       true,
       {"stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path&) { s.stopTicks = 5; }},
      {"reports another version",
       "1.9 -1\n",
       "version 2.0 did not start (it did not say it had started within 1m30s)" + back,
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       nullptr},
      {"writes no note",
       "- -1\n",
       "version 2.0 did not start (it did not say it had started within 1m30s)" + back,
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       nullptr},
      {"slow to stop on the way back",
       "1.9 -1\n",
       "version 2.0 did not start (it did not say it had started within 1m30s)" + back,
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path&) { s.stopTicks = 5; }},
      {"starts and stops",
       "2.0 3\n",
       "version 2.0 did not start (it started and then stopped)" + back,
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       nullptr},
      {"the service does not start",
       "2.0 -1\n",
       "version 2.0 did not start (the service did not start with it: boom)" + back,
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path&) {
         s.startError = [](int n) { return n == 1; };
       }},
      {"the service does not start again",
       "1.9 -1\n",
       "version 2.0 did not start (it did not say it had started within 1m30s); the program "
       "before was put back, but the service did not start: boom",
       oldBuild,
       false,
       {"stop", "start", "stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path&) {
         s.startError = [](int n) { return n == 2; };
       }},
      {"the service cannot be stopped",
       "2.0 -1\n",
       "the service could not be stopped, so nothing was changed: denied",
       oldBuild,
       false,
       {"stop"},
       [](FakeService& s, const fs::path&, const fs::path&) {
         s.onStop = [](int) { return base::Fail("denied"); };
       }},
      {"never stops",
       "2.0 -1\n",
       "the service could not be stopped, so nothing was changed: it still runs after 30s",
       oldBuild,
       false,
       {"stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path&) { s.stopTicks = 1000; }},
      {"the old build cannot be set aside",
       "2.0 -1\n",
       "the program could not be set aside, so nothing was changed: link …",
       oldBuild,
       false,
       {"stop", "start"},
       [](FakeService&, const fs::path& exe, const fs::path&) {
         // A folder that is not empty is neither removed nor replaced by a rename.
         ASSERT_TRUE(base::MakeDirs(exe.string() + ".prev/x", 0755));
       }},
      {"the new build cannot be put in place",
       "2.0 -1\n",
       "the new program could not be put in place; the one before runs again: rename …",
       oldBuild,
       false,
       {"stop", "start"},
       [](FakeService& s, const fs::path&, const fs::path& newFile) {
         s.onStop = [newFile](int) {
           fs::remove(newFile);
           return base::Status();
         };
       }},
      {"the old build cannot be put back",
       "1.9 -1\n",
       "version 2.0 did not start (it did not say it had started within 1m30s), and the program "
       "before could not be put back: rename …",
       "1.9 -1\n",
       false,
       {"stop", "start", "stop"},
       [](FakeService& s, const fs::path& exe, const fs::path&) {
         s.onStop = [exe](int n) {
           if (n == 2) fs::remove(exe.string() + ".prev");
           return base::Status();
         };
       }},
      {"the build changed after it was fetched",
       "2.0 -1\n",
       "the fetched build is not the signed one, so nothing was changed",
       oldBuild,
       false,
       {},
       nullptr,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir / "bin" / "tarveloquin-gateway";
    const fs::path newFile = dir / "bin" / "edge-update-2.0.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(exe, oldBuild, 0755));
    const bundle::UpdateFile offer = Offer("2.0", c.newBuild);
    ASSERT_TRUE(
        base::WriteFileAtomic(newFile, c.changeAfterSigning ? "2.0 -1 \n" : c.newBuild, 0755));
    base::FakeClock clock;
    WriteBootNote(data, "1.0", clock);
    FakeService service(exe, data, clock);
    service.Run(oldBuild);
    if (c.setup) c.setup(service, exe, newFile);
    std::vector<std::string> logs;
    Applier applier{.exe = exe,
                    .newFile = newFile,
                    .dataDir = data,
                    .from = "1.0",
                    .to = "2.0",
                    .service = &service,
                    .log = [&](std::string_view line) { logs.emplace_back(line); },
                    .poll = 1s,
                    .sha256 = offer.update.sha256,
                    .size = offer.update.size,
                    .signature = offer.signature,
                    .key = bundle::MustKey(kTestPublicKey),
                    .clock = &clock};
    auto [result, took] = RunOnFakeClock(applier, clock);

    if (c.want.ends_with("…")) {
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(result.error.starts_with(head)) << result.error;
    } else {
      EXPECT_EQ(result.error, c.want);
    }
    EXPECT_EQ(result.ok, c.want.empty());
    EXPECT_EQ(result.from, "1.0");
    EXPECT_EQ(result.to, "2.0");
    EXPECT_EQ(result.at, base::FormatRfc3339(clock.Now().Utc()));
    EXPECT_EQ(service.calls, c.calls);
    // A build started while the applier runs leaves the update to it.
    EXPECT_EQ(service.startChecks,
              std::vector<Recovery::Kind>(service.startChecks.size(), Recovery::Kind::kInProgress));
    EXPECT_FALSE(fs::exists(data / kPendingFile));
    EXPECT_FALSE(service.touchedWhileRunning);
    EXPECT_EQ(Read(exe), c.exeAfter);
    EXPECT_EQ(fs::is_regular_file(exe.string() + ".prev"), c.prevAfter);
    if (c.prevAfter) {
      EXPECT_EQ(Read(exe.string() + ".prev"), oldBuild);
    }
    // The program's name always holds a whole build: the previous one is renamed over a refused
    // one, which is never set aside.
    EXPECT_FALSE(fs::exists(exe.string() + ".failed"));
    EXPECT_FALSE(fs::exists(newFile));
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], c.want.empty() ? "edge software updated from 1.0 to 2.0"
                                      : "edge software update to 2.0 failed: " + result.error);
    // What Run returned is what it wrote.
    auto stored = ReadResult(data);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, result);
    EXPECT_EQ(Mode(data / kResultFile), 0644u);
    // The wait for a note that never comes is the wait limit on the fake clock; a healthy build
    // is watched for the steady time after its note.
    if (c.name == "writes no note") {
      EXPECT_GE(took, 90s);
    }
    if (c.name == "healthy, an older .prev replaced") {
      EXPECT_GE(took, 20s);
      EXPECT_LT(took, 30s);
    }
  }
}

// The service as a real program: Start runs the program file, Running asks whether that process
// still runs, Stop kills it.
class ProgramService final : public Service {
 public:
  explicit ProgramService(fs::path exe) : exe_(std::move(exe)) {}
  ~ProgramService() override { (void)Stop(); }
  bool Running() override {
    std::lock_guard lock(mu_);
    return proc_ && !proc_->Wait(std::chrono::steady_clock::now()).has_value();
  }
  base::Status Start() override {
    auto p = platform::StartProcess({exe_.string()});
    if (!p) return base::Fail(std::move(p.error()));
    std::lock_guard lock(mu_);
    proc_.emplace(std::move(*p));
    return {};
  }
  base::Status Stop() override {
    std::lock_guard lock(mu_);
    if (proc_) {
      proc_->Signal(SIGKILL);
      proc_->Wait();
      proc_.reset();
    }
    return {};
  }
  // Whether the running build has done all it does on its own: it ended, or it waits in `sleep`
  // (a build that keeps running becomes that program after writing its note).
  bool Settled() {
    std::lock_guard lock(mu_);
    if (!proc_ || proc_->Wait(std::chrono::steady_clock::now()).has_value()) return true;
    auto comm = base::ReadFile(fmt::format("/proc/{}/comm", proc_->Pid()));
    return comm && *comm == "sleep\n";
  }

 private:
  fs::path exe_;
  std::mutex mu_;
  std::optional<platform::Process> proc_;
};

TEST(ApplierTest, RealBuildsWriteTheirNoteOrNot) {
  struct Case {
    std::string name;
    std::string version;  // what the new build writes into its note
    bool keepsRunning;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"healthy", "2.0", true, ""},
      {"another version", "1.9", true,
       "version 2.0 did not start (it did not say it had started within 1m30s); version 1.0 was "
       "put back and runs again"},
      {"exits", "2.0", false,
       "version 2.0 did not start (it started and then stopped); version 1.0 was put back and "
       "runs again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path exe = dir / "gateway";
    const fs::path newFile = dir / "edge-update-2.0.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    auto build = [&](const std::string& version, bool keepsRunning) {
      const std::string note = (data / "runtime-boot.json").string();
      return fmt::format(
          R"(#!/bin/sh
printf '{{"version":"{}","startedAt":"x"}}' > {}.tmp
mv {}.tmp {}
{})",
          version, note, note, note, keepsRunning ? "exec sleep 600\n" : "");
    };
    const std::string oldBuild = build("1.0", true);
    const std::string newBuild = build(c.version, c.keepsRunning);
    ASSERT_TRUE(base::WriteFileAtomic(exe, oldBuild, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(newFile, newBuild, 0755));
    const bundle::UpdateFile offer = Offer("2.0", newBuild);
    ProgramService service(exe);
    ASSERT_TRUE(service.Start());
    base::FakeClock clock;
    Applier applier{.exe = exe,
                    .newFile = newFile,
                    .dataDir = data,
                    .from = "1.0",
                    .to = "2.0",
                    .service = &service,
                    .poll = 1s,
                    .sha256 = offer.update.sha256,
                    .size = offer.update.size,
                    .signature = offer.signature,
                    .key = bundle::MustKey(kTestPublicKey),
                    .clock = &clock};
    std::atomic<bool> done = false;
    Result result;
    std::thread worker([&] {
      result = applier.Run();
      done = true;
    });
    // Between two polls the build gets the real time it needs to write its note and end or wait,
    // however loaded the machine is.
    while (!done) {
      if (clock.WaitForSleepers(1, 20ms)) {
        EXPECT_TRUE(WaitUntil([&] { return service.Settled(); }));
        clock.Advance(1s);
      }
    }
    worker.join();
    EXPECT_EQ(result.error, c.want);
    EXPECT_EQ(Read(exe), c.want.empty() ? newBuild : oldBuild);
    EXPECT_EQ(fs::exists(exe.string() + ".prev"), c.want.empty());
    // The build under the program's name runs.
    EXPECT_TRUE(service.Running());
    if (!c.want.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return ReadBootNote(data).version == "1.0"; }));
    }
  }
}

TEST(ApplierTest, ResultFileAndFailureNotes) {
  TempDir dir;
  EXPECT_FALSE(ReadResult(dir.Path()));
  base::FakeClock clock;
  NoteFailure(dir.Path(), "1.0", "2.0",
              base::Error("the update is 500 MB, more than a gateway's "
                          "program can be"),
              clock);
  auto r = ReadResult(dir.Path());
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r, (Result{"1.0", "2.0", false, "the update is 500 MB, more than a gateway's program can be",
                  "2026-01-01T00:00:00Z"}));
  EXPECT_EQ(Read(dir / "runtime-update.json"),
            "{\n  \"from\": \"1.0\",\n  \"to\": \"2.0\",\n  \"ok\": false,\n  \"error\": "
            "\"the update is 500 MB, more than a gateway's program can be\",\n  \"at\": "
            "\"2026-01-01T00:00:00Z\"\n}");
  // Unreadable, not an object, or no version: no result.
  for (const char* text : {"{not json", "[]", "{\"from\":\"1.0\",\"ok\":false}"}) {
    ASSERT_TRUE(base::WriteFileAtomic(dir / "runtime-update.json", text));
    EXPECT_FALSE(ReadResult(dir.Path())) << text;
  }
}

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

      // The next start, an hour later. A new build that came up starts once more: one that keeps
      // running then confirms itself; one that stops is started again, and that start's check
      // puts the build before back.
      base::FakeClock later;
      later.Advance(1h);
      Recovery r = RecoverUpdate(data, later);
      bool confirmedItself = false;
      if (r.kind == Recovery::Kind::kOnTrial) {
        if (Read(exe) == "2.0 -1\n") {
          confirmedItself =
              ConfirmWhenSteady(base::Context(), data, "2.0", 1ms, base::SystemClock()).has_value();
          EXPECT_TRUE(confirmedItself);
        } else {
          r = RecoverUpdate(data, later);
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
      EXPECT_EQ(RecoverUpdate(data, later).kind, Recovery::Kind::kNone);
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
    std::string failing;  // why the applier found the new build failing; "" not
    int trials = 0;       // starts given after the applier died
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
       .trials = 1},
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
    const Recovery r = RecoverUpdate(data, clock);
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
    bool lockHeld = false;
    bool stopped = false;  // the run ends before the steady time
    bool confirms = false;
  };
  const std::vector<Case> cases = {
      {.name = "kept", .confirms = true},
      {.name = "another version", .version = "1.0"},
      {.name = "the build before in place", .exe = "old build"},
      {.name = "found failing", .failing = "it started and then stopped"},
      {.name = "the applier still runs", .lockHeld = true},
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
    if (c.lockHeld) {
      lockFd = ::open((dir.Path() / kUpdateLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(lockFd, LOCK_EX), 0);
    }
    base::CancelSource stop;
    if (c.stopped) stop.Cancel();
    base::FakeClock clock;
    std::optional<Result> got;
    std::thread run(
        [&] { got = ConfirmWhenSteady(stop.Get(), dir.Path(), c.version, 20s, clock); });
    // The wait is the steady time on the run's clock, and only for the version the note names.
    if (c.version == "2.0" && c.failing.empty() && !c.stopped) {
      ASSERT_TRUE(clock.WaitForSleepers(1, 10s));
      clock.Advance(20s);
    }
    run.join();
    if (lockFd >= 0) ::close(lockFd);
    EXPECT_EQ(got.has_value(), c.confirms);
    EXPECT_EQ(fs::exists(dir.Path() / kPendingFile), !c.confirms);
    if (c.confirms) {
      EXPECT_EQ(*got,
                (Result{.from = "1.0", .to = "2.0", .ok = true, .at = "2026-01-01T00:00:20Z"}));
      EXPECT_EQ(ReadResult(dir.Path()), got);
    } else {
      EXPECT_FALSE(ReadResult(dir.Path()));
    }
  }
}

TEST(RecoverUpdateTest, LeavesARunningUpdateAndNoNoteAlone) {
  TempDir dir;
  base::FakeClock clock;
  EXPECT_EQ(RecoverUpdate(dir.Path(), clock).kind, Recovery::Kind::kNone);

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
    EXPECT_EQ(RecoverUpdate(dir.Path(), clock).kind, Recovery::Kind::kInProgress);
    ::close(fd);
  }
  EXPECT_EQ(Read(dir.Path() / kPendingFile), note);
  EXPECT_EQ(Read(exe), "new build");
  EXPECT_FALSE(ReadResult(dir.Path()));

  // A note that names no update is dropped.
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kPendingFile, "{not json", 0644));
  EXPECT_EQ(RecoverUpdate(dir.Path(), clock).kind, Recovery::Kind::kNone);
  EXPECT_FALSE(fs::exists(dir.Path() / kPendingFile));
  EXPECT_EQ(Read(exe), "new build");
}

TEST(FetchTest, RefusedBeforeAnyNetworkAccess) {
  platform::HttpClient client(platform::HttpClientOptions{.timeout = 5s});
  const auto key = bundle::MustKey(kTestPublicKey);
  auto with = [](bundle::Update u) {
    return bundle::UpdateFile{u, SignWithTestKey(bundle::SignedText(u))};
  };
  const std::string digest(64, 'a');
  constexpr std::int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    bundle::UpdateFile offer;
    std::string want;
  };
  bundle::UpdateFile badSignature = with({"2.0", kPlatform, digest, 10, "https://h/b"});
  badSignature.update.size = 11;
  const std::vector<Case> cases = {
      {"signature", badSignature, "the update's signature is not the maker's"},
      {"platform", with({"2.0", "windows/amd64", digest, 10, "https://h/b"}),
       "the update is a build for windows/amd64; this gateway is linux/amd64"},
      {"400 MiB + 1", with({"2.0", kPlatform, digest, 400 * kMiB + 1, "https://h/b"}),
       "the update is 400 MB, more than a gateway's program can be"},
      {"400 MiB passes that check", with({"2.0", kPlatform, digest, 400 * kMiB, "ftp://h/b"}),
       "the update's address \"ftp://h/b\" is not one a gateway fetches from (https)"},
      {"http off loopback", with({"2.0", kPlatform, digest, 10, "http://example.com:80/b"}),
       "the update's address \"http://example.com:80/b\" is not one a gateway fetches from "
       "(https)"},
      {"no host", with({"2.0", kPlatform, digest, 10, "https:///b"}),
       "the update's address \"https:///b\" is not one a gateway fetches from (https)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto got = Fetch(base::Context(), client, kPlatform, dir.Path(), c.offer, key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
  // Plain http to a loopback name gets as far as the network.
  for (const char* url : {"http://localhost:1/b", "http://127.0.0.1/b", "http://[::1]:1/b"}) {
    TempDir dir;
    auto got = Fetch(base::Context(), client, kPlatform, dir.Path(),
                     with({"2.0", kPlatform, digest, 10, url}), key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with("the update could not be fetched: "))
        << got.error().Message();
    EXPECT_TRUE(fs::is_empty(dir.Path())) << url;
  }
}

TEST(FetchTest, DownloadsAndChecksTheBuild) {
  DownloadHost host;
  platform::HttpClient client(platform::HttpClientOptions{.timeout = 30s, .caFile = host.CaFile()});
  const auto key = bundle::MustKey(kTestPublicKey);
  const std::string build = "#!/bin/sh\necho new build\n" + std::string(100000, 'x');
  ASSERT_TRUE(base::WriteFileAtomic(host.Www() / "build", build));
  auto offerFor = [&](std::string version, std::int64_t size, std::string digest, std::string url) {
    bundle::Update u{std::move(version), kPlatform, std::move(digest), size, std::move(url)};
    return bundle::UpdateFile{u, SignWithTestKey(bundle::SignedText(u))};
  };
  const auto size = static_cast<std::int64_t>(build.size());
  std::string port = host.Url("127.0.0.1", "").substr(std::string("https://127.0.0.1:").size());
  port.pop_back();  // the "/"

  {
    SCOPED_TRACE("the signed build");
    TempDir dir;
    auto got =
        Fetch(base::Context(), client, kPlatform, dir.Path(),
              offerFor("2.0 beta/1", size, Sha256Hex(build), host.Url("localhost", "build")), key);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, dir / "edge-update-2.0_beta_1.new");
    EXPECT_EQ(Read(*got), build);
    EXPECT_EQ(Mode(*got), 0755u);
    EXPECT_EQ(host.Requests().find("Authorization: "), std::string::npos);
  }
  struct Case {
    std::string name;
    bundle::UpdateFile offer;
    std::string want;
  };
  std::string upper = Sha256Hex(build);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"one byte too many",
       offerFor("2.0", size - 1, Sha256Hex(build.substr(0, build.size() - 1)),
                host.Url("127.0.0.1", "build")),
       fmt::format("the download is {} bytes; the signed build is {}", size, size - 1)},
      {"too short", offerFor("2.0", size + 5, Sha256Hex(build), host.Url("127.0.0.1", "build")),
       fmt::format("the download is {} bytes; the signed build is {}", size, size + 5)},
      {"another digest",
       offerFor("2.0", size, std::string(64, '0'), host.Url("127.0.0.1", "build")),
       "the download is not the signed build (its hash differs)"},
      {"not found", offerFor("2.0", size, upper, host.Url("127.0.0.1", "missing")),
       "the update could not be fetched: 127.0.0.1:" + port + " answered 404 Not Found"},
      {"redirect", offerFor("2.0", size, upper, host.Url("127.0.0.1", "redirect/build")),
       "the update could not be fetched: 127.0.0.1:" + port + " answered 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto got = Fetch(base::Context(), client, kPlatform, dir.Path(), c.offer, key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
  {
    SCOPED_TRACE("broken off halfway");
    TempDir dir;
    auto got =
        Fetch(base::Context(), client, kPlatform, dir.Path(),
              offerFor("2.0", size, Sha256Hex(build), host.Url("127.0.0.1", "cut/build")), key);
    ASSERT_FALSE(got);
    EXPECT_TRUE(
        got.error().Message().starts_with("the download from 127.0.0.1:" + port + " broke off: "))
        << got.error().Message();
    EXPECT_TRUE(fs::is_empty(dir.Path()));
  }
  // A folder the build cannot be written to.
  TempDir dir;
  auto got = Fetch(base::Context(), client, kPlatform, dir / "missing",
                   offerFor("2.0", size, upper, host.Url("127.0.0.1", "build")), key);
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Message().starts_with("the update cannot be written beside the "
                                        "program: "))
      << got.error().Message();
}

TEST(LaunchTest, StartsTheCopyDetachedWithTheSignedRecord) {
  TempDir dir;
  const fs::path data = dir / "data";
  ASSERT_TRUE(base::MakeDirs(data, 0750));
  // The "program": records its arguments and the session it runs in.
  const fs::path exe = dir / "gateway";
  const fs::path out = dir / "started";
  ASSERT_TRUE(base::WriteFileAtomic(
      exe,
      "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + (dir / "args").string() + "\nls /proc/$$/fd > " +
          (dir / "fds").string() + "\ncut -d' ' -f6 /proc/$$/stat > " + (dir / "sid").string() +
          "\nmv " + (dir / "sid").string() + " " + out.string() + "\n",
      0755));
  ASSERT_TRUE(base::WriteFileAtomic(data / "edge-updater", "old copy", 0755));
  const auto offer = Offer("2.0", "new build");
  // A descriptor of the gateway's that would be inherited (no close-on-exec), such as a
  // listening socket, must not reach the applier.
  const int inherited = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(inherited, 100);
  // Paths relative to this process's folder reach the applier whole.
  const fs::path relExe = fs::relative(exe);
  const fs::path relNew = fs::relative(dir / "new");
  const fs::path relData = fs::relative(data);
  ASSERT_TRUE(relExe.is_relative());
  auto launched = Launch(relExe, relNew, relData, "1.0", offer);
  ::close(inherited);
  ASSERT_TRUE(launched) << launched.error().Message();
  EXPECT_EQ(Mode(data / "edge-updater"), 0700u);
  EXPECT_EQ(Read(data / "edge-updater"), Read(exe));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(out); }));
  EXPECT_EQ(Read(dir / "args"),
            fmt::format("selfupdate-apply\n--exe\n{}\n--new\n{}\n--data-dir\n{}\n--from\n1.0\n"
                        "--to\n2.0\n--sha256\n{}\n--size\n9\n--signature\n{}\n",
                        fs::absolute(relExe).string(), fs::absolute(relNew).string(),
                        fs::absolute(relData).string(), offer.update.sha256, offer.signature));
  std::istringstream fds(Read(dir / "fds"));
  std::vector<std::string> open;
  for (std::string fd; fds >> fd;) open.push_back(fd);
  EXPECT_FALSE(open.empty());
  EXPECT_EQ(std::count(open.begin(), open.end(), std::to_string(inherited)), 0)
      << Read(dir / "fds");
  // It leads a session of its own, not this one.
  EXPECT_NE(Read(out), fmt::format("{}\n", ::getsid(0)));
  // The note is there before the applier runs: a start after it died early settles the update.
  auto note = base::Json::parse(Read(data / kPendingFile), nullptr, false);
  ASSERT_TRUE(note.is_object());
  EXPECT_EQ(note.value("from", ""), "1.0");
  EXPECT_EQ(note.value("to", ""), "2.0");
  EXPECT_EQ(note.value("exe", ""), fs::absolute(relExe).string());
  EXPECT_EQ(note.value("new", ""), fs::absolute(relNew).string());
  EXPECT_EQ(note.value("sha256", ""), offer.update.sha256);
  ASSERT_TRUE(base::WriteFileAtomic(dir / "new", "new build", 0755));
  const Recovery early = RecoverUpdate(data);
  EXPECT_EQ(early.kind, Recovery::Kind::kRolledBack);
  EXPECT_EQ(early.result.error,
            "the update to 2.0 was interrupted before the program was replaced, so nothing was "
            "changed");
  EXPECT_FALSE(fs::exists(dir / "new"));
  EXPECT_FALSE(fs::exists(data / kPendingFile));

  // Failures.
  auto missing = Launch(dir / "nothing", dir / "new", data, "1.0", offer);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("the updater could not be prepared: "))
      << missing.error().Message();
  ASSERT_TRUE(base::WriteFileAtomic(dir / "not-a-program", "neither a script nor a program", 0755));
  auto bad = Launch(dir / "not-a-program", dir / "new", data, "1.0", offer);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("the updater could not be started: "))
      << bad.error().Message();
  // An applier that never started leaves no note: the caller records the failure.
  EXPECT_FALSE(fs::exists(data / kPendingFile));
}

}  // namespace
}  // namespace tarveloquin::selfupdate
