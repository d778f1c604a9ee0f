#include "services/manager.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "platform/process.hpp"
#include "services/package.hpp"
#include "services/testdata/download_host.hpp"
#include "support/log_lines.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarveloquin::testing::FreePort;
using tarveloquin::testing::kPython;
using tarveloquin::testing::RunProcess;
using tarveloquin::testing::SourceDir;
using tarveloquin::testing::TempDir;
using tarveloquin::testing::WaitUntil;
using DownloadHost = tarveloquin::testing::DownloadHost;

using tarveloquin::testing::kTestPublicKey;

void Run(const std::vector<std::string>& argv) {
  auto r = RunProcess(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.err;
}

// Runs a Python program that writes the archive at `zip`.
void Python(const std::string& code, const fs::path& zip) {
  Run({kPython, "-c", code, zip.string()});
}

std::string Sign(const bundle::Package& package) {
  return tarveloquin::testing::SignWithTestKey(bundle::SignedText(package));
}

// Everything below `dir`, as relative paths.
std::vector<std::string> Tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PackageFilesTest, SafeNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"historian", "historian"},
                                                                  {"a b/c", "a_b_c"},
                                                                  {"v1.2-rc_3", "v1.2-rc_3"},
                                                                  {"ü€x", "__x"},
                                                                  {"..", ".."},
                                                                  {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeName(in), want) << in;
  EXPECT_FALSE(UsableFolderName(SafeName("..")));
  EXPECT_FALSE(UsableFolderName(SafeName(".")));
  EXPECT_FALSE(UsableFolderName(SafeName("")));
  EXPECT_TRUE(UsableFolderName(SafeName("../x")));  // ".._x": one folder name
}

TEST(PackageFilesTest, HostileArchivesWriteNothing) {
  struct Case {
    std::string name;
    std::string python;              // writes sys.argv[1]; empty: see shell
    std::vector<std::string> shell;  // run in the case's folder, "ZIP" replaced
    std::string want;
    bool linkInFolder = false;  // the version folder holds "sub", a link to the folder beside it
  };
  const std::string head = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  const std::vector<Case> cases = {
      {"climbs",
       head + "z.writestr('../x', 'evil')\nz.writestr('ok', 'ok')\n",
       {},
       "the package names a file outside itself: ../x"},
      {"climbs inside",
       head + "z.writestr('a/../../x', 'evil')\n",
       {},
       "the package names a file outside itself: a/../../x"},
      {"absolute",
       head + "z.writestr('/tmp/x', 'evil')\n",
       {},
       "the package names a file outside itself: /tmp/x"},
      {"link",
       "",
       {"sh", "-c", "ln -s /etc/passwd link && zip -qy ZIP link"},
       "the package holds something that is not a plain file: link"},
      {"too many",
       head + "for i in range(20001): z.writestr('f%d' % i, '')\n",
       {},
       "the package holds more files than a gateway unpacks"},
      {"too large",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as z:\n"
       "  with z.open('big', 'w', force_zip64=True) as f:\n"
       "    for i in range(1025): f.write(bytes(1 << 20))\n",
       {},
       "the package unpacks to more than a gateway takes"},
      {"climbing folder",
       head + "z.writestr('ok', 'ok')\nz.writestr('../', '')\n",
       {},
       "the package names a file outside itself: ../"},
      {"through a link inside",
       head + "z.writestr('sub/x', 'evil')\n",
       {},
       "\"sub/x\": open folder \"sub\"",
       true},
      {"no zip",
       "import sys\nopen(sys.argv[1], 'w').write('hello')\n",
       {},
       "the package is not a zip: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path zip = tmp / "p.zip";
    const fs::path dir = tmp / "program" / "1.0";
    ASSERT_TRUE(base::MakeDirs(dir, 0755));
    if (c.linkInFolder) fs::create_directory_symlink(tmp / "program", dir / "sub");
    if (!c.python.empty()) {
      Python(c.python, zip);
    } else {
      std::vector<std::string> argv = c.shell;
      argv.back().replace(argv.back().find("ZIP"), 3, zip.string());
      auto r = RunProcess({"sh", "-c", "cd " + tmp.Path().string() + " && " + argv.back()});
      ASSERT_EQ(r.status, 0) << r.err;
    }
    auto done = UnpackPackage(zip, dir);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Message().substr(0, c.want.size()), c.want);
    if (c.linkInFolder) {
      fs::remove(dir / "sub");
      EXPECT_FALSE(fs::exists(tmp / "program" / "sub"));
    }
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_FALSE(fs::exists(tmp / "x"));
    EXPECT_FALSE(fs::exists(tmp / "program" / "x"));
  }
}

TEST(PackageFilesTest, UnpacksNestedFilesAndFindsTheCommand) {
  TempDir tmp;
  const fs::path zip = tmp / "p.zip";
  const fs::path dir = tmp / "1.0";
  ASSERT_TRUE(base::MakeDirs(dir / "empty", 0755));
  Python(
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "def add(name, mode, data):\n"
      "  i = zipfile.ZipInfo(name)\n  i.create_system = 3\n  i.external_attr = mode << 16\n"
      "  z.writestr(i, data)\n"
      "z.writestr('bin/', '')\nz.writestr('bin/run', 'x')\nz.writestr('etc/a/b.txt', 'b')\n"
      "add('bin/helper', 0o100700, 'h')\nadd('etc/secret', 0o100600, 's')\n"
      "add('etc/group-run', 0o100610, 'g')\n"
      "add('share/', 0o40700, '')\n",
      zip);
  ASSERT_TRUE(UnpackPackage(zip, dir));
  EXPECT_EQ(*base::ReadFile(dir / "etc/a/b.txt"), "b");
  // Any execute bit in the archive makes a file 0755; everything else is 0644, folders 0755.
  const std::vector<std::pair<std::string, fs::perms>> modes = {{"bin/helper", fs::perms(0755)},
                                                                {"etc/secret", fs::perms(0644)},
                                                                {"etc/group-run", fs::perms(0755)},
                                                                {"bin/run", fs::perms(0644)},
                                                                {"share", fs::perms(0755)}};
  for (const auto& [name, want] : modes) {
    EXPECT_EQ(fs::status(dir / name).permissions(), want) << name;
  }
  EXPECT_TRUE(CommandPath(dir, "bin/run"));
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"../2.0/bin/run", "the package's command is not inside the package"},
      {"/bin/sh", "the package's command is not inside the package"},
      {"..", "the package's command is not inside the package"},
      {"bin", "the package has no program at bin"},
      {"bin/missing", "the package has no program at bin/missing"},
  };
  for (const auto& [command, want] : refused) {
    auto path = CommandPath(dir, command);
    ASSERT_FALSE(path) << command;
    EXPECT_EQ(path.error().Message(), want);
  }
}

// Logs kept for the checks.
struct Logs : tarveloquin::testing::LogLines {
  Logs() : LogLines(": ") {}
};

class ManagerTest : public ::testing::Test {
 protected:
  // A package of one script at "bin/prog", published on the host and signed.
  bundle::PackageFile Publish(const std::string& name, const std::string& version,
                              const std::string& script, const std::string& host = "127.0.0.1",
                              const std::string& healthUrl = "") {
    const std::string file =
        SafeName(name) + "-" + version + "-" + std::to_string(++published_) + ".zip";
    Python(
        "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "z.writestr('bin/prog', '#!/bin/sh\\n" +
            script + "\\n')\n",
        host_.Www() / file);
    auto bytes = base::ReadFile(host_.Www() / file);
    bundle::Package p{"d-1", name,       version,           "linux/amd64", "",
                      0,     "bin/prog", {"--flag", "a b"}, healthUrl,     host_.Url(host, file)};
    p.size = static_cast<std::int64_t>(bytes->size());
    std::string digest;
    for (unsigned char c : crypto::Sha256(*bytes)) digest += fmt::format("{:02X}", c);
    p.sha256 = digest;
    return {p, Sign(p)};
  }

  // `logf`, when given, takes the log lines instead of logs_.
  std::unique_ptr<Manager> Make(
      base::Clock* clock = nullptr,
      std::function<void(std::string_view, std::string_view)> logf = nullptr) {
    return std::make_unique<Manager>(
        ManagerOptions{.dir = data_ / "services",
                       .design = [] { return std::string("d-1"); },
                       .platform = "linux/amd64",
                       .token = [] { return std::string("secret-token"); },
                       .portal = host_.Url("127.0.0.1", ""),
                       .logf = logf ? std::move(logf) : logs_.Fn(),
                       .settle = 300ms,
                       .backoff = 0ms,
                       .clock = clock,
                       .caFile = host_.CaFile(),
                       .key = bundle::MustKey(kTestPublicKey)});
  }

  // Reconciles and waits for the end.
  void Reconcile(Manager& m, std::vector<bundle::PackageFile> list) {
    m.Reconcile(std::move(list));
    ASSERT_TRUE(WaitUntil([&] { return !m.Busy(); }, 60s));
  }

  DownloadHost host_;
  TempDir data_;
  int published_ = 0;
  Logs logs_;
};

std::string Describe(const std::vector<Status>& list) {
  std::string out;
  for (const auto& s : list)
    out += s.n + " " + s.v + " " + s.s + (s.e.empty() ? "" : " " + s.e) + "\n";
  return out;
}

// The statuses once they read `want`: a version started again runs its process on a task of its
// own, so it may show as stopped for a moment after the reconciliation ended.
std::string DescribeOnceSettled(Manager& m, const std::string& want) {
  WaitUntil([&] { return Describe(m.Statuses()) == want; });
  return Describe(m.Statuses());
}

TEST_F(ManagerTest, InstallUpgradeRollBackAndRemove) {
  auto m = Make();
  const fs::path dir = data_ / "services";
  auto v1 = Publish("historian", "1.0", "echo \\\"started $*\\\"; exec sleep 1000");
  Reconcile(*m, {v1});
  EXPECT_EQ(Describe(m->Statuses()), "historian 1.0 running\n");
  EXPECT_TRUE(WaitUntil([&] {
    auto log = base::ReadFile(dir / "historian/output.log");
    return log && *log == "started --flag a b\n";
  }));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "installed.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto saved = base::ParseJson(*base::ReadFile(dir / "installed.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["historian"]["package"]["version"], "1.0");
  EXPECT_FALSE(fs::exists(dir / "historian/1.0.zip"));

  // A new version that ends at once: the old one runs again.
  auto v2 = Publish("historian", "2.0", "exit 3");
  Reconcile(*m, {v2});
  const std::string v2Failed =
      "historian 2.0 failed version 2.0 stopped soon after it was started; version 1.0 "
      "runs again\nhistorian 1.0 running\n";
  EXPECT_EQ(DescribeOnceSettled(*m, v2Failed), v2Failed);
  EXPECT_FALSE(fs::exists(dir / "historian/2.0"));
  // Offered again, the failed version is not tried again.
  logs_.Take();
  Reconcile(*m, {v2});
  EXPECT_TRUE(logs_.Take().empty());

  // A new version whose health address answers 500: the old one runs again.
  auto v3 = Publish("historian", "3.0", "exec sleep 1000", "127.0.0.1",
                    host_.Url("127.0.0.1", "status/500"));
  Reconcile(*m, {v3});
  const std::string v3Failed =
      "historian 3.0 failed version 3.0 runs, but its health address " +
      host_.Url("127.0.0.1", "status/500") +
      " does not answer well (500 Internal Server Error); version 1.0 runs again\n"
      "historian 1.0 running\n";
  EXPECT_EQ(DescribeOnceSettled(*m, v3Failed), v3Failed);
  // Three downloads, then ten tries of the health address.
  const std::string sofar = host_.Requests();
  EXPECT_EQ(std::count(sofar.begin(), sofar.end(), '\n'), 3 + 10) << sofar;

  // A healthy upgrade, fetched from another host than the portal's: no token goes there.
  auto v4 = Publish("historian", "4.0", "exec sleep 1000", "localhost",
                    host_.Url("localhost", "status/204"));
  Reconcile(*m, {v4});
  EXPECT_EQ(Describe(m->Statuses()), "historian 4.0 running\n");
  EXPECT_FALSE(fs::exists(dir / "historian/1.0"));
  EXPECT_TRUE(fs::exists(dir / "historian/4.0/bin/prog"));
  const std::string requests = host_.Requests();
  EXPECT_NE(requests.find("/historian-1.0-1.zip Bearer secret-token\n"), std::string::npos);
  EXPECT_NE(requests.find("/historian-4.0-4.zip -\n"), std::string::npos) << requests;
  EXPECT_EQ(requests.find("localhost:") == std::string::npos, false);
  for (std::size_t at = 0; (at = requests.find("localhost:", at)) != std::string::npos; ++at) {
    const auto end = requests.find('\n', at);
    EXPECT_EQ(requests.substr(end - 2, 2), " -") << requests.substr(at, end - at);
  }

  // No longer listed: stopped and removed.
  Reconcile(*m, {});
  EXPECT_EQ(Describe(m->Statuses()), "");
  EXPECT_FALSE(fs::exists(dir / "historian"));
  EXPECT_EQ(*base::ReadFile(dir / "installed.json"), "{}\n");
}

TEST_F(ManagerTest, RefusalsBeforeAnyDownload) {
  auto m = Make();
  const fs::path dir = data_ / "services";
  ASSERT_TRUE(base::MakeDirs(dir, 0755));
  ASSERT_TRUE(base::WriteFileAtomic(data_ / "keep.txt", "keep"));
  auto base = Publish("p", "1.0", "exec sleep 1000");
  struct Case {
    std::string name;
    std::function<void(bundle::Package&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"other design", [](auto& p) { p.design = "d-2"; },
       "the package is for another design than the one this gateway runs"},
      {"other platform", [](auto& p) { p.platform = "linux/arm64"; },
       "the package is for linux/arm64; this gateway is linux/amd64"},
      {"too big", [](auto& p) { p.size = (std::int64_t{200} << 20) + 1; },
       "the package is 200 MB, more than a gateway takes"},
      {"..", [](auto& p) { p.name = ".."; }, "the package's name \"..\" cannot be a folder here"},
      {"empty version", [](auto& p) { p.version = ""; }, "the package does not say"},
      {"version ..", [](auto& p) { p.version = ".."; },
       "the package's version \"..\" cannot be a folder here"},
      {"plain http", [](auto& p) { p.url = "http://example.com/p.zip"; },
       "the package's address is not one: \"http://example.com/p.zip\" is not encrypted"},
      {"wrong digest", [](auto& p) { p.sha256 = std::string(64, 'a'); },
       "the download is not the package the site signed"},
      {"longer than signed", [](auto& p) { p.size -= 1; },
       "the download is not the package the site signed"},
      {"broken off", [](auto& p) { p.url.replace(p.url.rfind('/'), 1, "/cut/"); },
       "the download broke off: "},
      {"not found", [](auto& p) { p.url += ".gone"; },
       "the package could not be fetched: the site answered 404 Not Found"},
      // The portal's own address sends the download elsewhere: not followed, the token stays.
      {"redirect", [](auto& p) { p.url.replace(p.url.rfind('/'), 1, "/redirect/"); },
       "the package could not be fetched: the site answered 302 Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = base;
    c.change(file.package);
    file.package.name = file.package.name == "p" ? c.name : file.package.name;
    file.signature = Sign(file.package);
    Reconcile(*m, {file});
    auto list = m->Statuses();
    ASSERT_EQ(list.size(), 1u) << Describe(list);
    EXPECT_EQ(list[0].s, "failed");
    EXPECT_EQ(list[0].e.substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(*base::ReadFile(data_ / "keep.txt"), "keep");
  EXPECT_EQ(Tree(dir), std::vector<std::string>{"installed.json"});
  const std::string requests = host_.Requests();
  EXPECT_NE(requests.find("/redirect/p-1.0-1.zip Bearer secret-token\n"), std::string::npos)
      << requests;
  EXPECT_EQ(requests.find("localhost:"), std::string::npos) << requests;
  // Two names of one folder: the second is refused.
  auto a = Publish("a b", "1.0", "exec sleep 1000");
  auto b = Publish("a/b", "1.0", "exec sleep 1000");
  Reconcile(*m, {a, b});
  EXPECT_EQ(Describe(m->Statuses()),
            "a b 1.0 running\na/b 1.0 failed the package's name \"a/b\" cannot be a folder here\n");
}

// By the time a program's failure is logged, the report already shows it: whoever reads the
// report on seeing the line finds the failure there.
TEST_F(ManagerTest, AFailureIsReportedByTheTimeItIsLogged) {
  ASSERT_TRUE(base::MakeDirs(data_ / "services", 0755));
  Manager* self = nullptr;
  std::string seen;
  auto m = Make(nullptr, [&](std::string_view, std::string_view line) {
    if (self != nullptr && line.find("could not be installed") != std::string_view::npos) {
      seen = Describe(self->Statuses());
    }
  });
  self = m.get();
  auto file = Publish("p", "1.0", "exec sleep 1000");
  file.package.platform = "linux/arm64";
  file.signature = Sign(file.package);
  Reconcile(*m, {file});
  EXPECT_EQ(seen, "p 1.0 failed the package is for linux/arm64; this gateway is linux/amd64\n");
}

// Writes what Start finds: one installed program running `script`.
void InstallByHand(const fs::path& dir, const std::string& name, const std::string& script) {
  bundle::Package p{"d-1", name, "1.0", "linux/amd64", std::string(64, 'a'), 1, "prog", {}, "", ""};
  ASSERT_TRUE(base::MakeDirs(dir / name / "1.0", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(dir / name / "1.0/prog", "#!/bin/sh\n" + script + "\n", 0755));
  base::Json all = base::Json::object();
  if (auto old = base::ReadFile(dir / "installed.json")) all = *base::ParseJson(*old);
  all[name] = bundle::ToJson(bundle::PackageFile{p, "sig"});
  ASSERT_TRUE(base::WriteFileAtomic(dir / "installed.json", base::WriteJson(all), 0600));
}

bool ProcessGone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST_F(ManagerTest, StopEndsEverythingTheProgramStarted) {
  const fs::path dir = data_ / "services";
  const fs::path pids = data_ / "pids";
  InstallByHand(dir, "spawner",
                "sleep 1000 & echo $! >> " + pids.string() + "; sh -c 'sleep 1000 & echo $! >> " +
                    pids.string() + "; wait' & echo $$ >> " + pids.string() + "; wait");
  InstallByHand(dir, "open", "exec sleep 1000");
  fs::permissions(dir / "open/1.0", fs::perms(0775));
  auto m = Make();
  m->Start();
  std::vector<pid_t> list;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(pids);
    list.clear();
    for (pid_t p; in >> p;) list.push_back(p);
    return list.size() == 3;
  }));
  EXPECT_EQ(Describe(m->Statuses()),
            "open 1.0 failed the program's folder or command belongs to another user or others "
            "may change it; it is not started\nopen 1.0 stopped\nspawner 1.0 running\n");
  m->Stop();
  for (pid_t p : list) EXPECT_TRUE(WaitUntil([&] { return ProcessGone(p); }, 5s)) << p;
  EXPECT_EQ(Describe(m->Statuses()),
            "open 1.0 failed the program's folder or command belongs to "
            "another user or others may change it; it is not started\n"
            "open 1.0 stopped\nspawner 1.0 stopped\n");
}

// When a process started, in clock ticks after boot (field 22 of /proc/<pid>/stat).
std::uint64_t StartTicks(pid_t pid) {
  auto text = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  std::istringstream rest(text->substr(text->rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; i++) rest >> field;
  std::uint64_t start = 0;
  rest >> start;
  return start;
}

// This boot's identity, as the record keeps it.
std::string ThisBoot() {
  auto text = base::ReadFile("/proc/sys/kernel/random/boot_id");
  return text ? text->substr(0, text->find('\n')) : std::string();
}

// A gateway killed outside systemd left programs running. The next start ends every group its
// record names that still runs as the one recorded, before the installed version starts again,
// and keeps its hands off a group number the system has given to someone else since: a leader
// with another start time, members that started after the crashed run, or any group named by a
// record of another boot (or of none).
TEST_F(ManagerTest, ProgramsLeftByACrashedRunAreEndedAtStart) {
  const fs::path dir = data_ / "services";
  const fs::path pids = data_ / "pids";
  InstallByHand(dir, "historian", "echo $$ >> " + pids.string() + "; exec sleep 1000");

  // v3 still leads its group; the leader of "poller" is gone but what it started runs on.
  auto v3 = platform::StartProcess({"sleep", "1000"});
  ASSERT_TRUE(v3) << v3.error().Message();
  const fs::path memberFile = data_ / "member";
  auto poller =
      platform::StartProcess({"sh", "-c", "sleep 1000 & echo $! > " + memberFile.string()});
  ASSERT_TRUE(poller) << poller.error().Message();
  ASSERT_EQ(poller->Wait(std::chrono::steady_clock::now() + 10s), 0);
  auto member = base::ReadFile(memberFile);
  ASSERT_TRUE(member);
  const pid_t memberPid = std::stoi(*member);
  // A group number now used by another program: its leader started at another time.
  auto stranger = platform::StartProcess({"sleep", "1000"});
  ASSERT_TRUE(stranger) << stranger.error().Message();
  // Groups that would be ours but for the record's boot: another one, or none.
  auto otherBoot = platform::StartProcess({"sleep", "1000"});
  ASSERT_TRUE(otherBoot) << otherBoot.error().Message();
  auto noBoot = platform::StartProcess({"sleep", "1000"});
  ASSERT_TRUE(noBoot) << noBoot.error().Message();
  const std::string boot = ThisBoot();
  ASSERT_FALSE(boot.empty());

  auto m = Make();
  // A group whose leader is gone and whose only member started after the crashed run had ended
  // (this manager was made): started once the clock of start times has moved on.
  const std::uint64_t made = TicksSinceBoot();
  ASSERT_TRUE(WaitUntil([&] { return TicksSinceBoot() > made; }));
  const fs::path lateFile = data_ / "late";
  auto late = platform::StartProcess({"sh", "-c", "sleep 1000 & echo $! > " + lateFile.string()});
  ASSERT_TRUE(late) << late.error().Message();
  ASSERT_EQ(late->Wait(std::chrono::steady_clock::now() + 10s), 0);
  auto lateMember = base::ReadFile(lateFile);
  ASSERT_TRUE(lateMember);
  const pid_t latePid = std::stoi(*lateMember);
  const base::Json running = {
      {{"name", "historian"},
       {"pgid", v3->Pid()},
       {"start", StartTicks(v3->Pid())},
       {"boot", boot}},
      {{"name", "poller"}, {"pgid", poller->Pid()}, {"start", std::uint64_t{0}}, {"boot", boot}},
      {{"name", "gone"},
       {"pgid", stranger->Pid()},
       {"start", StartTicks(stranger->Pid()) + 1},
       {"boot", boot}},
      {{"name", "late"}, {"pgid", late->Pid()}, {"start", std::uint64_t{0}}, {"boot", boot}},
      {{"name", "before a restart"},
       {"pgid", otherBoot->Pid()},
       {"start", StartTicks(otherBoot->Pid())},
       {"boot", "00000000-0000-0000-0000-000000000000"}},
      {{"name", "older record"}, {"pgid", noBoot->Pid()}, {"start", StartTicks(noBoot->Pid())}}};
  ASSERT_TRUE(base::WriteFileAtomic(dir / "running.json", base::WriteJson(running), 0600));

  m->Start();
  EXPECT_EQ(v3->Wait(std::chrono::steady_clock::now() + 5s), 128 + SIGKILL);
  EXPECT_TRUE(WaitUntil([&] { return ProcessGone(memberPid); }, 5s));
  EXPECT_EQ(stranger->Wait(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_EQ(otherBoot->Wait(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_EQ(noBoot->Wait(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_FALSE(ProcessGone(latePid));
  ::kill(latePid, SIGKILL);
  const std::string ended = "was still running from before the gateway last ended";
  EXPECT_EQ(logs_.With(ended),
            (std::vector<std::string>{"warning: program historian " + ended + " (process group " +
                                          std::to_string(v3->Pid()) + "); it is ended",
                                      "warning: program poller " + ended + " (process group " +
                                          std::to_string(poller->Pid()) + "); it is ended"}));

  // The version installed starts, and the record names its group for the start after next.
  pid_t started = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(pids);
    return static_cast<bool>(in >> started);
  }));
  const base::Json want = base::Json::array(
      {{{"name", "historian"}, {"pgid", started}, {"start", StartTicks(started)}, {"boot", boot}}});
  EXPECT_TRUE(WaitUntil([&] {
    auto text = base::ReadFile(dir / "running.json");
    return text && base::ParseJson(*text).value_or(base::Json()) == want;
  }));
  m->Stop();
  EXPECT_EQ(base::ReadFile(dir / "running.json").value_or(""), "[]\n");
}

TEST_F(ManagerTest, RestartsBackOffOnTheClockAndTheLogIsEmptiedWhenLarge) {
  const fs::path dir = data_ / "services";
  InstallByHand(dir, "crash", "echo ran; exit 2");
  ASSERT_TRUE(base::WriteFileAtomic(dir / "crash/output.log", std::string(5 << 20, 'x') + "y"));
  base::FakeClock clock;
  auto m = std::make_unique<Manager>(ManagerOptions{.dir = dir,
                                                    .platform = "linux/amd64",
                                                    .logf = logs_.Fn(),
                                                    .clock = &clock,
                                                    .key = bundle::MustKey(kTestPublicKey)});
  m->Start();
  std::vector<std::string> waits;
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto lines = logs_.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 45), "warning: program crash 1.0 stopped (exit stat");
    waits.push_back(lines[0].substr(lines[0].rfind(' ') + 1));
    if (i == 0) {
      EXPECT_EQ(*base::ReadFile(dir / "crash/output.log"), "ran\n");
    }
    clock.Advance(std::chrono::seconds(128));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "1m4s",
                                             "1m4s"}));
  // Asleep in its back-off, the program is stopped without being started again.
  m->Stop();
  EXPECT_EQ(Describe(m->Statuses()), "crash 1.0 stopped\n");
}

TEST_F(ManagerTest, ALongRunStartsTheBackOffAgain) {
  const fs::path dir = data_ / "services";
  const fs::path runs = data_ / "runs";
  InstallByHand(dir, "slow", "echo run >> " + runs.string() + "; sleep 0.5; exit 1");
  base::FakeClock clock;
  auto m = std::make_unique<Manager>(ManagerOptions{.dir = dir,
                                                    .platform = "linux/amd64",
                                                    .logf = logs_.Fn(),
                                                    .clock = &clock,
                                                    .key = bundle::MustKey(kTestPublicKey)});
  m->Start();
  auto lineCount = [&] {
    auto text = base::ReadFile(runs);
    return text ? std::count(text->begin(), text->end(), '\n') : 0;
  };
  std::vector<std::string> waits;
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return lineCount() == i; }));
    if (i == 3) clock.Advance(61s);  // the third run lasts more than a minute on the clock
    ASSERT_TRUE(clock.WaitForSleepers(1));
    auto lines = logs_.Take();
    ASSERT_EQ(lines.size(), 1u);
    waits.push_back(lines[0].substr(lines[0].rfind(' ') + 1));
    clock.Advance(128s);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"1s", "2s", "1s", "2s"}));
  m->Stop();
}

}  // namespace
}  // namespace tarveloquin::services
