// The inbox folder: which files it takes, when a file is stable, filing with reports and modes,
// order, refusals, and a file that cannot be filed.
#include "api/inbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/bundle_fixture.hpp"
#include "api/bundle_install.hpp"
#include "api/installed.hpp"
#include "base/files.hpp"
#include "engine/status.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;
using fixture::ApiFixture;
using fixture::BundleSpec;
using fixture::PackBundle;

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void PutFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// The API with an engine and its inbox, scanned by hand.
struct InboxRig {
  ApiFixture f{{.engine = true}};
  fs::path dir = f.Dir() / "inbox";
  Inbox inbox{f.Api(), dir};

  InboxRig() { EXPECT_TRUE(inbox.Prepare()); }

  // The names in `folder` of the inbox, sorted.
  std::vector<std::string> Filed(std::string_view folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> InboxLines() {
    std::vector<std::string> out;
    for (const std::string& line : f.Logged()) {
      if (line.find("inbox: ") != std::string::npos) out.push_back(line);
    }
    return out;
  }
  std::string Stamped(std::string_view name) { return InboxStampedName(f.Clock().Now(), name); }
};

TEST(InboxTest, CandidatesAndStampedNames) {
  struct Case {
    std::string name;
    bool taken;
  };
  for (const Case& c : std::vector<Case>{{"line7.zip", true},
                                         {"Design.ZIP", true},
                                         {".line7.zip", false},
                                         {"line7.zip.part", false},
                                         {"zip", false},
                                         {".zip", false}}) {
    EXPECT_EQ(InboxCandidate(c.name), c.taken) << c.name;
  }
  // 14:03:09 UTC on 2 March 2026, whatever the zone of the time given.
  EXPECT_EQ(
      InboxStampedName(base::Time::FromUnix(1772460189, 0, base::Time::Zone::kLocal), "line7.zip"),
      "20260302-140309-line7.zip");
}

TEST(InboxTest, PrepareMakesPrivateFoldersAndKeepsAnEditedReadme) {
  InboxRig rig;
  for (const fs::path& d : {rig.dir, rig.dir / "done", rig.dir / "failed"}) {
    EXPECT_EQ(ModeOf(d), 0700U) << d;
  }
  const fs::path readme = rig.dir / "README.txt";
  EXPECT_EQ(ModeOf(readme), 0600U);
  std::string text = base::ReadFile(readme).value_or("");
  EXPECT_TRUE(text.starts_with("Veltrane inbox\n==============\n\n")) << text;
  EXPECT_TRUE(text.ends_with("logs/gateway.log.\n")) << text;

  PutFile(readme, "mine");
  ASSERT_TRUE(rig.inbox.Prepare());
  EXPECT_EQ(base::ReadFile(readme).value_or(""), "mine");

  // A folder that cannot be made leaves the server without an inbox, with a warning.
  ApiFixture blocked;
  PutFile(blocked.Dir() / "inbox", "a file, not a folder");
  blocked.Api().StartInbox();
  bool warned = false;
  for (const std::string& line : blocked.Logged()) {
    warned |= line.starts_with("warning: inbox: ") &&
              line.ends_with("(bundles can still be installed from the web view or the console)");
  }
  EXPECT_TRUE(warned);
}

// Only a file seen unchanged by two scans in a row is taken; it is filed with its report, and
// files the inbox does not take stay where they are.
TEST(InboxTest, AStableBundleIsInstalledAndFiled) {
  InboxRig rig;
  const std::string bundle = PackBundle({});
  PutFile(rig.dir / "Design.ZIP", bundle.substr(0, 100));
  for (const char* other : {".x.zip", "x.zip.part"}) PutFile(rig.dir / other, bundle);
  fs::create_directory(rig.dir / "folder.zip");

  rig.inbox.Scan();  // new
  {
    std::ofstream grow(rig.dir / "Design.ZIP", std::ios::binary | std::ios::app);
    grow << bundle.substr(100);
  }
  rig.inbox.Scan();  // changed: new again
  EXPECT_TRUE(rig.Filed("done").empty());
  ::chmod((rig.dir / "Design.ZIP").c_str(), 0644);
  rig.inbox.Scan();  // stable
  const std::string stamped = rig.Stamped("Design.ZIP");
  EXPECT_EQ(rig.Filed("done"), (std::vector<std::string>{stamped, stamped + ".log"}));
  EXPECT_EQ(ModeOf(rig.dir / "done" / stamped), 0600U);
  EXPECT_EQ(ModeOf(rig.dir / "done" / (stamped + ".log")), 0600U);
  EXPECT_EQ(base::ReadFile(rig.dir / "done" / (stamped + ".log")).value_or(""),
            base::FormatRfc3339(rig.f.Clock().Now().Local()) +
                "  Design.ZIP  installed: Press line, flow version 7\n");
  EXPECT_EQ(rig.InboxLines(),
            (std::vector<std::string>{"info: inbox: Design.ZIP: installed: Press line, flow "
                                      "version 7 (filed under inbox/done/)"}));
  EXPECT_EQ(rig.f.Audit(),
            (std::vector<std::string>{"inbox:bundle-install:Press line flow version 7"}));
  EXPECT_EQ(rig.f.Engine().Status().projectName, "Press line");
  for (const char* other : {".x.zip", "x.zip.part", "folder.zip"}) {
    EXPECT_TRUE(fs::exists(rig.dir / other)) << other;
  }
  EXPECT_TRUE(rig.Filed("failed").empty());
}

// Two bundles stable in one scan go in name order: the second replaces the first. A refused
// one is filed under failed/ at level error; an oversized one is refused for its size.
TEST(InboxTest, BundlesGoInNameOrderAndRefusalsAreFiled) {
  InboxRig rig;
  BundleSpec second;
  second.project = fixture::DesignProject("second", "Second line");
  second.flowVersion = 3;
  PutFile(rig.dir / "b.zip", PackBundle(second));
  PutFile(rig.dir / "a.zip", PackBundle({}));
  PutFile(rig.dir / "c.zip", PackBundle({.runtimeVersion = "99"}));
  {
    std::ofstream big(rig.dir / "d.zip", std::ios::binary);
    big.seekp(static_cast<std::streamoff>(kMaxBundleBytes));
    big.put('x');
  }
  rig.inbox.Scan();
  rig.inbox.Scan();
  EXPECT_EQ(rig.f.Engine().Status().projectName, "Second line");
  auto active = rig.f.Db().ActiveDeployment();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->version, 2);
  const std::vector<std::string> lines = rig.InboxLines();
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[0],
            "info: inbox: a.zip: installed: Press line, flow version 7 (filed under inbox/done/)");
  EXPECT_EQ(lines[1],
            "info: inbox: b.zip: installed: Second line, flow version 3 (filed under inbox/done/)");
  EXPECT_TRUE(lines[2].starts_with("error: inbox: c.zip: refused: this design needs runtime 99 "))
      << lines[2];
  EXPECT_TRUE(lines[2].ends_with(" (filed under inbox/failed/)"));
  EXPECT_EQ(lines[3],
            "error: inbox: d.zip: refused: the file is larger than an activation bundle can be "
            "(filed under inbox/failed/)");
  EXPECT_EQ(rig.Filed("failed"),
            (std::vector<std::string>{rig.Stamped("c.zip"), rig.Stamped("c.zip") + ".log",
                                      rig.Stamped("d.zip"), rig.Stamped("d.zip") + ".log"}));
  std::string report =
      base::ReadFile(rig.dir / "failed" / (rig.Stamped("c.zip") + ".log")).value_or("");
  EXPECT_NE(report.find("  c.zip  refused: this design needs runtime 99 "), std::string::npos)
      << report;
}

// A file that cannot be filed stays in the inbox and is not installed again until it changes.
TEST(InboxTest, AFileThatCannotBeFiledIsInstalledOnce) {
  InboxRig rig;
  PutFile(rig.dir / "x.zip", PackBundle({}));
  // The filing name is taken by a folder that is not empty.
  const fs::path blocker = rig.dir / "done" / rig.Stamped("x.zip");
  fs::create_directories(blocker / "inside");
  for (int i = 0; i < 5; ++i) rig.inbox.Scan();
  EXPECT_TRUE(fs::exists(rig.dir / "x.zip"));
  EXPECT_EQ(rig.f.Audit().size(), 1U);
  std::vector<std::string> lines = rig.InboxLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with("warning: inbox: x.zip could not be moved to done/: "))
      << lines[0];

  // Changed, it is taken up again.
  fs::remove_all(blocker);
  PutFile(rig.dir / "x.zip", PackBundle({.flowVersion = 8}));
  rig.inbox.Scan();
  rig.inbox.Scan();
  EXPECT_FALSE(fs::exists(rig.dir / "x.zip"));
  EXPECT_EQ(rig.f.Audit().size(), 2U);
}

// The inbox and uploads install one at a time: both wait while the install lock is held.
TEST(InboxTest, InstallsWaitForTheInstallLock) {
  InboxRig rig;
  PutFile(rig.dir / "x.zip", PackBundle({}));
  rig.inbox.Scan();
  std::unique_lock lock(rig.f.Api().InstallLock());
  std::thread scan([&] { rig.inbox.Scan(); });
  int uploaded = 0;
  std::thread upload([&] { uploaded = rig.f.Send("POST", "/api/bundle", PackBundle({})).status; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(rig.f.Audit().empty());
  EXPECT_TRUE(fs::exists(rig.dir / "x.zip"));
  lock.unlock();
  scan.join();
  upload.join();
  EXPECT_EQ(uploaded, 200);
  EXPECT_EQ(rig.f.Audit().size(), 2U);
  EXPECT_FALSE(fs::exists(rig.dir / "x.zip"));
}

// The task scans every 10 s of the server's clock, the first time 10 s after the start.
TEST(InboxTest, TheTaskScansEveryTenSeconds) {
  InboxRig rig;
  base::FakeClock& clock = rig.f.Clock();
  PutFile(rig.dir / "x.zip", PackBundle({}));
  const std::size_t others = clock.Sleepers();
  rig.inbox.Start();
  // The task is asleep until its next scan: the time it sleeps from is the time it fell asleep.
  auto asleep = [&] { ASSERT_TRUE(clock.WaitForSleepers(others + 1)); };
  auto scanned = [&](std::uint64_t n) {
    ASSERT_TRUE(::tarveloquin::testing::WaitUntil([&] { return rig.inbox.Scans() == n; }));
  };
  asleep();
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(rig.inbox.Scans(), 0U);
  clock.Advance(std::chrono::seconds(1));
  scanned(1);
  EXPECT_TRUE(fs::exists(rig.dir / "x.zip"));
  asleep();
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(rig.inbox.Scans(), 1U);
  clock.Advance(std::chrono::seconds(1));
  scanned(2);
  EXPECT_FALSE(fs::exists(rig.dir / "x.zip"));
  EXPECT_EQ(rig.f.Engine().Status().projectName, "Press line");
}

}  // namespace
}  // namespace tarveloquin::api
