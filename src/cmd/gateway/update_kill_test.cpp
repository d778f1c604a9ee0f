// kill -9 of the self-update's applier right before each change it makes, each followed by what
// systemd does for the units written (the service's unit, and the applier's transient unit, whose
// end by a signal restarts the service) and real starts of the gateway: the gateway always comes
// back on one whole build and one whole design, and the records name them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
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

// Carries out the applier's requests until its end of the socket closes.
void ServeRequests(UnitStandIn& unit, int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 20);
    unit.Tick();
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
};

void KillAtEveryChange(const Build& b) {
  const std::string version(kProgramVersion);
  const std::string oldBuild = Wrapper("before");
  const std::string project =
      R"({"format":"tarveloquin-gateway-project","version":1,"id":"press","name":"Press line"})";
  for (int killAt = 1;; ++killAt) {
    SCOPED_TRACE(fmt::format("{}, killed before change {}", b.name, killAt));
    ASSERT_LT(killAt, 60) << "the applier never ran through";
    testing::TempDir dir;
    const fs::path exe = dir / "bin" / "tarveloquin-gateway";
    const fs::path newFile = dir / "bin" / ("edge-update-" + version + ".new");
    const fs::path data = dir / "data";
    const fs::path design = data / "designs" / "press" / "project.json";
    ASSERT_TRUE(base::MakeDirs(exe.parent_path(), 0755));
    ASSERT_TRUE(base::MakeDirs(data, 0750));
    ASSERT_TRUE(base::WriteFileAtomic(exe, oldBuild, 0755));
    ASSERT_TRUE(base::WriteFileAtomic(newFile, b.bytes, 0755));
    ASSERT_TRUE(api::WriteDesign(design.string(), {{"project.json", project}}));
    ASSERT_TRUE(api::ConfirmDesign(design.string()));
    ASSERT_TRUE(base::WriteFileAtomic(
        data / "current-design.json",
        R"({"config":")" + design.string() +
            R"(","installedAt":"2026-01-01T00:00:00Z","designId":"press","flowVersion":1})"));

    UnitStandIn unit(
        service::UnitText(exe.string(), {"run", "--service", "--data-dir", data.string(),
                                         "--activation", "--listen", "127.0.0.1:0", "--no-ui"}),
        dir.Path(), data / "logs" / "gateway.log");
    ASSERT_TRUE(unit.Start());
    ASSERT_TRUE(testing::WaitUntil(
        [&] { return unit.Output().find("configuration UI: ") != std::string::npos; }, 30s))
        << unit.Output();

    bundle::Update u{version, "linux/amd64", Sha256Hex(b.bytes),
                     static_cast<std::int64_t>(b.bytes.size()), "https://127.0.0.1:1/build"};
    const bundle::UpdateFile offer{u, testing::SignWithTestKey(bundle::SignedText(u))};
    ASSERT_TRUE(selfupdate::Prepare(exe, newFile, data, "1.0", offer));

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      RemoteService service(fds[1]);
      int changes = 0;
      selfupdate::Applier applier{.exe = exe,
                                  .newFile = newFile,
                                  .dataDir = data,
                                  .from = "1.0",
                                  .to = version,
                                  .service = &service,
                                  .waitLimit = b.waitLimit,
                                  .steady = 1s,
                                  .poll = 50ms,
                                  .sha256 = offer.update.sha256,
                                  .size = offer.update.size,
                                  .signature = offer.signature,
                                  .platform = "linux/amd64",
                                  .key = bundle::MustKey(testing::kTestPublicKey),
                                  .beforeChange = [&] {
                                    if (++changes == killAt) ::raise(SIGKILL);
                                  }};
      const selfupdate::Result r = applier.Run();
      ::_exit(r.ok ? 0 : 1);
    }
    ::close(fds[1]);
    ServeRequests(unit, fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || WIFEXITED(status)) << status;
    // The applier's unit ended: its stop step restarts the service after a signal and starts it
    // after a failure exit.
    if (killed) {
      unit.Restart();
    } else if (WEXITSTATUS(status) != 0) {
      (void)unit.Start();
    }

    // Back on a build that serves, with nothing left pending.
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          return !fs::exists(data / selfupdate::kPendingFile) && unit.RunningBuild() &&
                 unit.Output().find("configuration UI: ") != std::string::npos;
        },
        60s))
        << unit.Output() << unit.PreOutput();
    const auto result = selfupdate::ReadResult(data);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->from, "1.0");
    EXPECT_EQ(result->to, version);
    const std::string inPlace = base::ReadFile(exe).value_or("<missing>");
    EXPECT_EQ(inPlace, result->ok ? b.bytes : oldBuild) << result->error;
    EXPECT_EQ(unit.RunningBuild(), inPlace);
    // A build that does not come up is never kept; a good one that ran through always is.
    if (!b.good) {
      EXPECT_FALSE(result->ok);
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
    EXPECT_EQ(base::ReadFile(design).value_or(""), project);
    unit.Stop();
    if (!killed) break;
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
  for (const std::string& p : selfupdate::ApplierUnitProperties()) applierUnit += p + "\n";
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

  // The stop step, run as systemd runs it, with a stand-in systemctl on PATH.
  const std::vector<std::string> props = selfupdate::ApplierUnitProperties();
  ASSERT_EQ(props.size(), 1u);
  ASSERT_TRUE(props[0].starts_with("ExecStopPost="));
  auto words = service::SplitExecLine(props[0].substr(13));
  ASSERT_TRUE(words);
  ASSERT_TRUE(base::MakeDirs(dir / "bin", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(
      dir / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir / "calls").string() + "\n", 0755));
  // An applier that wrote a failure may have left the service stopped: it is started (a running
  // one stays as it is).
  const std::string start = "start --no-block tarveloquin-gateway.service\n";
  const std::string restart = "restart --no-block tarveloquin-gateway.service\n";
  for (const auto& [result, calls] :
       std::vector<std::pair<std::string, std::string>>{{"success", ""},
                                                        {"exit-code", start},
                                                        {"signal", restart},
                                                        {"core-dump", restart},
                                                        {"timeout", restart}}) {
    SCOPED_TRACE(result);
    fs::remove(dir / "calls");
    auto r = testing::RunProcess(
        *words,
        {.env = {{"SERVICE_RESULT", result}, {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(base::ReadFile(dir / "calls").value_or(""), calls);
  }
}

TEST(UpdateKillTest, AGoodBuild) {
  KillAtEveryChange({"a good build", Wrapper("after"), true, 60s});
}

TEST(UpdateKillTest, ABuildThatCrashesAtLoad) {
  KillAtEveryChange({"a build that crashes at load", "#!/bin/sh\nexit 3\n", false, 3s});
}

TEST(UpdateKillTest, ABuildThatHangsBeforeItServes) {
  KillAtEveryChange({"a build that hangs", "#!/bin/sh\nexec sleep 600\n", false, 3s});
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
