#include "service/systemd.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/files.hpp"
#include "service/fake_systemctl.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::service {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

std::string ExecLine(const Words& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); i++) {
    if (i > 0) line += ' ';
    line += QuoteExecWord(words[i], i == 0);
  }
  return line;
}

TEST(ExecLineTest, WordsComeBackUnchanged) {
  struct Case {
    Words words;
    std::string line;  // the written form
  };
  const Case cases[] = {
      {{"/usr/bin/gw", "run", "--service", "--data-dir", "/var/lib/gw"},
       "/usr/bin/gw run --service --data-dir /var/lib/gw"},
      {{"/opt/my gw/bin", "a b", ""}, R"("/opt/my gw/bin" "a b" "")"},
      {{"/x", "say \"hi\"", R"(C:\dir\)", "it's"}, R"(/x "say \"hi\"" "C:\\dir\\" "it's")"},
      // Specifiers everywhere; variables only in the arguments.
      {{"/p%d/$x", "100%", "$HOME", "${HOME}", "$$"}, "/p%%d/$x 100%% $$HOME \"$${HOME}\" $$$$"},
      {{"/x", "line\nbreak", "tab\there", "\x01", ";", "é"},
       R"(/x "line\nbreak" "tab\there" "\x01" ";" "\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ExecLine(c.words), c.line);
    auto back = SplitExecLine(c.line);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.words);
  }
}

TEST(ExecLineTest, WhatSystemdWouldAlsoReadOrRefuse) {
  // Forms we never write but systemd reads: single quotes, quotes inside a word, other escapes.
  auto read = SplitExecLine(R"(  /bin/x  'a b'"c"d \s\x41\101\u00e9 )");
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, (Words{"/bin/x", "a bcd", " AAé"}));

  for (std::string_view bad :
       {R"(/x "open)", R"(/x 'open)", R"(/x \q)", R"(/x \x0)", R"(/x \x00)"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(SplitExecLine(bad));
  }
}

TEST(ExecLineTest, ExecStartOfTheServiceSection) {
  auto words = ExecStartOf(
      "[Unit]\nExecStart=/not/this\n"
      "[Service]\n# ExecStart=/commented\nExecStart=/first\nExecStart=\n"
      " ExecStart = /bin/gw  run \"a b\" \n"
      "[Install]\nExecStart=/nor/this\n");
  ASSERT_TRUE(words) << words.error().Message();
  EXPECT_EQ(*words, (Words{"/bin/gw", "run", "a b"}));
  EXPECT_FALSE(ExecStartOf("[Service]\nType=exec\n"));
  EXPECT_FALSE(ExecStartOf("[Service]\nExecStart=/a\nExecStart=\n"));
}

class SystemdTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServiceManager> Manager() { return NewSystemd(ctl_.Options()); }

  FakeSystemctl ctl_;
  Settings settings_{.dataDir = "/var/lib/gw", .config = "/etc/gw/project.json"};
};

TEST_F(SystemdTest, LifeOfTheService) {
  auto m = Manager();
  State s = m->Query();
  EXPECT_TRUE(s.supported);
  EXPECT_EQ(s.manager, "systemd");
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.detail, "not installed");
  EXPECT_FALSE(m->Installed().exists);

  ASSERT_TRUE(m->Control("install", settings_));
  EXPECT_EQ(ctl_.TakeCalls(), (Words{"daemon-reload", "enable tarveloquin-gateway.service"}));
  struct stat st {};
  ASSERT_EQ(::stat(ctl_.UnitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  Installation in = m->Installed();
  EXPECT_TRUE(in.exists);
  EXPECT_EQ(in.program, ctl_.Program());
  EXPECT_EQ(in.args, (Words{"run", "--service", "--data-dir", "/var/lib/gw", "--config",
                            "/etc/gw/project.json"}));
  s = m->Query();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.detail, "stopped");

  auto again = m->Control("install", settings_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "the service \"tarveloquin-gateway\" already exists");
  ctl_.TakeCalls();

  ASSERT_TRUE(m->Control("start", {}));
  EXPECT_EQ(ctl_.TakeCalls(), (Words{"show --property=ActiveState tarveloquin-gateway.service",
                                     "start --no-block tarveloquin-gateway.service"}));
  for (const char* active : {"active", "activating"}) {
    ctl_.SetActive(active);
    auto running = m->Control("start", {});
    ASSERT_FALSE(running);
    EXPECT_NE(running.error().Message().find("already"), std::string::npos);
  }
  ctl_.SetActive("active");
  s = m->Query();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.detail, "running");
  ctl_.TakeCalls();

  ASSERT_TRUE(m->Control("stop", {}));
  EXPECT_EQ(ctl_.TakeCalls(), (Words{"stop --no-block tarveloquin-gateway.service"}));

  auto unknown = m->Control("frobnicate", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown action \"frobnicate\"");

  // A failing stop does not keep the service from going.
  ctl_.Fail("stop", "Failed to stop unit");
  ctl_.TakeCalls();
  ASSERT_TRUE(m->Control("uninstall", {}));
  EXPECT_EQ(ctl_.TakeCalls(), (Words{"stop --no-block tarveloquin-gateway.service",
                                     "disable tarveloquin-gateway.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(ctl_.UnitFile()));
  EXPECT_FALSE(m->Installed().exists);

  for (const char* action : {"start", "stop", "uninstall", "frobnicate"}) {
    auto missing = m->Control(action, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "the service is not installed") << action;
  }
  EXPECT_EQ(ctl_.TakeCalls(), Words{});
}

// A unit written before it had the step that settles an interrupted self-update is written again
// at the start of the service, as install writes it now; one that has it, or would get none, is
// left alone; one that cannot be written says so.
TEST_F(SystemdTest, AUnitWithoutTheRecoveryStepIsUpgradedAtStart) {
  const Words args = {"run", "--service", "--data-dir", "/var/lib/gw", "--activation"};
  const std::string current = UnitText(ctl_.Program(), args);
  auto without = [&](std::string text, std::string_view key) {
    const std::size_t at = text.find(key);
    EXPECT_NE(at, std::string::npos) << key;
    if (at != std::string::npos) text.erase(at, text.find('\n', at) + 1 - at);
    return text;
  };
  const std::string old =
      without(without(without(current, "ExecStartPre="), "ExecStartPost="), "ExecStopPost=");
  const std::string noPost = without(current, "ExecStartPost=");
  struct Case {
    std::string name;
    std::string unit;  // "" none
    bool admin;
    bool reloadFails;
    base::Result<bool> want;
    std::string after;  // the unit's text afterwards
  } cases[] = {
      {"no unit", "", true, false, false, ""},
      {"the step there", current, true, false, false, current},
      {"a unit from before the steps", old, true, false, true, current},
      {"a unit from before the post-start step", noPost, true, false, true, current},
      {"a unit from before the stop-post step", without(current, "ExecStopPost="), true, false,
       true, current},
      // Told apart by its whole text, not by the names of the steps it holds.
      {"a unit whose steps are set otherwise",
       [&] {
         std::string t = current;
         const std::size_t at = t.find("--wait-seconds 180");
         return at == std::string::npos ? t : t.replace(at, 18, "--wait-seconds 60");
       }(),
       true, false, true, current},
      {"a relative data directory: no step to add",
       UnitText(ctl_.Program(), {"run", "--service", "--data-dir", "gw"}), true, false, false,
       UnitText(ctl_.Program(), {"run", "--service", "--data-dir", "gw"})},
      {"not root", old, false, false, base::Fail("only root can rewrite the service's unit"), old},
      {"the reload refused", old, true, true, base::Fail("systemctl daemon-reload: no bus"),
       current},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ctl_.UnitFile());
    if (!c.unit.empty()) {
      ASSERT_TRUE(base::WriteFileAtomic(ctl_.UnitFile(), c.unit, 0644));
    }
    if (c.reloadFails) ctl_.Fail("daemon-reload", "no bus");
    ctl_.TakeCalls();
    SystemdOptions o = ctl_.Options();
    o.isAdmin = [&] { return c.admin; };
    const base::Result<bool> got = UpgradeUnit(o);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(ctl_.TakeCalls(), *got ? Words{"daemon-reload"} : Words{});
    } else {
      EXPECT_EQ(got.error().Message(), c.want.error().Message());
    }
    EXPECT_EQ(base::ReadFile(ctl_.UnitFile()).value_or(""), c.after);
    fs::remove(ctl_.Dir() / "ctl/fail-daemon-reload");
  }
  // What the upgrade wrote reads back as what was installed.
  ASSERT_TRUE(base::WriteFileAtomic(ctl_.UnitFile(), old, 0644));
  ASSERT_TRUE(UpgradeUnit(ctl_.Options()));
  EXPECT_EQ(Manager()->Installed().args, args);
}

TEST_F(SystemdTest, FailuresOfTheManager) {
  auto opts = ctl_.Options();
  opts.isAdmin = [] { return false; };
  auto m = NewSystemd(opts);
  for (const char* action : {"install", "start", "uninstall"}) {
    auto denied = m->Control(action, settings_);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().Message(),
              "administrator rights are required: only root can register and control system "
              "services");
    ASSERT_NE(denied.error().Cause(), nullptr);
  }
  EXPECT_EQ(m->Query().detail, "not installed");  // a query needs no rights

  opts = ctl_.Options();
  opts.bootedMarker = ctl_.Dir() / "no-such-folder";
  m = NewSystemd(opts);
  auto unreachable = m->Control("install", settings_);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().Message(),
            "cannot reach the service manager: systemd is not running as the init system (PID 1)");
  State s = m->Query();
  EXPECT_FALSE(s.supported);
  EXPECT_FALSE(s.installed);
  EXPECT_EQ(s.detail, unreachable.error().Message());
  EXPECT_EQ(ctl_.TakeCalls(), Words{});
  EXPECT_FALSE(fs::exists(ctl_.UnitFile()));

  // systemctl's own words are the failure; the written unit stays, as after a failed setting of
  // the recovery actions.
  m = Manager();
  ctl_.Fail("enable", "Failed to enable unit: Access denied");
  auto failed = m->Control("install", settings_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "systemctl enable tarveloquin-gateway.service: Failed to enable unit: Access denied");
  EXPECT_TRUE(fs::exists(ctl_.UnitFile()));

  // A unit whose state systemd does not give is installed, with nothing more known.
  ctl_.Fail("show", "Failed to connect to bus");
  s = m->Query();
  EXPECT_TRUE(s.installed);
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.detail, "");

  ctl_.Fail("start", "Job failed");
  failed = m->Control("start", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "systemctl start --no-block tarveloquin-gateway.service: Job failed");
}

TEST_F(SystemdTest, InstalledReadsWhateverUnitIsThere) {
  std::ofstream(ctl_.UnitFile()) << "[Service]\nExecStart=/bin/x \"open\n";
  Installation in = Manager()->Installed();
  EXPECT_TRUE(in.exists);
  EXPECT_EQ(in.program, "");
  EXPECT_TRUE(in.args.empty());
}

bool SystemdIsInit() {
  std::ifstream comm("/proc/1/comm");
  std::string name;
  std::getline(comm, name);
  return name == "systemd" && fs::is_directory("/run/systemd/system");
}

// Against the machine's own systemd, with a unit of another name and a program that only waits.
TEST(RealSystemdTest, InstallStartStopUninstall) {
  if (!SystemdIsInit()) GTEST_SKIP() << "systemd is not PID 1 on this machine";
  if (::geteuid() != 0) GTEST_SKIP() << "registering a system service needs root";
  FakeSystemctl files;  // for its program only
  SystemdOptions opts;
  opts.unitName = "tarveloquin-gateway-test-" + std::to_string(::getpid());
  opts.program = files.Program();
  auto m = NewSystemd(opts);
  Settings settings{.dataDir = (files.Dir() / "data 100%").string(), .listen = "127.0.0.1:0"};
  ASSERT_TRUE(m->Control("install", settings));
  struct Cleanup {
    ServiceManager& m;
    ~Cleanup() { (void)m.Control("uninstall", {}); }
  } cleanup{*m};
  EXPECT_EQ(m->Installed().args, InstalledArgs(settings));
  EXPECT_EQ(m->Query().detail, "stopped");
  ASSERT_TRUE(m->Control("start", {}));
  EXPECT_TRUE(testing::WaitUntil([&] { return m->Query().running; }));
  auto again = m->Control("start", {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("already"), std::string::npos);
  ASSERT_TRUE(m->Control("stop", {}));
  EXPECT_TRUE(testing::WaitUntil([&] { return m->Query().detail == "stopped"; }));
  ASSERT_TRUE(m->Control("uninstall", {}));
  EXPECT_TRUE(testing::WaitUntil([&] { return !m->Query().installed; }));
}

}  // namespace
}  // namespace tarveloquin::service
