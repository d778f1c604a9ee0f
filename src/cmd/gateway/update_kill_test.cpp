// kill -9, and SIGTERM, of the self-update's applier right before each change it makes and in its
// last wait, each followed by what systemd does for the units written (the service's unit, and the
// applier's transient unit, whose stop step restarts or starts the service) and real starts of the
// gateway: the gateway always comes back on one whole build and one whole design, a good build
// that came up is kept, and the records name them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "api/bundle_install.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cmd/gateway/build_info.hpp"
#include "cmd/gateway/unit_stand_in.hpp"
#include "crypto/crypto.hpp"
#include "selfupdate/boot_note.hpp"
#include "selfupdate/update.hpp"
#include "service/systemd.hpp"
#include "services/testdata/download_host.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The applier's side of the stand-in: each request is one byte over a socket to the test process,
// which carries it out whether or not the asker lives to read the answer, as systemd does with a
// job it was given.
class RemoteService final : public selfupdate::Service {
 public:
  explicit RemoteService(int fd) : fd_(fd) {}
  bool Running() override { return Ask('R') == '1'; }
  base::Status Start() override {
    if (Ask('S') != 'o') return base::Fail("an instance of the service is already running");
    return {};
  }
  base::Status Stop() override {
    (void)Ask('T');
    return {};
  }

 private:
  char Ask(char request) {
    (void)::send(fd_, &request, 1, MSG_NOSIGNAL);
    char answer = 0;
    (void)::recv(fd_, &answer, 1, 0);
    return answer;
  }
  int fd_;
};

// Carries out the applier's requests until its end of the socket closes; `tick`, when given, is
// called between them.
void ServeRequests(UnitStandIn& unit, int fd, const std::function<void()>& tick = {}) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    unit.Tick();
    if (tick) tick();
    if (ready <= 0) continue;
    char request = 0;
    if (::recv(fd, &request, 1, 0) <= 0) return;
    char answer = 'o';
    if (request == 'R') answer = unit.Active() ? '1' : '0';
    if (request == 'S' && !unit.Start()) answer = 'a';
    if (request == 'T') unit.Stop();
    (void)::send(fd, &answer, 1, MSG_NOSIGNAL);
  }
}

std::string Sha256Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : crypto::Sha256(bytes)) out += fmt::format("{:02x}", c);
  return out;
}

std::string Wrapper(const std::string& label) {
  return fmt::format("#!/bin/sh\n# build {}\nexec {} \"$@\"\n", label,
                     (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string());
}

struct Build {
  std::string name;
  std::string bytes;         // the fetched build
  bool good;                 // it comes up and keeps running
  base::Duration waitLimit;  // the applier's wait for its boot note
  // It comes up once, and hangs before it serves at every start after that: only the end of its
  // applier in the last wait is tried, which gives it a trial start.
  bool hangsOnTrial = false;
};

// Runs the applier unit's stop step as systemd runs it once the applier has ended, with a
// systemctl that carries its request out on the stand-in.
void StopStep(UnitStandIn& unit, const fs::path& dir, const fs::path& data) {
  const std::vector<std::string> props = selfupdate::ApplierUnitProperties(data);
  ASSERT_EQ(props.size(), 1u);
  auto words = service::SplitExecLine(props[0].substr(std::string("ExecStopPost=").size()));
  ASSERT_TRUE(words);
  ASSERT_TRUE(base::MakeDirs(dir / "stop-bin", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "stop-bin/systemctl", "#!/bin/sh\necho \"$@\" > " + (dir / "stop-call").string() + "\n",
      0755));
  fs::remove(dir / "stop-call");
  auto r = testing::RunProcess(*words,
                               {.env = {{"SERVICE_RESULT", "success"},
                                        {"PATH", (dir / "stop-bin").string() + ":/usr/bin:/bin"}}});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string call = base::ReadFile(dir / "stop-call").value_or("");
  if (call.starts_with("restart ")) {
    unit.Restart();
  } else {
    ASSERT_TRUE(call.starts_with("start ")) << call;
    (void)unit.Start();
  }
}

const std::string kProject =
    R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line"})";

// A gateway the stand-in runs as a service on the build before, serving its design, with `b`
// fetched beside it and prepared: what an applier finds when it starts.
struct OldBuildRunning {
  testing::TempDir dir;
  fs::path exe = dir / "bin" / "tarveloquin-gateway";
  fs::path newFile = dir / "bin" / ("edge-update-" + std::string(kProgramVersion) + ".new");
  fs::path data = dir / "data";
  fs::path design = data / "designs" / "press" / "project.json";
  std::string oldBuild = Wrapper("before");
  bundle::UpdateFile offer;
  std::unique_ptr<UnitStandIn> unit;
};

void StartOnOldBuild(const Build& b, OldBuildRunning& s) {
  ASSERT_TRUE(base::MakeDirs(s.exe.parent_path(), 0755));
  ASSERT_TRUE(base::MakeDirs(s.data, 0750));
  ASSERT_TRUE(base::WriteFileAtomic(s.exe, s.oldBuild, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(s.newFile, b.bytes, 0755));
  ASSERT_TRUE(api::WriteDesign(s.design.string(), {{"project.json", kProject}}));
  ASSERT_TRUE(api::ConfirmDesign(s.design.string()));
  ASSERT_TRUE(base::WriteFileAtomic(
      s.data / "current-design.json",
      R"({"config":")" + s.design.string() +
          R"(","installedAt":"2026-01-01T00:00:00Z","designId":"press","flowVersion":1})"));

  std::string unitText =
      service::UnitText(s.exe.string(), {"run", "--service", "--data-dir", s.data.string(),
                                         "--activation", "--listen", "127.0.0.1:0", "--no-ui"});
  const std::string trial = std::string(selfupdate::kTrialCommand) + " --wait-seconds ";
  ASSERT_NE(unitText.find(trial), std::string::npos) << unitText;
  if (b.hangsOnTrial) {
    // Its trial start has 3 s, not minutes, to say it started.
    const std::size_t at = unitText.find(trial) + trial.size();
    unitText.replace(at, unitText.find(' ', at) - at, "3");
  }
  s.unit = std::make_unique<UnitStandIn>(unitText, s.dir.Path(), s.data / "logs" / "gateway.log");
  ASSERT_TRUE(s.unit->Start());
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return s.unit->Output().find("configuration UI: ") != std::string::npos; }, 30s))
      << s.unit->Output();

  const std::string version(kProgramVersion);
  bundle::Update u{version, "linux/amd64", Sha256Hex(b.bytes),
                   static_cast<std::int64_t>(b.bytes.size()), "https://127.0.0.1:1/build"};
  s.offer = bundle::UpdateFile{u, testing::SignWithTestKey(bundle::SignedText(u))};
  ASSERT_TRUE(selfupdate::Prepare(s.exe, s.newFile, s.data, "1.0", s.offer));
}

// The applier in a child process, raising `sig` right before its `killAt`-th change (never for
// 0); it asks for the service over a socket whose other end is `fd`. `steady` is its last wait.
void ForkApplier(const Build& b, const OldBuildRunning& s, int killAt, int sig,
                 base::Duration steady, pid_t& pid, int& fd) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    RemoteService service(fds[1]);
    int changes = 0;
    selfupdate::Applier applier{.exe = s.exe,
                                .newFile = s.newFile,
                                .dataDir = s.data,
                                .from = "1.0",
                                .to = std::string(kProgramVersion),
                                .service = &service,
                                .waitLimit = b.waitLimit,
                                .steady = steady,
                                .poll = 50ms,
                                .sha256 = s.offer.update.sha256,
                                .size = s.offer.update.size,
                                .signature = s.offer.signature,
                                .platform = "linux/amd64",
                                .key = bundle::MustKey(testing::kTestPublicKey),
                                .beforeChange = [&] {
                                  if (++changes == killAt) ::raise(sig);
                                }};
    const selfupdate::Result r = applier.Run();
    ::_exit(r.ok ? 0 : 1);
  }
  ::close(fds[1]);
  fd = fds[0];
}

// killAt 0: the applier ends in its last wait, with the new build up; n: right before its n-th
// change.
void KillAtEveryChange(const Build& b, int sig) {
  const std::string version(kProgramVersion);
  for (int killAt = b.good || b.hangsOnTrial ? 0 : 1;; ++killAt) {
    SCOPED_TRACE(fmt::format(
        "{}, {} {}", b.name, sig == SIGKILL ? "kill -9" : "SIGTERM",
        killAt == 0 ? std::string("in the last wait") : fmt::format("before change {}", killAt)));
    ASSERT_LT(killAt, 60) << "the applier never ran through";
    OldBuildRunning s;
    StartOnOldBuild(b, s);
    if (::testing::Test::HasFatalFailure()) return;
    UnitStandIn& unit = *s.unit;
    const fs::path& exe = s.exe;
    const fs::path& newFile = s.newFile;
    const fs::path& data = s.data;
    const fs::path& design = s.design;
    const std::string& oldBuild = s.oldBuild;
    pid_t pid = -1;
    int fd = -1;
    ForkApplier(b, s, killAt, sig, killAt == 0 ? 30s : 1s, pid, fd);
    if (::testing::Test::HasFatalFailure()) return;
    bool sent = false;
    ServeRequests(unit, fd, [&] {
      // In the last wait: the new build serves (its boot note is written).
      if (killAt == 0 && !sent && unit.RunningBuild() == b.bytes &&
          unit.Output().find("configuration UI: ") != std::string::npos) {
        sent = true;
        ::kill(pid, sig);
      }
    });
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == sig;
    ASSERT_TRUE(killed || WIFEXITED(status)) << status;
    if (killAt == 0) {
      ASSERT_TRUE(killed) << "the applier ran through before it was killed";
    }
    // The applier's unit ended.
    StopStep(unit, s.dir.Path(), data);

    // Back on a build that serves, with nothing left pending.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          // The stand-in carries out restarts as it is looked at.
          return unit.RunningBuild() && !fs::exists(data / selfupdate::kPendingFile) &&
                 unit.Output().find("configuration UI: ") != std::string::npos;
        },
        60s))
        << unit.Output() << unit.PreOutput() << unit.PostOutput();
    const auto result = selfupdate::ReadResult(data);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->from, "1.0");
    EXPECT_EQ(result->to, version);
    const std::string inPlace = base::ReadFile(exe).value_or("<missing>");
    EXPECT_EQ(inPlace, result->ok ? b.bytes : oldBuild) << result->error;
    EXPECT_EQ(unit.RunningBuild(), inPlace);
    // A build that does not come up is never kept; a good one that ran through, or that came up
    // before its applier ended, always is.
    if (!b.good) {
      EXPECT_FALSE(result->ok);
    }
    if (killAt == 0 && b.good) {
      EXPECT_TRUE(result->ok) << result->error;
    }
    if (b.hangsOnTrial) {
      EXPECT_EQ(result->error, fmt::format("version {} did not start (it did not say it had "
                                           "started within 3s); version 1.0 was put back",
                                           version));
    }
    if (!killed) {
      EXPECT_EQ(result->ok, b.good) << result->error;
    }
    EXPECT_FALSE(fs::exists(newFile));
    EXPECT_FALSE(fs::exists(exe.string() + ".failed"));
    // The design and its record are the one installed.
    EXPECT_NE(unit.Output().find("runtime started: project \"Press line\" version 0"),
              std::string::npos)
        << unit.Output();
    EXPECT_EQ(base::ReadFile(design).value_or(""), kProject);
    unit.Stop();
    if (!killed || b.hangsOnTrial) break;
  }
}

// The units as systemd reads them: the service's unit runs the kept applier copy before every
// start (and starts without it), and the applier's transient unit restarts the service exactly
// when the applier ended without writing its outcome.
TEST(UpdateUnitsTest, SystemdAcceptsThemAndTheyDoWhatTheUpdateNeeds) {
  testing::TempDir dir;
  const fs::path data = dir / "data";
  const std::string program =
      (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "tarveloquin-gateway.service",
      service::UnitText(program, {"run", "--service", "--data-dir", data.string()})));
  std::string applierUnit = "[Service]\nExecStart=/bin/true\n";
  for (const std::string& p : selfupdate::ApplierUnitProperties(data / "a data dir")) {
    applierUnit += p + "\n";
  }
  ASSERT_TRUE(base::WriteFileAtomic(dir / "tarveloquin-gateway-update.service", applierUnit));
  for (const char* unit : {"tarveloquin-gateway.service", "tarveloquin-gateway-update.service"}) {
    auto r = testing::RunProcess({"systemd-analyze", "verify", (dir / unit).string()});
    EXPECT_EQ(r.status, 0) << unit << ": " << r.out << r.err;
  }

  // The pre-start step is the recovery command of the applier copy, on the unit's data directory.
  const std::string unitText = base::ReadFile(dir / "tarveloquin-gateway.service").value_or("");
  const std::size_t at = unitText.find("ExecStartPre=-");
  ASSERT_NE(at, std::string::npos) << unitText;
  const std::string line = unitText.substr(at + 14, unitText.find('\n', at) - at - 14);
  EXPECT_EQ(service::SplitExecLine(line).value_or(std::vector<std::string>()),
            (std::vector<std::string>{(data / selfupdate::kApplierFile).string(),
                                      std::string(selfupdate::kRecoverCommand), "--data-dir",
                                      data.string()}));

  // The stop step, run as systemd runs it, with a stand-in systemctl on PATH, for a data directory
  // whose name the shell would split.
  const fs::path spaced = data / "a data dir";
  ASSERT_TRUE(base::MakeDirs(spaced, 0750));
  const std::vector<std::string> props = selfupdate::ApplierUnitProperties(spaced);
  ASSERT_EQ(props.size(), 1u);
  ASSERT_TRUE(props[0].starts_with("ExecStopPost="));
  auto words = service::SplitExecLine(props[0].substr(13));
  ASSERT_TRUE(words);
  ASSERT_TRUE(base::MakeDirs(dir / "bin", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() + "\n", 0755));
  // An applier that settled the update (its note is gone) may still have left the service stopped
  // (a start refused after the roll-back): it is started, which leaves a running one as it is. One
  // that ended with the update unsettled, however it ended (SIGTERM is "success" to systemd),
  // restarts it, so its pre-start step settles the update.
  const std::string start = "start --no-block tarveloquin-gateway.service\n";
  const std::string restart = "restart --no-block tarveloquin-gateway.service\n";
  for (const auto& [result, pending, calls] :
       std::vector<std::tuple<std::string, bool, std::string>>{{"success", false, start},
                                                               {"exit-code", false, start},
                                                               {"success", true, restart},
                                                               {"exit-code", true, restart},
                                                               {"signal", true, restart},
                                                               {"core-dump", true, restart},
                                                               {"timeout", true, restart}}) {
    SCOPED_TRACE(result + (pending ? ", the update unsettled" : ", the update settled"));
    fs::remove(dir / "calls");
    if (pending) {
      ASSERT_TRUE(base::WriteFileAtomic(spaced / selfupdate::kPendingFile, "{}"));
    } else {
      fs::remove(spaced / selfupdate::kPendingFile);
    }
    auto r = testing::RunProcess(
        *words,
        {.env = {{"SERVICE_RESULT", result}, {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(base::ReadFile(dir / "calls").value_or(""), calls);
  }
}

// The service's stop-post step, run as systemd runs it once a new build's trial start has ended:
// the build stays on trial for the next start only when the start was stopped on request before
// its program could say so itself; a start that ended any other way counts against it, and the
// next start puts the build before back.
TEST(UpdateUnitsTest, TheStopStepKeepsOnlyATrialStoppedOnRequest) {
  const std::string program =
      (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;  // besides INVOCATION_ID
    bool kept;
  } cases[] = {
      {"stopped in its pre-start step", {{"SERVICE_RESULT", "success"}}, true},
      {"stopped before the program took SIGTERM over",
       {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "TERM"}},
       true},
      {"exited by itself with 0",
       {{"SERVICE_RESULT", "success"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "0"}},
       false},
      {"exited with 1",
       {{"SERVICE_RESULT", "exit-code"}, {"EXIT_CODE", "exited"}, {"EXIT_STATUS", "1"}},
       false},
      {"crashed",
       {{"SERVICE_RESULT", "core-dump"}, {"EXIT_CODE", "dumped"}, {"EXIT_STATUS", "SEGV"}},
       false},
      {"ended by the bound of its trial",
       {{"SERVICE_RESULT", "signal"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "KILL"}},
       false},
      {"ended by the start's time-out",
       {{"SERVICE_RESULT", "timeout"}, {"EXIT_CODE", "killed"}, {"EXIT_STATUS", "TERM"}},
       false},
      {"the step run by hand", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path exe = dir / "bin" / "tarveloquin-gateway";
    const fs::path newFile = dir / "bin" / "edge-update-2.0.new";
    const fs::path data = dir / "data";
    ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(exe, "#!/bin/sh\n# build 1.0\n", 0755));
    const std::string build = "#!/bin/sh\n# build 2.0\n";
    ASSERT_TRUE(base::WriteFileAtomic(newFile, build, 0755));
    bundle::UpdateFile offer;
    offer.update.version = "2.0";
    offer.update.sha256 = Sha256Hex(build);
    offer.update.size = static_cast<std::int64_t>(build.size());
    ASSERT_TRUE(selfupdate::Prepare(exe, newFile, data, "1.0", offer));
    // Its applier died once it had come up: the start "7" is its trial.
    fs::rename(exe, exe.string() + ".prev");
    fs::rename(newFile, exe);
    selfupdate::WriteBootNote(data, "2.0", base::SystemClock());
    ASSERT_EQ(selfupdate::RecoverUpdate(data, "7").kind, selfupdate::Recovery::Kind::kOnTrial);

    testing::ProcessOptions options{.env = {{"INVOCATION_ID", "7"}}};
    for (const char* name : {"SERVICE_RESULT", "EXIT_CODE", "EXIT_STATUS"}) {
      options.unsetEnv.emplace_back(name);
    }
    for (const auto& [name, value] : c.env) {
      options.env[name] = value;
      std::erase(options.unsetEnv, name);
    }
    auto r = testing::RunProcess(
        {program, std::string(service::kUpdateStoppedCommand), "--data-dir", data.string()},
        options);
    EXPECT_EQ(r.status, 0) << r.err;

    const selfupdate::Recovery next = selfupdate::RecoverUpdate(data, "8");
    EXPECT_EQ(next.kind, c.kept ? selfupdate::Recovery::Kind::kOnTrial
                                : selfupdate::Recovery::Kind::kRolledBack)
        << next.result.error;
    EXPECT_EQ(base::ReadFile(exe).value_or("<missing>"),
              c.kept ? build : "#!/bin/sh\n# build 1.0\n");
  }
}

TEST(UpdateKillTest, AGoodBuild) {
  KillAtEveryChange({"a good build", Wrapper("after"), true, 60s}, SIGKILL);
}

TEST(UpdateKillTest, AGoodBuildUnderSigterm) {
  KillAtEveryChange({"a good build", Wrapper("after"), true, 60s}, SIGTERM);
}

TEST(UpdateKillTest, ABuildWhoseTrialStartHangs) {
  const std::string gateway =
      (testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string();
  KillAtEveryChange({.name = "a build whose trial start hangs",
                     .bytes = fmt::format("#!/bin/sh\n# build after, once\n"
                                          "once=\"$(dirname \"$0\")/came-up-once\"\n"
                                          "if [ -e \"$once\" ]; then exec sleep 600; fi\n"
                                          ": > \"$once\"\nexec {} \"$@\"\n",
                                          gateway),
                     .good = false,
                     .waitLimit = 60s,
                     .hangsOnTrial = true},
                    SIGKILL);
}

// A good build on trial (its applier was killed once the build served) whose starts the service
// manager restarts at random points, right after the restart before (the program has not yet
// taken SIGTERM over: SIGTERM ends it), before the build came up, while it serves and in the wait
// before it confirms itself, is kept once a start runs steadily. TV_TRIAL_RESTARTS restarts (3
// unless set; 10 for the full run; the second always comes right after the first), seeded by
// TV_TRIAL_SEED when set, else at random.
TEST(UpdateKillTest, RestartsDuringATrialStartKeepTheGoodBuild) {
  const char* restartsText = std::getenv("TV_TRIAL_RESTARTS");
  const int restarts = restartsText != nullptr ? std::atoi(restartsText) : 3;
  const char* seedText = std::getenv("TV_TRIAL_SEED");
  const std::uint64_t seed =
      seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  SCOPED_TRACE(fmt::format("TV_TRIAL_SEED={}", seed));
  std::mt19937_64 rng(seed);
  const Build b{"a good build", Wrapper("after"), true, 60s};
  OldBuildRunning s;
  // Every start's output, for a failure.
  auto starts = [&] {
    std::string out;
    for (int n = 1; fs::exists(s.dir / fmt::format("main-{}.log", n)); ++n) {
      out += fmt::format("--- start {}\n{}", n,
                         base::ReadFile(s.dir / fmt::format("main-{}.log", n)).value_or(""));
    }
    return out + "--- the program's log\n" +
           base::ReadFile(s.data / "logs" / "gateway.log").value_or("") + "--- pre-start steps\n" +
           s.unit->PreOutput() + "--- stop-post steps\n" + s.unit->StopPostOutput();
  };
  StartOnOldBuild(b, s);
  if (HasFatalFailure()) return;
  pid_t pid = -1;
  int fd = -1;
  ForkApplier(b, s, 0, SIGKILL, 30s, pid, fd);
  if (HasFatalFailure()) return;
  ServeRequests(*s.unit, fd, [&] {
    if (pid > 0 && s.unit->RunningBuild() == b.bytes &&
        s.unit->Output().find("configuration UI: ") != std::string::npos) {
      ::kill(pid, SIGKILL);
      pid = -pid;
    }
  });
  ::close(fd);
  ASSERT_LT(pid, 0) << "the applier ran through before it was killed";
  int status = 0;
  ASSERT_EQ(::waitpid(-pid, &status, 0), -pid);
  // Its unit's stop step restarts the service: the trial start.
  StopStep(*s.unit, s.dir.Path(), s.data);
  for (int n = 1; n <= restarts; ++n) {
    if (n > 1 && (n == 2 || rng() % 3 == 0)) {
      // Before the program took SIGTERM over.
      const auto at = std::chrono::milliseconds(rng() % 20);
      SCOPED_TRACE(fmt::format("restart {} {} ms after the restart before", n, at.count()));
      std::this_thread::sleep_for(at);
      ASSERT_EQ(s.unit->RunningBuild(), b.bytes) << starts();
      s.unit->Restart();
      continue;
    }
    // From the start's first line on (the program heeds a stop from there): before it came up,
    // while it serves, and in its steady wait of 20 s.
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return s.unit->Output().find(" starting (") != std::string::npos; }, 60s))
        << starts();
    const auto at = std::chrono::milliseconds(rng() % 12000);
    SCOPED_TRACE(fmt::format("restart {} {} ms after the start's first line", n, at.count()));
    std::this_thread::sleep_for(at);
    ASSERT_EQ(s.unit->RunningBuild(), b.bytes) << starts();
    s.unit->Restart();
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        return s.unit->RunningBuild() && !fs::exists(s.data / selfupdate::kPendingFile) &&
               s.unit->Output().find("configuration UI: ") != std::string::npos;
      },
      90s))
      << starts();
  const auto result = selfupdate::ReadResult(s.data);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error << "\n" << starts();
  EXPECT_EQ(base::ReadFile(s.exe).value_or("<missing>"), b.bytes);
  EXPECT_EQ(s.unit->RunningBuild(), b.bytes);
  s.unit->Stop();
}

TEST(UpdateKillTest, ABuildThatCrashesAtLoad) {
  KillAtEveryChange({"a build that crashes at load", "#!/bin/sh\nexit 3\n", false, 3s}, SIGKILL);
}

TEST(UpdateKillTest, ABuildThatHangsBeforeItServes) {
  KillAtEveryChange({"a build that hangs", "#!/bin/sh\nexec sleep 600\n", false, 3s}, SIGKILL);
}

TEST(UpdateKillTest, ABuildThatHangsBeforeItServesUnderSigterm) {
  KillAtEveryChange({"a build that hangs", "#!/bin/sh\nexec sleep 600\n", false, 3s}, SIGTERM);
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
