// The installed-design record: its file form, tolerant and fail-closed reading, the lookup of the
// installed design, the one lock of its writers, and the reconciliation at start-up.
#include "api/installed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "secrets/file_lock.hpp"
#include "secrets/store.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::api {
namespace {

namespace fs = std::filesystem;

// 2026-03-01T10:00:00Z
const base::Time kNow = base::Time::FromUnix(1'772'359'200);

fs::path GoldenRecordFile() {
  return tarveloquin::testing::SourceDir() / "src/api/testdata/current-design.json";
}

TEST(InstalledNoteTest, FileFormEqualsTheGoldenFile) {
  tarveloquin::testing::TempDir dir;
  InstalledNote full{.config = "/var/lib/tarveloquin/gateway/designs/press-line/project.json",
                     .installedAt = "2026-03-01T10:00:00Z",
                     .designId = "press-line",
                     .flowVersion = 7,
                     .updateServer = "https://portal.example/device",
                     .projectId = "press-line",
                     .checkEverySec = 120,
                     .autoAccept = true,
                     .autoAcceptSet = true,
                     .failedVersion = 8,
                     .failedError = "version 8 did not start",
                     .remoteAccessOff = true,
                     .otaOff = true,
                     .remoteShellOn = true,
                     .remoteScreenOn = true};
  ASSERT_TRUE(WriteInstalledNote(dir.Path(), full));
  auto written = base::ReadFile(dir.Path() / kInstalledNoteFile);
  ASSERT_TRUE(written);
  if (std::getenv("UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::WriteFileAtomic(GoldenRecordFile(), *written, 0644));
  }
  auto golden = base::ReadFile(GoldenRecordFile());
  ASSERT_TRUE(golden) << golden.error().Message();
  EXPECT_EQ(*written, *golden) << "UPDATE_GOLDEN=1 rewrites the golden file";
  EXPECT_EQ(ReadInstalledNote(dir.Path()), full);

  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / kInstalledNoteFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  EXPECT_FALSE(fs::exists(dir.Path() / "current-design.json.new"));

  // Empty keys are left out, but for the two that are always written.
  ASSERT_TRUE(WriteInstalledNote(dir.Path(), InstalledNote{.remoteAccessOff = true}));
  EXPECT_EQ(*base::ReadFile(dir.Path() / kInstalledNoteFile),
            "{\n  \"config\": \"\",\n  \"installedAt\": \"\",\n  \"remoteAccessOff\": true\n}");
}

TEST(InstalledNoteTest, ReadingPassesOverBadKeysButFailsClosedOnBadSwitches) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no record
    bool unreadable;
    bool remote, shell, ota, autoAccept;
    std::string designId;
  };
  const std::vector<Case> cases = {
      {"no record", std::nullopt, false, true, false, true, true, ""},
      {"empty object", "{}", false, true, false, true, true, ""},
      {"switches as set", R"({"designId":"d","remoteShellOn":true,"autoAccept":false,
        "autoAcceptSet":true,"otaOff":true})",
       false, true, true, false, false, "d"},
      {"a wrong-typed key is passed over", R"({"designId":5,"flowVersion":"x","config":"c"})",
       false, true, false, true, true, ""},
      {"not JSON", "{\"remoteAccessOff\": tru", true, false, false, false, false, ""},
      {"empty file", "", true, false, false, false, false, ""},
      {"not an object", "[]", true, false, false, false, false, ""},
      {"a switch of the wrong type", R"({"designId":"d","remoteAccessOff":"yes"})", true, false,
       false, false, false, ""},
      {"a switch of the wrong type, though it says on", R"({"remoteShellOn":1})", true, false,
       false, false, false, ""},
      {"a switch of null", R"({"designId":"d","remoteAccessOff":null})", true, false, false, false,
       false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tarveloquin::testing::TempDir dir;
    if (c.file) {
      ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kInstalledNoteFile, *c.file));
    }
    InstalledNote note = ReadInstalledNote(dir.Path());
    EXPECT_EQ(!note.unreadable.empty(), c.unreadable) << note.unreadable;
    EXPECT_EQ(RemoteAllowed(note), c.remote);
    EXPECT_EQ(RemoteShellAllowed(note), c.shell);
    EXPECT_EQ(OtaAllowed(note), c.ota);
    EXPECT_EQ(AutoAcceptOn(note), c.autoAccept);
    EXPECT_EQ(note.designId, c.designId);
  }
}

TEST(InstalledNoteTest, InstalledDesignConfigNamesOnlyAFileThatExists) {
  tarveloquin::testing::TempDir dir;
  const fs::path project = dir.Path() / "designs/press/project.json";
  ASSERT_TRUE(base::MakeDirs(project.parent_path()));
  ASSERT_TRUE(base::WriteFileAtomic(project, "{}"));
  EXPECT_EQ(InstalledDesignConfig(dir.Path()), "");

  ASSERT_TRUE(WriteInstalledNote(dir.Path(), {.config = project.string()}));
  EXPECT_EQ(InstalledDesignConfig(dir.Path()), project.string());
  fs::remove(project);
  EXPECT_EQ(InstalledDesignConfig(dir.Path()), "");
  ASSERT_TRUE(WriteInstalledNote(dir.Path(), {.config = project.parent_path().string()}));
  EXPECT_EQ(InstalledDesignConfig(dir.Path()), "");  // a folder is no project file
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kInstalledNoteFile, "{\"config\":"));
  EXPECT_EQ(InstalledDesignConfig(dir.Path()), "");
}

TEST(InstalledNoteTest, NewerThanNote) {
  struct Case {
    std::string installedAt;
    base::Duration after;  // of the time tested, past installedAt's kNow
    bool want;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T10:00:00Z", std::chrono::seconds(1), true},
      {"2026-03-01T10:00:00Z", base::Duration::zero(), true},
      {"2026-03-01T10:00:00Z", -std::chrono::nanoseconds(1), false},
      {"2026-03-01T11:00:00+01:00", -std::chrono::seconds(1), false},
      {"", -std::chrono::hours(1), true},
      {"yesterday", -std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NewerThanNote(kNow.Add(c.after), c.installedAt), c.want)
        << c.installedAt << " " << c.after.count();
  }
}

// Installs record their design while other tasks switch remote access off: no write of the
// record undoes the switch.
TEST(InstalledRecordsTest, SwitchingOffSurvivesConcurrentInstalls) {
  tarveloquin::testing::TempDir dir;
  InstalledRecords records(dir.Path(), nullptr);
  constexpr int kInstallers = 4;
  constexpr int kInstalls = 40;
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstallers; ++i) {
    threads.emplace_back([&records, i] {
      for (int n = 1; n <= kInstalls; ++n) {
        ASSERT_TRUE(records.Update([&](InstalledNote& note) {
          note.designId = "design-" + std::to_string(i);
          note.flowVersion = n;
          return true;
        }));
      }
    });
  }
  threads.emplace_back([&records] {
    for (int n = 0; n < 10; ++n) {
      ASSERT_TRUE(records.Update([](InstalledNote& note) {
        note.remoteAccessOff = true;
        note.otaOff = true;
        return true;
      }));
    }
  });
  for (auto& t : threads) t.join();
  InstalledNote after = records.Read();
  EXPECT_TRUE(after.remoteAccessOff);
  EXPECT_TRUE(after.otaOff);
  EXPECT_EQ(after.flowVersion, kInstalls);  // the last install of some installer
}

// A record that cannot be read is logged once, and a writer that finds it writes its new record
// with every switch off.
TEST(InstalledRecordsTest, AnUnreadableRecordIsLoggedOnceAndRewrittenClosed) {
  tarveloquin::testing::TempDir dir;
  std::vector<std::string> logged;
  InstalledRecords records(dir.Path(), [&](std::string_view level, std::string_view msg) {
    logged.push_back(std::string(level) + ": " + std::string(msg));
  });
  ASSERT_TRUE(base::WriteFileAtomic(dir.Path() / kInstalledNoteFile, "not json"));
  EXPECT_FALSE(RemoteAllowed(records.Read()));
  EXPECT_FALSE(RemoteAllowed(records.Read()));
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_TRUE(logged[0].starts_with("error: the installed-design record " +
                                    (dir.Path() / kInstalledNoteFile).string() +
                                    " cannot be read (it is not a JSON object): remote access"))
      << logged[0];

  ASSERT_TRUE(records.Update([](InstalledNote& note) {
    note.designId = "d";
    return true;
  }));
  InstalledNote after = ReadInstalledNote(dir.Path());
  EXPECT_TRUE(after.unreadable.empty());
  EXPECT_EQ(after, (InstalledNote{.designId = "d",
                                  .autoAccept = false,
                                  .autoAcceptSet = true,
                                  .remoteAccessOff = true,
                                  .otaOff = true}));
  // Unchanged: nothing written.
  ASSERT_TRUE(records.Update([](InstalledNote& note) {
    note.designId = "other";
    return false;
  }));
  EXPECT_EQ(ReadInstalledNote(dir.Path()).designId, "d");
}

// ---- reconciliation ----

constexpr const char* kLinkForD =
    R"({"format":"tarveloquin-update","version":1,"server":"https://portal.example/dev/",
        "projectId":"D","token":"tok-D","checkEverySec":120})";
constexpr const char* kLinkForE =
    R"({"format":"tarveloquin-update","version":1,"server":"https://portal.example/dev",
        "projectId":"E","token":"tok-E","checkEverySec":120})";
constexpr const char* kMarkerD7 = R"({"designId":"D","flowVersion":7})";

struct ReconcileCase {
  std::string name;
  std::optional<std::string> record;  // the record before; "$CONFIG" is the project file
  std::string credential;             // the site link's token before
  std::optional<std::string> link;    // update.json beside the design
  std::optional<std::string> marker;  // installed.json beside the design
  int filesAge = 60;                  // seconds before now the files were written
  bool outsideDesigns = false;        // the design lies outside the designs folder
  bool storeFails = false;            // the credential store cannot write
  bool recordFails = false;           // the record cannot be written
  std::optional<std::string> want;    // the record after; absent: as it was
  std::string wantCredential;
  std::vector<std::string> wantLog;  // "level: message", each a prefix of the line
  bool filesStay = false;
};

std::string Expand(std::string text, const std::string& config) {
  for (std::size_t at; (at = text.find("$CONFIG")) != std::string::npos;) {
    text.replace(at, 7, config);
  }
  return text;
}

const std::vector<ReconcileCase>& ReconcileCases() {
  static const std::vector<ReconcileCase> kCases = {
      {.name = "the console installed the recorded design with its link",
       .record = R"({"config":"$CONFIG","installedAt":"2026-03-01T09:00:00Z","designId":"D",
         "flowVersion":6,"failedVersion":8,"failedError":"x","remoteAccessOff":true})",
       .link = kLinkForD,
       .marker = kMarkerD7,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "flowVersion":7,"updateServer":"https://portal.example/dev","projectId":"D",
         "checkEverySec":120,"remoteAccessOff":true})",
       .wantCredential = "tok-D",
       .wantLog = {"info: the design installed by the console was recorded (flow version 7); its "
                   "link to https://portal.example/dev stands"}},
      {.name = "a link for the design that runs, over a record of another linked design",
       .record = R"({"config":"/old/project.json","installedAt":"2026-03-01T09:00:00Z",
         "designId":"E","flowVersion":3,"updateServer":"https://old.example","projectId":"E",
         "checkEverySec":60,"otaOff":true})",
       .credential = "tok-E",
       .link = kLinkForD,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "updateServer":"https://portal.example/dev","projectId":"D","checkEverySec":120,
         "otaOff":true})",
       .wantCredential = "tok-D",
       .wantLog = {"info: this gateway now runs another design than its link to the site named; "
                   "it checks in at https://portal.example/dev as the design it runs"}},
      {.name = "a first start after the console installed a linked design",
       .link = kLinkForD,
       .marker = kMarkerD7,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "flowVersion":7,"updateServer":"https://portal.example/dev","projectId":"D",
         "checkEverySec":120})",
       .wantCredential = "tok-D",
       .wantLog = {"info: this gateway now runs another design than its link"}},
      {.name = "files older than the record are removed and the record stays",
       .record = R"({"config":"$CONFIG","installedAt":"2026-03-01T09:59:30Z","designId":"D",
         "flowVersion":6})",
       .credential = "tok-old",
       .link = kLinkForD,
       .marker = kMarkerD7,
       .filesAge = 600,
       .wantCredential = "tok-old"},
      {.name = "a link for another design ends the link of the record's design",
       .record = R"({"config":"/old/project.json","installedAt":"2026-03-01T09:00:00Z",
         "designId":"F","flowVersion":4,"updateServer":"https://old.example","projectId":"F",
         "checkEverySec":60})",
       .credential = "tok-F",
       .link = kLinkForE,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D"})",
       .wantLog = {"warning: this gateway's link to the site named another design than the one "
                   "it runs, and the installed bundle carried none: the link was ended. Download "
                   "Ostrovel for this device again and install it to link the gateway"}},
      {.name = "an installedAt that does not read lets older files count as newer",
       .record = R"({"config":"$CONFIG","installedAt":"yesterday","designId":"D",
         "projectId":"D","updateServer":"https://old.example"})",
       .credential = "tok-old",
       .link = kLinkForD,
       .filesAge = 86400,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "updateServer":"https://portal.example/dev","projectId":"D","checkEverySec":120})",
       .wantCredential = "tok-D",
       .wantLog = {"info: the design installed by the console was recorded (flow version 0)"}},
      {.name = "a credential store that cannot write keeps record and files",
       .record = R"({"config":"/old/project.json","installedAt":"2026-03-01T09:00:00Z",
         "designId":"E"})",
       .link = kLinkForD,
       .marker = kMarkerD7,
       .storeFails = true,
       .wantLog = {"error: cannot store this design's link to the site: "},
       .filesStay = true},
      {.name = "a credential store that cannot end a link keeps the record",
       .record = R"({"config":"/old/project.json","installedAt":"2026-03-01T09:00:00Z",
         "designId":"E","projectId":"E","updateServer":"https://old.example"})",
       .credential = "tok-E",
       .storeFails = true,
       .wantCredential = "tok-E",
       .wantLog = {"error: cannot end the link to another design: "}},
      {.name = "a record that cannot be written keeps the files for the next start",
       .link = kLinkForD,
       .recordFails = true,
       .wantCredential = "tok-D",
       .wantLog = {"error: cannot record the installed design: "},
       .filesStay = true},
      {.name = "link files beside a design outside the designs folder are not read",
       .link = kLinkForD,
       .marker = kMarkerD7,
       .outsideDesigns = true,
       .wantLog = {"warning: the link beside the design ("},
       .filesStay = true},
      {.name = "a link to a portal over plain http is not usable",
       .link = R"({"format":"tarveloquin-update","version":1,"server":"http://portal.example",
         "projectId":"D","token":"t"})",
       .marker = kMarkerD7,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "flowVersion":7})",
       .wantLog = {"warning: the link beside the design is not usable: update.json names a server "
                   "that is not encrypted"}},
      {.name = "nothing linked and nothing beside the design writes nothing"},
      {.name = "a record that could not be read is written again with every switch off",
       .record = "{\"config\": broken",
       .link = kLinkForD,
       .want = R"({"config":"$CONFIG","installedAt":"2026-03-01T10:00:00Z","designId":"D",
         "updateServer":"https://portal.example/dev","projectId":"D","checkEverySec":120,
         "autoAcceptSet":true,"remoteAccessOff":true,"otaOff":true})",
       .wantCredential = "tok-D",
       .wantLog = {"error: the installed-design record ",
                   "info: this gateway now runs another design than its link"}},
  };
  return kCases;
}

void SetAge(const fs::path& path, int seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = kNow.Unix() - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ReconcileTest, Cases) {
  for (const ReconcileCase& c : ReconcileCases()) {
    SCOPED_TRACE(c.name);
    tarveloquin::testing::TempDir dir;
    const fs::path data = dir.Path() / "data";
    const fs::path folder = c.outsideDesigns ? dir.Path() / "elsewhere" : data / "designs/D";
    const fs::path config = folder / "project.json";
    ASSERT_TRUE(base::MakeDirs(folder));
    ASSERT_TRUE(base::WriteFileAtomic(config, "{}"));
    auto store = secrets::Open(data, {.masterKeyText = crypto::Base64Encode(std::string(32, 'k')),
                                      .lockWait = std::chrono::milliseconds(50)});
    ASSERT_TRUE(store) << store.error().Message();
    if (!c.credential.empty()) {
      ASSERT_TRUE((*store)->Set(std::string(kSiteLinkCredential), c.credential));
    }
    if (c.record) {
      ASSERT_TRUE(base::WriteFileAtomic(data / kInstalledNoteFile, Expand(*c.record, config)));
    }
    if (c.link) {
      ASSERT_TRUE(base::WriteFileAtomic(folder / "update.json", *c.link));
      SetAge(folder / "update.json", c.filesAge);
    }
    if (c.marker) {
      ASSERT_TRUE(base::WriteFileAtomic(folder / "installed.json", *c.marker));
      SetAge(folder / "installed.json", c.filesAge);
    }
    std::optional<secrets::FileLock> held;
    if (c.storeFails) {
      auto lock = secrets::FileLock::Acquire(data / secrets::kLockFile, base::Context());
      ASSERT_TRUE(lock);
      held.emplace(std::move(*lock));
    }
    if (c.recordFails) {
      ASSERT_TRUE(base::MakeDirs(data / "current-design.json.new"));
    }

    std::vector<std::string> logged;
    InstalledRecords records(data, [&](std::string_view level, std::string_view msg) {
      logged.push_back(std::string(level) + ": " + std::string(msg));
    });
    base::FakeClock clock(kNow);
    ReconcileInstalledDesign(records, store->get(), config.string(), "D", clock);
    held.reset();
    if (c.storeFails) {
      // The change that could not be written is not written with the next one either.
      ASSERT_TRUE((*store)->Set("other/key", "x"));
      auto reopened =
          secrets::Open(data, {.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
      ASSERT_TRUE(reopened);
      EXPECT_EQ((*reopened)->Get(kSiteLinkCredential), c.wantCredential);
    }

    auto after = base::ReadFile(data / kInstalledNoteFile);
    if (c.want) {
      ASSERT_TRUE(after) << "no record";
      EXPECT_EQ(base::ParseJson(*after).value_or(nullptr),
                base::ParseJson(Expand(*c.want, config.string())).value());
    } else if (c.record) {
      EXPECT_EQ(after.value_or(""), Expand(*c.record, config.string()));
    } else {
      EXPECT_FALSE(after) << *after;
    }
    EXPECT_EQ((*store)->Get(kSiteLinkCredential), c.wantCredential);
    ASSERT_EQ(logged.size(), c.wantLog.size()) << ::testing::PrintToString(logged);
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_TRUE(logged[i].starts_with(c.wantLog[i])) << logged[i];
    }
    EXPECT_EQ(fs::exists(folder / "update.json"), c.link && c.filesStay);
    EXPECT_EQ(fs::exists(folder / "installed.json"), c.marker && c.filesStay);
  }
}

// A design path that leaves the designs folder through "..", a design folder that is a link to
// a folder elsewhere, or a link file that is a link to a file elsewhere: nothing is taken in.
TEST(ReconcileTest, LinkFilesThatLeaveTheDesignsFolderAreNotRead) {
  enum class Escape { kDotDot, kLinkedFolder, kLinkedFile };
  for (Escape how : {Escape::kDotDot, Escape::kLinkedFolder, Escape::kLinkedFile}) {
    SCOPED_TRACE(static_cast<int>(how));
    tarveloquin::testing::TempDir dir;
    const fs::path data = dir.Path() / "data";
    const fs::path elsewhere = dir.Path() / "elsewhere";
    ASSERT_TRUE(base::MakeDirs(elsewhere));
    ASSERT_TRUE(base::MakeDirs(data / "designs/D"));
    ASSERT_TRUE(base::WriteFileAtomic(elsewhere / "project.json", "{}"));
    ASSERT_TRUE(base::WriteFileAtomic(elsewhere / "update.json", kLinkForD));
    ASSERT_TRUE(base::WriteFileAtomic(elsewhere / "installed.json", kMarkerD7));
    fs::path config;
    switch (how) {
      case Escape::kDotDot:
        config = data / "designs/D/../../../elsewhere/project.json";
        break;
      case Escape::kLinkedFolder:
        fs::create_directory_symlink(elsewhere, data / "designs/E");
        config = data / "designs/E/project.json";
        break;
      case Escape::kLinkedFile:
        config = data / "designs/D/project.json";
        ASSERT_TRUE(base::WriteFileAtomic(config, "{}"));
        fs::create_symlink(elsewhere / "update.json", data / "designs/D/update.json");
        fs::create_symlink(elsewhere / "installed.json", data / "designs/D/installed.json");
        break;
    }
    auto store = secrets::Open(data, {.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
    ASSERT_TRUE(store);
    std::vector<std::string> logged;
    InstalledRecords records(data, [&](std::string_view level, std::string_view msg) {
      logged.push_back(std::string(level) + ": " + std::string(msg));
    });
    base::FakeClock clock(kNow);
    ReconcileInstalledDesign(records, store->get(), config.string(), "D", clock);

    EXPECT_FALSE(fs::exists(data / kInstalledNoteFile));
    EXPECT_EQ((*store)->Get(kSiteLinkCredential), "");
    ASSERT_EQ(logged.size(), 1U) << ::testing::PrintToString(logged);
    EXPECT_TRUE(logged[0].starts_with("warning: the link beside the design (")) << logged[0];
    EXPECT_TRUE(fs::exists(elsewhere / "update.json"));
    EXPECT_TRUE(fs::exists(elsewhere / "installed.json"));
  }
}

// Nothing happens without a design file, a design identifier or a credential store.
TEST(ReconcileTest, NothingWithoutItsInputs) {
  tarveloquin::testing::TempDir dir;
  const fs::path folder = dir.Path() / "designs/D";
  ASSERT_TRUE(base::MakeDirs(folder));
  ASSERT_TRUE(base::WriteFileAtomic(folder / "update.json", kLinkForD));
  auto store =
      secrets::Open(dir.Path(), {.masterKeyText = crypto::Base64Encode(std::string(32, 'k'))});
  ASSERT_TRUE(store);
  InstalledRecords records(dir.Path(), nullptr);
  base::FakeClock clock(kNow);
  const std::string config = (folder / "project.json").string();
  ReconcileInstalledDesign(records, store->get(), "", "D", clock);
  ReconcileInstalledDesign(records, store->get(), config, "", clock);
  ReconcileInstalledDesign(records, nullptr, config, "D", clock);
  EXPECT_FALSE(fs::exists(dir.Path() / kInstalledNoteFile));
  EXPECT_TRUE(fs::exists(folder / "update.json"));
}

}  // namespace
}  // namespace tarveloquin::api
