// The `service` command: the unit files it installs (against golden files and systemd's own
// checker), and its outputs, messages and exit statuses as the console program sees them.
#include "cmd/gateway/service_cmd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/files.hpp"
#include "service/fake.hpp"
#include "service/fake_systemctl.hpp"
#include "service/systemd.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::gateway {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using Words = std::vector<std::string>;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old_); }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

bool HaveSystemdAnalyze() {
  return testing::RunProcess({"sh", "-c", "command -v systemd-analyze"}).status == 0;
}

// @DIR@ in the golden files and the expected words stands for the test's folder, which is the
// current folder while the command runs (so relative paths land there).
TEST(ServiceInstallTest, UnitFilesOfATableOfInstalls) {
  struct Case {
    std::string name;  // testdata/units/<name>.service
    Words command;     // after "service"
    Words installed;   // the arguments after the program
    std::string program = "@DIR@/bin/tarveloquin-gateway";
  };
  const Case cases[] = {
      {"default",
       {"install", "--data-dir", "/var/lib/tarveloquin/gateway"},
       {"run", "--service", "--data-dir", "/var/lib/tarveloquin/gateway"}},
      {"relative-config",
       {"install", "--config", "./designs/../designs/line 1/project.json", "--data-dir", "data"},
       {"run", "--service", "--data-dir", "data", "--config", "@DIR@/designs/line 1/project.json"}},
      {"lan-with-remote",
       {"install", "--config", "p.json", "--listen", "0.0.0.0:8443", "--lan", "--remote",
        "--tls-cert", "tls/cert.pem", "--tls-key=tls/key.pem", "--activation", "--data-dir",
        "/srv/gw"},
       {"run", "--service", "--data-dir", "/srv/gw", "--config", "@DIR@/p.json", "--listen",
        "0.0.0.0:8443", "--activation", "--remote", "--tls-cert", "@DIR@/tls/cert.pem", "--tls-key",
        "@DIR@/tls/key.pem"}},
      {"lan",
       {"install", "--listen", "0.0.0.0:8787", "--lan", "--data-dir", "/srv/gw"},
       {"run", "--service", "--data-dir", "/srv/gw", "--listen", "0.0.0.0:8787", "--lan"}},
      {"activation-empty-data-dir",
       {"install", "--data-dir=", "--activation"},
       {"run", "--service", "--data-dir", "", "--activation"}},
      {"odd-words",
       {"install", "--data-dir", "/srv/my \"gw\" 100% $HOME ${USER}\\x", "--config",
        "cfg/it's 50%; $1.json", "--listen", "[::1]:8787"},
       {"run", "--service", "--data-dir", "/srv/my \"gw\" 100% $HOME ${USER}\\x", "--config",
        "@DIR@/cfg/it's 50%; $1.json", "--listen", "[::1]:8787"}},
      {"control-characters",
       {"install", "--data-dir", "/srv/tab\there\nnew line\x01"},
       {"run", "--service", "--data-dir", "/srv/tab\there\nnew line\x01"}},
      {"program-path",
       {"install", "--data-dir", "/srv/gw"},
       {"run", "--service", "--data-dir", "/srv/gw"},
       "@DIR@/opt/gw 100% $x/tarveloquin-gateway"},
  };
  const bool update = std::getenv("TV_UPDATE_GOLDEN") != nullptr;
  const bool verify = HaveSystemdAnalyze();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service::FakeSystemctl ctl;
    const std::string dir = ctl.Dir().string();
    service::SystemdOptions opts = ctl.Options();
    opts.program = Replace(c.program, "@DIR@", dir);
    if (opts.program != ctl.Program()) {
      fs::create_directories(fs::path(opts.program).parent_path());
      fs::copy_file(ctl.Program(), opts.program);
    }
    auto manager = service::NewSystemd(opts);
    {
      ScopedCwd cwd(ctl.Dir());
      ::testing::internal::CaptureStdout();
      int status = ServiceCommand(c.command, *manager);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ok\n");
      ASSERT_EQ(status, 0);
    }

    auto unit = base::ReadFile(ctl.UnitFile());
    ASSERT_TRUE(unit) << unit.error().Message();
    fs::path golden =
        testing::SourceDir() / "src/cmd/gateway/testdata/units" / (c.name + ".service");
    if (update) {
      ASSERT_TRUE(base::WriteFileAtomic(golden, Replace(*unit, dir, "@DIR@"), 0644));
    }
    auto want = base::ReadFile(golden);
    ASSERT_TRUE(want) << want.error().Message();
    EXPECT_EQ(*unit, Replace(*want, "@DIR@", dir));

    service::Installation in = manager->Installed();
    EXPECT_TRUE(in.exists);
    EXPECT_EQ(in.program, opts.program);
    Words installed;
    for (const auto& w : c.installed) installed.push_back(Replace(w, "@DIR@", dir));
    EXPECT_EQ(in.args, installed);

    if (verify) {
      ProcessResult r =
          testing::RunProcess({"systemd-analyze", "verify", "--man=no", ctl.UnitFile().string()});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out + r.err, "");
    }
  }
  if (!verify) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
}

// systemd loads no unit whose program path holds a quote, a backslash or a control character,
// whatever the quoting: such a path is refused before anything is written or any systemctl call,
// and every other odd path is installed as a unit systemd loads.
TEST(ServiceInstallTest, ProgramPathsSystemdCannotLoadAreRefusedFirst) {
  struct Case {
    std::string folder;  // the program is @DIR@/opt/<folder>/tarveloquin-gateway
    bool accepted;
  };
  const Case cases[] = {
      {"plain", true},      {"blank and 100%", true}, {"$HOME;#*{x}", true},
      {"Kühlung", true},    {"latin\xfc", true},      {"double\"quote", false},
      {"it's", false},      {"back\\slash", false},   {"tab\there", false},
      {"new\nline", false}, {"bell\x07", false},      {"escape\x1b[0m", false},
      {"del\x7f", false},
  };
  const bool verify = HaveSystemdAnalyze();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    service::FakeSystemctl ctl;
    service::SystemdOptions opts = ctl.Options();
    fs::path program = ctl.Dir() / "opt" / c.folder / "tarveloquin-gateway";
    fs::create_directories(program.parent_path());
    fs::copy_file(ctl.Program(), program);
    opts.program = program.string();
    auto manager = service::NewSystemd(opts);

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = ServiceCommand({"install", "--data-dir", "/srv/gw"}, *manager);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    if (!c.accepted) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out, "");
      EXPECT_NE(err.find("holds a quote, a backslash or a control character, which systemd "
                         "refuses in a service's program"),
                std::string::npos)
          << err;
      EXPECT_FALSE(fs::exists(ctl.UnitFile()));
      EXPECT_EQ(ctl.TakeCalls(), Words{});
      continue;
    }
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(out, "ok\n");
    EXPECT_EQ(manager->Installed().program, opts.program);
    if (verify) {
      ProcessResult r =
          testing::RunProcess({"systemd-analyze", "verify", "--man=no", ctl.UnitFile().string()});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out + r.err, "");
    }
  }
  if (!verify) GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
}

// The command as the console runs it: a child process whose state lives in a file between runs.
class ServiceCommandTest : public ::testing::Test {
 protected:
  ProcessResult Run(Words args) {
    args.insert(args.begin(),
                (testing::BinaryDir() / "src/cmd/gateway/service_fake_gateway").string());
    testing::ProcessOptions options;
    options.env["TV_FAKE_SERVICE"] = State().string();
    return testing::RunProcess(args, options);
  }
  fs::path State() const { return tmp_ / "service.json"; }
  service::FakeManager Fake() const { return service::FakeManager(State(), "/unused"); }

  testing::TempDir tmp_;
};

struct Step {
  Words args;
  int status;
  std::string out;
  std::string err;  // a prefix of standard error
};

void RunSteps(const std::vector<Step>& steps, const std::function<ProcessResult(Words)>& run) {
  for (const auto& s : steps) {
    std::string label;
    for (const auto& a : s.args) label += a + " ";
    SCOPED_TRACE(label);
    ProcessResult r = run(s.args);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.out, s.out);
    EXPECT_EQ(r.err.substr(0, s.err.size()), s.err);
    if (s.err.empty()) {
      EXPECT_EQ(r.err, "");
    }
  }
}

const char* const kServiceUsage =
    "usage: tarveloquin-gateway service install|uninstall|start|stop|status|register-helper "
    "[--config FILE] [--listen ADDR] [--lan | --remote --tls-cert FILE --tls-key FILE]\n";
const char* const kTls =
    "--remote requires --tls-cert and --tls-key: remote management is only offered over HTTPS\n";

TEST_F(ServiceCommandTest, OutputsMessagesAndStatuses) {
  const std::vector<Step> steps = {
      {{}, 1, "", kServiceUsage},
      {{"status"}, 0, "manager: systemd\ninstalled: false\nrunning: false\nnot installed\n", ""},
      // Flags are read after the action only, and checked for every action.
      {{"status", "--bogus"}, 2, "", "flag provided but not defined: -bogus\n"},
      {{"--data-dir", "/x", "status"}, 1, "", "the service is not installed\n"},
      {{"status", "--remote"}, 1, "", kTls},
      {{"install", "--remote", "--tls-cert", "c.pem"}, 1, "", kTls},
      {{"start", "--data-dir", "/x"}, 1, "", "the service is not installed\n"},
      {{"frobnicate"}, 1, "", "the service is not installed\n"},
      {{"install", "--config", "p.json", "--data-dir", "d"}, 0, "ok\n", ""},
      {{"install"}, 1, "", "the service \"tarveloquin-gateway\" already exists\n"},
      {{"status"}, 0, "manager: systemd\ninstalled: true\nrunning: false\nstopped\n", ""},
      {{"start"}, 0, "ok\n", ""},
      {{"start"}, 1, "", "an instance of the service is already running\n"},
      {{"status", "--data-dir", "/elsewhere"},
       0,
       "manager: systemd\ninstalled: true\nrunning: true\nrunning\n",
       ""},
      {{"frobnicate"}, 1, "", "unknown action \"frobnicate\"\n"},
      {{"register-helper"}, 0, "ok\n", ""},
      {{"uninstall"}, 0, "ok\n", ""},
      {{"stop"}, 1, "", "the service is not installed\n"},
      {{"status"}, 0, "manager: systemd\ninstalled: false\nrunning: false\nnot installed\n", ""},
  };
  RunSteps(steps, [this](Words a) { return Run(std::move(a)); });
  EXPECT_EQ(Fake().Get().actions, (Words{"install", "start", "uninstall"}));
}

TEST_F(ServiceCommandTest, WithoutRightsOrWithoutTheServiceManager) {
  auto fake = Fake();
  fake.Set({.admin = false});
  const std::string denied =
      "administrator rights are required: only root can register and control system services\n";
  const std::vector<Step> noRights = {
      {{"status"}, 0, "manager: systemd\ninstalled: false\nrunning: false\nnot installed\n", ""},
      {{"install", "--config", "p.json"}, 1, "", denied},
      {{"start"}, 1, "", denied},
      {{"uninstall"}, 1, "", denied},
      {{"register-helper"}, 0, "ok\n", ""},
  };
  RunSteps(noRights, [this](Words a) { return Run(std::move(a)); });

  fake.Set({.supported = false});
  const std::string unreachable =
      "cannot reach the service manager: systemd is not running as the init system (PID 1)";
  const std::vector<Step> noManager = {
      {{"status"},
       0,
       "manager: systemd\ninstalled: false\nrunning: false\n" + unreachable + "\n",
       ""},
      {{"install"}, 1, "", unreachable + "\n"},
  };
  RunSteps(noManager, [this](Words a) { return Run(std::move(a)); });
}

TEST_F(ServiceCommandTest, TheInstalledCommandLine) {
  ProcessResult r = Run({"install", "--config", "/etc/gw/p.json", "--listen", "127.0.0.1:9000",
                         "--data-dir", "relative/data"});
  ASSERT_EQ(r.status, 0) << r.err;
  service::Installation in = Fake().Installed();
  EXPECT_EQ(in.program, "/usr/bin/tarveloquin-gateway");
  EXPECT_EQ(in.args, (Words{"run", "--service", "--data-dir", "relative/data", "--config",
                            "/etc/gw/p.json", "--listen", "127.0.0.1:9000"}));
}

TEST(ServiceCommandInProcessTest, AConfigPathThatCannotBeMadeAbsolute) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "gone");
  service::FakeManager fake;
  ScopedCwd cwd(tmp / "gone");
  fs::remove(tmp / "gone");
  ::testing::internal::CaptureStderr();
  int status = ServiceCommand({"install", "--config", "p.json"}, fake);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.rfind("absolute path of p.json: ", 0), 0u) << err;
  EXPECT_FALSE(fake.Installed().exists);
}

TEST(OsServiceTest, RunningStartAndStopOfTheInstalledService) {
  service::FakeManager fake;
  OsService os(fake);
  EXPECT_FALSE(os.Running());
  auto missing = os.Start();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the service is not installed");
  ASSERT_TRUE(fake.Control("install", {.dataDir = "/d"}));
  ASSERT_TRUE(os.Start());
  EXPECT_TRUE(os.Running());
  ASSERT_TRUE(os.Stop());
  EXPECT_FALSE(os.Running());
  EXPECT_EQ(fake.Get().actions, (Words{"install", "start", "stop"}));
}

// The program itself, on this machine's service manager: only its answer without systemd is
// known in advance.
TEST(ServiceProgramTest, StatusWithoutSystemd) {
  if (fs::is_directory("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs here; its own test covers a real service manager";
  }
  ProcessResult r =
      testing::RunProcess({(testing::BinaryDir() / "src/cmd/gateway/tarveloquin-gateway").string(),
                           "service", "status", "--data-dir", "/nonexistent"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "manager: systemd\ninstalled: false\nrunning: false\ncannot reach the service "
            "manager: systemd is not running as the init system (PID 1)\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tarveloquin::cmd::gateway
