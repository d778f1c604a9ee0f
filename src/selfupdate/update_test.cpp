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
#include "selfupdate/update_fixture.hpp"
#include "services/testdata/download_host.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::selfupdate {
namespace {

using namespace updatetest;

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

// Only a newer build replaces the program: an older signed build, or the same version, is
// refused with both versions named, by Launch before anything starts and by the applier before it
// stops the service; the running build stays and the download goes.
TEST(ApplierTest, OnlyANewerBuildReplacesTheProgram) {
  const std::string running = "2.5.2 -1\n";
  for (const std::string version : {"1.0.0", "2.5.2", "v2.5.2"}) {
    SCOPED_TRACE(version);
    const std::string refused = fmt::format(
        "edge software {} is not newer than version 2.5.2, which runs here; only a newer build "
        "replaces it",
        version);
    TempDir dir;
    const fs::path exe = dir / "bin" / "tarveloquin-gateway";
    const fs::path newFile = dir / "bin" / "edge-update.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(exe, running, 0755));
    const std::string build = version + " -1\n";
    const bundle::UpdateFile offer = Offer(version, build);

    ASSERT_TRUE(base::WriteFileAtomic(newFile, build, 0755));
    auto launched = Launch(exe, newFile, data, "2.5.2", offer);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().Message(), refused);
    EXPECT_FALSE(fs::exists(newFile));
    EXPECT_FALSE(fs::exists(data / kPendingFile));
    EXPECT_FALSE(fs::exists(data / "edge-updater"));

    ASSERT_TRUE(base::WriteFileAtomic(newFile, build, 0755));
    base::FakeClock clock;
    FakeService service(exe, data, clock);
    service.Run(running);
    Applier applier{.exe = exe,
                    .newFile = newFile,
                    .dataDir = data,
                    .from = "2.5.2",
                    .to = version,
                    .service = &service,
                    .poll = 1s,
                    .sha256 = offer.update.sha256,
                    .size = offer.update.size,
                    .signature = offer.signature,
                    .key = bundle::MustKey(kTestPublicKey),
                    .clock = &clock};
    auto [result, took] = RunOnFakeClock(applier, clock);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, refused + ", so nothing was changed");
    EXPECT_TRUE(service.calls.empty());
    EXPECT_EQ(Read(exe), running);
    EXPECT_FALSE(fs::exists(newFile));
    EXPECT_FALSE(fs::exists(exe.string() + ".prev"));
  }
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
  const Recovery early = RecoverUpdate(data, ThisStart());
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
