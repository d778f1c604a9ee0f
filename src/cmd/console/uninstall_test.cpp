#include "cmd/console/uninstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "cmd/console/existing.hpp"
#include "cmd/console/install.hpp"
#include "cmd/console/status.hpp"
#include "cmd/console/terminal.hpp"
#include "cmd/console/test_support.hpp"
#include "service/fake.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::cmd::console {
namespace uninstalltest {

namespace fs = std::filesystem;

fs::path ConsoleFile() { return testing::BinaryDir() / "src/cmd/console/veltrane-console"; }
fs::path FakeEdgeFile() { return testing::BinaryDir() / "src/cmd/console/fake_edge"; }

std::string BundleManifest() {
  return R"({"format":"tarveloquin-activation","version":2,"designId":"plant-7",)"
         R"("designName":"Plant seven","slug":"","flowVersion":4,"runtimeVersion":"2.0.0",)"
         R"("issuedAt":"2026-11-30T08:15:00Z","server":"https://portal.test"})";
}

constexpr const char* kLineProject =
    R"({"format": "tarveloquin-gateway-project", "version": 1, "name": "Line"})";

void WriteFile(const fs::path& p, const std::string& text, mode_t mode = 0640) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text, mode)) << p;
}

// Everything below `dir`, as relative paths (links not followed).
std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RemoveDataDirTest, RefusalsAndWhatIsDeleted) {
  testing::TempDir root;
  const fs::path home = root / "home/user";
  WriteFile(home / "console.json", "{}");
  testing::ScopedEnv homeEnv("HOME", home.string());
  WriteFile(root / "target/console.json", "{}");
  fs::create_symlink(root / "target", root / "link");
  fs::create_directories(root / "plain/sub");
  // The home folder by way of a link higher up.
  fs::create_symlink(root / "home", root / "via");

  struct Case {
    std::string path;
    std::string error;  // empty: deleted
  };
  auto notData = [](const std::string& p) {
    return p + " does not look like a gateway data directory; delete it by hand if it is one";
  };
  const Case refused[] = {
      {"relative/data", notData("relative/data")},
      {"/", notData("/")},
      {"//", notData("//")},
      {"/data", notData("/data")},
      {"/tmp/x/..", notData("/tmp/x/..")},
      {home.string(), notData(home.string())},
      {home.string() + "/", notData(home.string() + "/")},
      {(root / "via/user").string(), notData((root / "via/user").string())},
      {(root / "link").string(), notData((root / "link").string())},
      {(root / "plain").string(),
       (root / "plain").string() + " holds nothing the gateway writes; it was left alone"},
  };
  for (const Case& c : refused) {
    auto st = RemoveDataDir(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  EXPECT_TRUE(fs::exists(home / "console.json"));
  EXPECT_TRUE(fs::exists(root / "target/console.json"));
  EXPECT_TRUE(fs::exists(root / "plain/sub"));

  // A data directory whose links lead outside: the links go, what they point at stays. The
  // maker's folder above it goes once empty, whatever its case.
  WriteFile(root / "outside/keep.txt", "keep");
  const fs::path data = root / "TarveloQuin/gateway";
  WriteFile(data / "logs/gateway.log", "log");
  WriteFile(data / "designs/plant/project.json", "{}", 0400);
  fs::create_symlink(root / "outside", data / "designs/escape");
  fs::create_symlink(root / "outside/keep.txt", data / "file-link");
  ::chmod((data / "designs/plant").c_str(), 0500);
  ASSERT_TRUE(RemoveDataDir(data.string()));
  EXPECT_FALSE(fs::exists(root / "TarveloQuin"));
  EXPECT_EQ(*base::ReadFile(root / "outside/keep.txt"), "keep");

  // A maker's folder that still holds something stays.
  WriteFile(root / "tarveloquin/gateway/gateway.db", "");
  WriteFile(root / "tarveloquin/other/x", "");
  ASSERT_TRUE(RemoveDataDir((root / "tarveloquin/gateway/").string()));
  EXPECT_EQ(Listing(root / "tarveloquin"), (std::vector<std::string>{"other", "other/x"}));
}

// Counts the queries; the service goes away after `goneAfter` of them (never when 0).
class LingeringManager final : public service::ServiceManager {
 public:
  explicit LingeringManager(int goneAfter) : goneAfter_(goneAfter) {}
  service::State Query() override {
    queries++;
    const bool there = goneAfter_ == 0 || queries < goneAfter_;
    return {.supported = true, .manager = "fake", .installed = there, .running = false};
  }
  base::Status Control(std::string_view, const service::Settings&) override { return {}; }
  service::Installation Installed() override { return {}; }
  int queries = 0;

 private:
  int goneAfter_;
};

TEST(WaitServiceGoneTest, StopsWhenGoneOrAtTheLimit) {
  testui::InstantClock clock;
  LingeringManager soon(3);
  WaitServiceGone(soon, std::chrono::seconds(30), clock);
  EXPECT_EQ(soon.queries, 3);
  testui::InstantClock clock2;
  LingeringManager never(0);
  WaitServiceGone(never, std::chrono::seconds(30), clock2);
  // The instant clock takes each 500 ms pause as a whole second.
  EXPECT_EQ(never.queries, 31);
  EXPECT_EQ(clock2.Elapsed(), 30);
}

// An installation in temporary folders whose parents are maker's folders; the service on the fake
// manager in edge/service.json, which fake_edge's `service` commands change too.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "edge");
    o_.installDir = (root_ / "opt/Tarveloquin/gateway").string();
    o_.dataDir = (root_ / "var/tarveloquin/gateway").string();
    o_.listen = "127.0.0.1:1";  // nothing answers there
    o_.bundle = (root_ / "bundle.zip").string();
    manager_ = std::make_shared<service::FakeManager>(root_ / "edge/service.json", "/x");
    manager_->Set({});
    env_.manager = manager_;
    env_.clock = &clock_;
    env_.elevated = [] { return true; };
    env_.runElevated = [](const std::vector<std::string>&) -> base::Result<int> {
      ADD_FAILURE() << "elevated although root";
      return 1;
    };
    env_.interactive = [this] { return interactive_; };
    env_.menuDir = (root_ / "menu").string();
    SetUi(std::make_unique<testui::RecordingUi>(&lines_));
  }
  void TearDown() override {
    SetUi(std::make_unique<TextUi>());
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
  }

  // A runtime without a service: its program, the console state naming the listen address
  // nobody answers on, and a log.
  void PlainInstallation() {
    WriteFile(fs::path(o_.installDir) / "tarveloquin-edge",
              "#!/bin/sh\necho 'Veltrane 9.9.9 (linux/amd64)'\n", 0755);
    WriteFile(fs::path(o_.dataDir) / "console.json", R"({"listen":"127.0.0.1:1"})");
    WriteFile(fs::path(o_.dataDir) / "logs/gateway.log", "log");
  }
  void Answers(const std::string& typed) {
    interactive_ = true;
    in_ = fmemopen(nullptr, typed.size() + 1, "w+");
    ASSERT_NE(in_, nullptr);
    std::fputs(typed.c_str(), in_);
    std::rewind(in_);
    out_ = std::tmpfile();
    env_.in = in_;
    env_.out = out_;
  }
  int Run(std::vector<std::string> args = {"uninstall"}) {
    return RunCommand([&] { return Uninstall(args, o_, env_); });
  }
  bool Has(const std::string& line) const {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  testing::TempDir root_;
  testing::ScopedEnv fakeDir_{"FAKE_EDGE_DIR", (root_ / "edge").string()};
  Options o_;
  std::shared_ptr<service::FakeManager> manager_;
  UninstallEnv env_;
  testui::InstantClock clock_;
  bool interactive_ = false;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::vector<std::string> lines_;
};

// The install as the console runs it (fake runtime, fake service, console copy, menu entry), what
// a self-update leaves, then the uninstall with --purge: nothing is left.
TEST_F(UninstallTest, InstallThenUninstallLeavesNothing) {
  testui::ZipForInstall(root_ / "bundle.zip",
                        {{"manifest.json", BundleManifest()}, {"project.json", kLineProject}});
  InstallEnv install;
  install.loadRuntime = []() -> base::Result<Payload> {
    Payload p;
    p.runtime = {.format = "tarveloquin-trial-runtime",
                 .version = "2.5.2",
                 .target = "linux/amd64",
                 .file = "tarveloquin-edge"};
    p.runtimePath = FakeEdgeFile().string();
    return p;
  };
  install.clock = &clock_;
  // The fake service manager starts no runtime: one that answers at once stands in.
  install.answers = [](const Client&) { return true; };
  install.listening = [](std::string_view) { return false; };
  install.checkListen = [](const Options&, std::string_view) { return base::Status(); };
  install.shortcuts = [this](const Options& o) {
    return InstallShortcut(o, {.menuDir = env_.menuDir, .programFile = ConsoleFile().string()});
  };
  ASSERT_EQ(RunCommand([&] { return Install(o_, install); }), kExitOk);
  EXPECT_TRUE(Has("note: Veltrane is in the applications menu"));
  const fs::path dir(o_.installDir);
  EXPECT_EQ(fs::file_size(dir / "veltrane-console"), fs::file_size(ConsoleFile()));
  // A reinstall moves the earlier console copy aside.
  ASSERT_EQ(RunCommand([&] { return Install(o_, install); }), kExitOk);
  ASSERT_TRUE(fs::exists(dir / "veltrane-console.old"));
  EXPECT_TRUE(fs::exists(root_ / "menu/veltrane.desktop"));
  ASSERT_TRUE(manager_->Get().running);
  // What program replacement and the self-update leave beside the runtime.
  for (const char* name : {"tarveloquin-edge.old", "tarveloquin-edge.new", "tarveloquin-edge.prev",
                           "tarveloquin-edge.failed", "edge-update-2.6.0.new"}) {
    WriteFile(dir / name, "old build", 0755);
  }
  WriteFile(dir / "tarveloquin-edge.new.keep", "not ours");  // not a download: kept

  lines_.clear();
  o_.yes = true;
  o_.purge = true;
  ASSERT_EQ(Run({"uninstall", "--yes", "--purge"}), kExitOk);
  EXPECT_FALSE(manager_->Get().installed);
  EXPECT_EQ(manager_->Get().actions.back(), "uninstall");
  EXPECT_EQ(Listing(root_ / "opt"),
            (std::vector<std::string>{"Tarveloquin", "Tarveloquin/gateway",
                                      "Tarveloquin/gateway/tarveloquin-edge.new.keep"}));
  fs::remove(dir / "tarveloquin-edge.new.keep");
  EXPECT_EQ(Listing(root_ / "var"), std::vector<std::string>{});
  EXPECT_EQ(Listing(root_ / "menu"), std::vector<std::string>{});
  EXPECT_TRUE(Has("banner: Veltrane Console 2.5.2: uninstall"));
  EXPECT_TRUE(Has("note: removed"));
  EXPECT_TRUE(Has("note: " + (dir / "tarveloquin-edge").string() + " removed"));
  EXPECT_TRUE(Has("note: " + (root_ / "menu/veltrane.desktop").string() + " removed"));
  EXPECT_TRUE(Has("note: " + (dir / "veltrane-console").string() + " removed"));
  EXPECT_TRUE(Has("note: " + (dir / "veltrane-console.old").string() + " removed"));
  EXPECT_TRUE(Has("note: " + o_.dataDir + " deleted"));
  // The one file no install made keeps the folder, and the uninstall says so.
  EXPECT_TRUE(Has("note: left: " + dir.string() +
                  ": it still holds tarveloquin-edge.new.keep, which no install of Veltrane made"));
  EXPECT_TRUE(Has("note: Veltrane is uninstalled from this machine; " + dir.string() +
                  " was left for the files named above."));
  EXPECT_FALSE(Has("note: Veltrane is uninstalled from this machine."));

  // Again: nothing is installed any more.
  lines_.clear();
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_TRUE(Has("note: Veltrane is not installed on this machine. Nothing to do."));

  // Installed twice and uninstalled with nothing foreign beside it: the folders go too.
  fs::remove_all(root_ / "opt");
  o_.yes = o_.purge = false;
  ASSERT_EQ(RunCommand([&] { return Install(o_, install); }), kExitOk);
  ASSERT_EQ(RunCommand([&] { return Install(o_, install); }), kExitOk);
  ASSERT_TRUE(fs::exists(dir / "veltrane-console.old"));
  lines_.clear();
  o_.yes = o_.purge = true;
  ASSERT_EQ(Run({"uninstall", "--yes", "--purge"}), kExitOk);
  EXPECT_EQ(Listing(root_ / "opt"), std::vector<std::string>{});
  EXPECT_EQ(Listing(root_ / "var"), std::vector<std::string>{});
  EXPECT_TRUE(Has("note: Veltrane is uninstalled from this machine."));
}

// The questions and --yes, --purge and --keep-data, with and without a person at the terminal.
TEST_F(UninstallTest, QuestionsAndPipes) {
  struct Case {
    std::string name;
    bool yes, purge, keepData;
    std::optional<std::string> typed;  // none: input from a pipe
    int status;
    bool removed;       // the runtime went
    bool dataGone;      // the data directory went
    std::string shown;  // a line the uninstall showed
  };
  const Case cases[] = {
      {"piped, --yes", true, false, false, std::nullopt, kExitOk, true, false,
       "note: kept: " + o_.dataDir},
      {"piped, --yes --purge", true, true, false, std::nullopt, kExitOk, true, true,
       "note: " + o_.dataDir + " deleted"},
      {"piped without --yes", false, false, false, std::nullopt, kExitFailure, false, false,
       "fail: run again with --yes to uninstall without a person to confirm it"},
      {"an empty answer", false, false, false, "\n", kExitOk, false, false,
       "note: Nothing was changed."},
      {"the end of input", false, false, false, "", kExitOk, false, false,
       "note: Nothing was changed."},
      {"yes, then an empty answer", false, false, false, "y\n\n", kExitOk, true, false,
       "note: kept: " + o_.dataDir},
      {"YES, then y", false, false, false, "YES\ny\n", kExitOk, true, true,
       "note: " + o_.dataDir + " deleted"},
      {"--keep-data asks once", false, false, true, "y\ny\n", kExitOk, true, false,
       "note: kept: " + o_.dataDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlainInstallation();
    lines_.clear();
    interactive_ = false;
    if (c.typed) Answers(*c.typed);
    o_.yes = c.yes;
    o_.purge = c.purge;
    o_.keepData = c.keepData;
    EXPECT_EQ(Run(), c.status);
    EXPECT_TRUE(Has(c.shown));
    EXPECT_EQ(fs::exists(fs::path(o_.installDir) / "tarveloquin-edge"), !c.removed);
    EXPECT_EQ(fs::exists(o_.dataDir), !c.dataGone);
    // Kept data loses only the console's state; untouched data keeps it.
    if (!c.dataGone) {
      EXPECT_EQ(fs::exists(fs::path(o_.dataDir) / "console.json"), !c.removed);
      EXPECT_TRUE(fs::exists(fs::path(o_.dataDir) / "logs/gateway.log"));
    }
    if (c.typed) {
      std::string asked;
      std::rewind(out_);
      char buf[512];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, out_)) asked.append(buf, n);
      EXPECT_EQ(asked.find("Delete the data directory too? [y/N] ") != std::string::npos,
                c.removed && !c.keepData);
      std::fclose(in_);
      std::fclose(out_);
      in_ = out_ = nullptr;
    }
    std::error_code ec;
    fs::remove_all(root_ / "opt", ec);
    fs::remove_all(root_ / "var", ec);
  }
}

TEST_F(UninstallTest, AFileThatStaysEndsTheUninstall) {
  PlainInstallation();
  // A folder where a runtime sibling should be: it cannot be unlinked.
  fs::create_directories(fs::path(o_.installDir) / "tarveloquin-edge.old");
  o_.yes = true;
  EXPECT_EQ(Run(), kExitFailure);
  EXPECT_TRUE(
      Has("fail: cannot remove " + o_.installDir + "/tarveloquin-edge.old: Is a directory"));
  // What was removed before stays removed; the data directory was not reached.
  EXPECT_FALSE(fs::exists(fs::path(o_.installDir) / "tarveloquin-edge"));
  EXPECT_TRUE(fs::exists(fs::path(o_.dataDir) / "console.json"));
}

// What the uninstall cannot remove is named with the reason the system gave, not as something no
// install made; the console's own log goes as well (a folder in a file's place stands in for a
// file that cannot be removed, as root too).
TEST_F(UninstallTest, WhatStaysIsNamedWithItsReason) {
  PlainInstallation();
  const fs::path dir(o_.installDir);
  WriteFile(dir / "veltrane-console", "copy", 0755);
  fs::create_directories(dir / "veltrane-console.old");
  WriteFile(dir / "notes.txt", "mine");
  const fs::path logs = root_ / "state/veltrane-console";
  WriteFile(logs / "console.log", "opener said");
  WriteFile(logs / "console.log.1", "older");
  const fs::path stuck = root_ / "other-state/veltrane-console";
  fs::create_directories(stuck / "console.log");
  env_.logFolders = {logs.string(), stuck.string(), (root_ / "none").string()};
  o_.yes = true;
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_TRUE(Has("note: " + (dir / "veltrane-console").string() + " removed"));
  EXPECT_TRUE(Has("note: left: " + (dir / "veltrane-console.old").string() +
                  ": cannot remove it (Is a directory)"));
  EXPECT_TRUE(Has("note: " + (logs / "console.log").string() + " removed"));
  EXPECT_TRUE(Has("note: " + (logs / "console.log.1").string() + " removed"));
  EXPECT_FALSE(fs::exists(logs));
  EXPECT_TRUE(Has("note: left: " + (stuck / "console.log").string() +
                  ": cannot remove it (Is a directory)"));
  EXPECT_TRUE(Has("note: left: " + o_.installDir +
                  ": it still holds notes.txt, which no install of Veltrane made"));
  EXPECT_TRUE(Has("note: Veltrane is uninstalled from this machine; " + o_.installDir +
                  " was left for the files named above."));

  // Only a log that stays: the end says so without naming the install folder.
  lines_.clear();
  PlainInstallation();
  fs::remove_all(dir / "veltrane-console.old");
  fs::remove(dir / "notes.txt");
  ASSERT_EQ(Run(), kExitOk);
  EXPECT_TRUE(
      Has("note: Veltrane is uninstalled from this machine; the files named above were "
          "left."));
}

// The console's log is capped: at the size it becomes the older part, replacing the one before.
TEST(ConsoleLogTest, RotatedAtItsSize) {
  testing::TempDir root;
  testing::ScopedEnv state("XDG_STATE_HOME", root.Path().string());
  const fs::path log = root / "veltrane-console/console.log";
  EXPECT_EQ(ConsoleLogFile(), log.string());
  WriteFile(log, std::string(kConsoleLogMax - 1, 'a'));
  WriteFile(root / "veltrane-console/console.log.1", "oldest");
  EXPECT_EQ(ConsoleLogFile(), log.string());
  EXPECT_EQ(fs::file_size(log), kConsoleLogMax - 1);  // below the size: kept
  WriteFile(log, std::string(kConsoleLogMax, 'b'));
  EXPECT_EQ(ConsoleLogFile(), log.string());
  EXPECT_EQ(fs::file_size(log), 0u);  // a new log, made where it will be written
  EXPECT_EQ(fs::file_size(root / "veltrane-console/console.log.1"), kConsoleLogMax);
  EXPECT_EQ(ConsoleLogFolders().front(), (root / "veltrane-console").string());
}

// A log that cannot be written, or a full one that cannot be moved aside, gives way to
// /dev/null: the programs the console starts still start, and the cap holds.
TEST(ConsoleLogTest, ALogThatCannotBeWrittenOrMovedGivesWay) {
  testing::TempDir root;
  testing::ScopedEnv state("XDG_STATE_HOME", root.Path().string());
  const fs::path log = root / "veltrane-console/console.log";
  fs::create_directories(log);  // not a file: cannot be opened for writing
  EXPECT_EQ(ConsoleLogFile(), "/dev/null");
  fs::remove(log);
  WriteFile(log, std::string(kConsoleLogMax, 'a'));
  fs::create_directories(root / "veltrane-console/console.log.1/x");  // the rename fails
  EXPECT_EQ(ConsoleLogFile(), "/dev/null");
  EXPECT_EQ(fs::file_size(log), kConsoleLogMax);  // kept, not grown
}

testing::ProcessResult RunAs(std::vector<std::string> argv,
                             const std::map<std::string, std::string>& env, bool dropRoot) {
  if (dropRoot) {
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  testing::ProcessOptions options;
  options.env = env;
  return testing::RunProcess(argv, options);
}

// Not root: the program starts one copy of itself through pkexec with the same arguments and ends
// with its status, touching nothing itself.
TEST(UninstallProgramTest, NotRootAsksForRightsOnce) {
  if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "setpriv (util-linux) is needed to run the program as another user";
  }
  testing::TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  // The fake ends with the status in the file "status" (0 when there is none).
  WriteFile(dir / "bin/pkexec",
            "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"" +
                (dir / "calls").string() + "\"\necho end >> \"" + (dir / "calls").string() +
                "\"\nexit $(cat \"" + (dir / "status").string() + "\" 2>/dev/null || echo 0)\n",
            0755);
  ::chmod((dir / "bin").c_str(), 0755);
  WriteFile(dir / "data/gateway/console.json", "{}", 0644);
  WriteFile(dir / "install/gateway/tarveloquin-edge", "x", 0755);
  const std::string data = (dir / "data/gateway").string();
  const std::string install = (dir / "install/gateway").string();
  const std::string path = (dir / "bin").string() + ":" + std::getenv("PATH");
  testing::ProcessResult r = RunAs(
      {ConsoleFile().string(), "uninstall", "--yes", "--data-dir", data, "--install-dir", install},
      {{"PATH", path}}, ::geteuid() == 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(*base::ReadFile(dir / "calls"), ConsoleFile().string() +
                                                "\nuninstall\n--yes\n--data-dir\n" + data +
                                                "\n--install-dir\n" + install + "\nend\n");
  EXPECT_TRUE(fs::exists(dir / "data/gateway/console.json"));
  EXPECT_TRUE(fs::exists(dir / "install/gateway/tarveloquin-edge"));

  // The copy's failure is the program's; pkexec's 126 and 127 mean the copy never ran.
  struct Ended {
    std::string status;
    int want;
    std::string err;
  };
  const Ended ends[] = {
      {"1", 1, ""},
      {"126", 1,
       "Administrator rights are needed to uninstall: they were not given (pkexec ended with exit "
       "status 126); run it again with sudo\n"},
  };
  for (const Ended& c : ends) {
    WriteFile(dir / "status", c.status, 0644);
    testing::ProcessResult ended =
        RunAs({ConsoleFile().string(), "uninstall", "--yes"}, {{"PATH", path}}, ::geteuid() == 0);
    EXPECT_EQ(ended.status, c.want) << c.status;
    EXPECT_EQ(ended.err, c.err) << c.status;
  }

  // Without pkexec: the reason, and status 1.
  testing::ProcessResult refused =
      RunAs({ConsoleFile().string(), "uninstall", "--yes", "--data-dir", data},
            {{"PATH", (dir / "nothing").string()}}, ::geteuid() == 0);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Administrator rights are needed to uninstall: pkexec is not installed, so "
            "administrator rights cannot be asked for; run it again with sudo\n");
}

// The uninstaller's name without arguments runs the uninstall; a copy run from the install
// directory removes itself with the rest.
TEST(UninstallProgramTest, UninstallerNameAndTheRunningCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "removes an installation: runs as root only";
  testing::TempDir dir;
  fs::copy_file(ConsoleFile(), dir / "uninstall-veltrane");
  testing::ProcessResult nothing =
      RunAs({(dir / "uninstall-veltrane").string()},
            {{"TARVELOQUIN_GATEWAY_DATA", (dir / "none").string()}}, false);
  EXPECT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out,
            "Veltrane Console 2.5.2: uninstall\n\n▸ What is installed\n  Veltrane is not "
            "installed on this machine. Nothing to do.\n");

  const fs::path install = dir / "opt/tarveloquin/gateway";
  const fs::path data = dir / "var/tarveloquin/gateway";
  fs::create_directories(install);
  fs::copy_file(ConsoleFile(), install / "veltrane-console");
  WriteFile(install / "tarveloquin-edge", "#!/bin/sh\nexit 1\n", 0755);
  WriteFile(data / "console.json", R"({"listen":"127.0.0.1:1"})");
  WriteFile(dir / "menu/veltrane.desktop", "[Desktop Entry]\n");
  testing::ProcessResult r =
      RunAs({(install / "veltrane-console").string(), "uninstall", "--yes", "--purge",
             "--install-dir", install.string(), "--data-dir", data.string()},
            {{"VELTRANE_MENU_DIR", (dir / "menu").string()}}, false);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  " + (install / "veltrane-console").string() + " removed\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(dir / "opt/tarveloquin"));
  EXPECT_FALSE(fs::exists(dir / "var/tarveloquin"));
  EXPECT_FALSE(fs::exists(dir / "menu/veltrane.desktop"));
}

TEST(InspectProgramTest, RuntimeAndBundleLines) {
  testing::TempDir dir;
  const fs::path kit = dir / "kit";
  fs::create_directories(kit);
  fs::copy_file(ConsoleFile(), kit / "veltrane-console");
  fs::copy_file(FakeEdgeFile(), kit / "tarveloquin-edge");
  WriteFile(kit / "runtime.json",
            R"({"format":"tarveloquin-trial-runtime","version":"2.5.2","target":"linux/amd64",)"
            R"("file":"tarveloquin-edge"})");
  const std::string runtimeLine =
      "Runtime:       2.5.2 for linux/amd64, from " + kit.string() + "\n";
  testing::ProcessResult none =
      testing::RunProcess({(kit / "veltrane-console").string(), "inspect"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, runtimeLine + "Bundle:        none beside the program or in this folder\n");

  testui::ZipForInstall(kit / "plant.zip",
                        {{"manifest.json", BundleManifest()}, {"project.json", kLineProject}});
  testing::ProcessResult found =
      testing::RunProcess({(kit / "veltrane-console").string(), "inspect"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out, runtimeLine + "Bundle:        " + (kit / "plant.zip").string() +
                           "\nDesign:        Plant seven (plant-7), flow version 4, needs "
                           "runtime 2.0.0\nIssued:        2026-11-30T08:15:00Z by "
                           "https://portal.test\n");

  // A bundle the reader refuses fails with its text.
  WriteFile(dir / "broken.zip", "not a zip");
  testing::ProcessResult broken = testing::RunProcess(
      {(kit / "veltrane-console").string(), "inspect", "--bundle", (dir / "broken.zip").string()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, runtimeLine);
  EXPECT_TRUE(broken.err.starts_with("\n  ✗ " + (dir / "broken.zip").string())) << broken.err;
}

// The menu entry passes the desktop-file checker, also for an address with characters the Exec
// key's quoting must escape.
TEST(MenuEntryTest, ValidEntryAndQuoting) {
  EXPECT_EQ(MenuEntryText("127.0.0.1:8787"),
            "[Desktop Entry]\nType=Application\nVersion=1.4\nName=Veltrane\nComment=The "
            "gateway's web view\nExec=xdg-open \"http://127.0.0.1:8787/\"\nTerminal=false\n"
            "Categories=Network;\n");
  // No host: every interface; the entry opens the loopback address.
  EXPECT_NE(MenuEntryText(":18788").find("Exec=xdg-open \"http://127.0.0.1:18788/\"\n"),
            std::string::npos)
      << MenuEntryText(":18788");
  EXPECT_NE(MenuEntryText(R"(h"$`\%:1)").find(R"(Exec=xdg-open "http://h\\"\\$\\`\\\\%%:1/")"),
            std::string::npos)
      << MenuEntryText(R"(h"$`\%:1)");
  if (!testui::OnPath("desktop-file-validate")) {
    GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup.sh installs "
                    "desktop-file-utils)";
  }
  testing::TempDir dir;
  for (const std::string listen : {"127.0.0.1:8787", "[::1]:9000", R"(h"$`\%:1 ;|&)"}) {
    SCOPED_TRACE(listen);
    WriteFile(dir / "veltrane.desktop", MenuEntryText(listen));
    testing::ProcessResult r =
        testing::RunProcess({"desktop-file-validate", (dir / "veltrane.desktop").string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
  }

  // An address with a line break cannot stand in the entry: nothing is made. Otherwise the copy
  // and the entry are.
  Options o;
  o.installDir = (dir / "install").string();
  o.listen = "127.0.0.1:1\nExec=evil";
  auto refused = InstallShortcut(
      o, {.menuDir = (dir / "menu").string(), .programFile = ConsoleFile().string()});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir / "menu/veltrane.desktop"));
  EXPECT_FALSE(fs::exists(dir / "install"));
  o.listen = "127.0.0.1:9";
  auto made = InstallShortcut(
      o, {.menuDir = (dir / "menu").string(), .programFile = ConsoleFile().string()});
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(*made, "Veltrane is in the applications menu");
  EXPECT_EQ(*base::ReadFile(dir / "menu/veltrane.desktop"), MenuEntryText("127.0.0.1:9"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "install/veltrane-console").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Run from the copy, it is not copied onto itself.
  auto again = InstallShortcut(o, {.menuDir = (dir / "menu").string(),
                                   .programFile = (dir / "install/veltrane-console").string()});
  EXPECT_TRUE(again);
  EXPECT_FALSE(fs::exists(dir / "install/veltrane-console.old"));
}

}  // namespace uninstalltest
}  // namespace tarveloquin::cmd::console
