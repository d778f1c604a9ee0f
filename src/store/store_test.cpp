#include "store/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "project/template_check.hpp"
#include "sqlite/sqlite.hpp"
#include "support/testsupport.hpp"

namespace tarveloquin::store {
namespace {

using namespace std::chrono_literals;

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::Open(dir_.Path(), clock_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  project::Project MakeProject(const std::string& name) {
    project::Project p = project::New(name, clock_.Now().Utc());
    return p;
  }

  std::string StatusOf(std::int64_t version) {
    auto d = store_->Deployment(version);
    EXPECT_TRUE(d) << version;
    return d ? d->status + (d->knownGood ? "+good" : "") : "?";
  }

  testing::TempDir dir_;
  base::FakeClock clock_;
  std::unique_ptr<Store> store_;
};

// The deployment states, driven step by step: each step names an event and the state of every
// version afterwards.
TEST_F(ConfigStore, DeploymentStates) {
  project::Project a = MakeProject("Line A");
  project::Project b = MakeProject("Line B");
  struct Step {
    const char* event;
    std::int64_t version;  // for activate / known-good
    std::vector<const char*> want;
  };
  const Step steps[] = {
      {"deploy a", 0, {"active"}},
      {"deploy b", 0, {"superseded", "active"}},
      {"good", 2, {"superseded", "active+good"}},
      {"deploy a", 0, {"superseded", "superseded+good", "active"}},
      {"activate", 2, {"superseded", "active+good", "rolled-back"}},
      {"activate", 2, {"superseded", "active+good", "rolled-back"}},  // same version again
      {"activate", 1, {"active", "rolled-back+good", "rolled-back"}},
      {"activate", 9, {"active", "rolled-back+good", "rolled-back"}},  // unknown: nothing changes
  };
  for (const Step& s : steps) {
    std::string event = s.event;
    if (event == "deploy a" || event == "deploy b") {
      auto d = store_->Deploy(event == "deploy a" ? a : b, "admin", "note");
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(d->status, "active");
      EXPECT_FALSE(d->knownGood);
    } else if (event == "good") {
      ASSERT_TRUE(store_->MarkKnownGood(s.version));
    } else {
      auto st = store_->Activate(s.version);
      if (s.version == 9) {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().Message(), "deployment version 9 not found");
      } else {
        ASSERT_TRUE(st) << st.error().Message();
      }
    }
    for (std::size_t v = 0; v < s.want.size(); v++) {
      EXPECT_EQ(StatusOf(static_cast<std::int64_t>(v + 1)), s.want[v])
          << "after " << event << " " << s.version << ", version " << v + 1;
    }
  }
  auto list = store_->Deployments(100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].version, 3);
  EXPECT_EQ((*list)[0].projectName, "Line A");
  auto active = store_->ActiveDeployment();
  ASSERT_TRUE(active && *active);
  EXPECT_EQ((*active)->version, 1);
}

TEST_F(ConfigStore, RollbackTarget) {
  project::Project p = MakeProject("Press");
  auto empty = store_->Deployments(100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = store_->ActiveDeployment();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  for (int i = 0; i < 3; i++) ASSERT_TRUE(store_->Deploy(p, "admin", ""));
  ASSERT_TRUE(store_->MarkKnownGood(3));
  // Only the active version is known-good: nothing earlier to go back to.
  auto target = store_->RollbackTarget();
  ASSERT_FALSE(target);
  EXPECT_EQ(target.error().Message(),
            "there is no earlier known-good configuration to roll back to");

  ASSERT_TRUE(store_->MarkKnownGood(2));
  target = store_->RollbackTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->version, 2);
  ASSERT_TRUE(store_->Activate(2));
  // Version 3 is now rolled back but still known-good, so it is the next target.
  target = store_->RollbackTarget();
  ASSERT_TRUE(target);
  EXPECT_EQ(target->version, 3);
  EXPECT_EQ(target->status, "rolled-back");

  auto project = store_->DeploymentProject(2);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "Press");
  EXPECT_EQ(store_->DeploymentProject(42).error().Message(), "deployment version 42 not found");
  EXPECT_EQ(store_->Deployment(42).error().Message(), "deployment version 42 not found");
}

TEST_F(ConfigStore, ProjectsListingAndDraftRule) {
  project::Project p = MakeProject("Mixer");
  project::Project other = MakeProject("Other");
  ASSERT_TRUE(store_->SaveProject(other));
  ASSERT_TRUE(store_->SaveProject(p));
  ASSERT_TRUE(store_->Deploy(p, "admin", "first"));

  auto summaryOf = [&](const std::string& id) {
    auto list = store_->Projects();
    EXPECT_TRUE(list);
    for (const auto& s : *list) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no summary for " << id;
    return ProjectSummary{};
  };
  clock_.Advance(500ms);
  ASSERT_TRUE(store_->SaveProject(p));
  EXPECT_EQ(summaryOf(p.id).activeVersion, 1);
  EXPECT_FALSE(summaryOf(p.id).draft);  // saved 0.5 s after the deployment
  EXPECT_EQ(summaryOf(other.id).activeVersion, 0);

  clock_.Advance(1500ms);
  ASSERT_TRUE(store_->SaveProject(p));
  EXPECT_TRUE(summaryOf(p.id).draft);  // 2 s after
  EXPECT_FALSE(summaryOf(other.id).draft);

  // The newest save comes first.
  auto list = store_->Projects();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, p.id);

  auto loaded = store_->Project(p.id);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->name, "Mixer");
  EXPECT_EQ(store_->Project("nope").error().Message(), "project not found");

  // A row that does not decode is left out of the listing but fails on its own.
  {
    auto db = sqlite::Database::Open(dir_ / "gateway.db");
    ASSERT_TRUE(db);
    auto st = (*db)->Prepare(
        "INSERT INTO projects (id, name, updated_at, data) VALUES ('bad', 'x', 1, '{not json')");
    ASSERT_TRUE(st && st->Run());
  }
  EXPECT_EQ(store_->Projects()->size(), 2u);
  EXPECT_FALSE(store_->Project("bad"));

  ASSERT_TRUE(store_->DeleteProject(p.id));
  ASSERT_TRUE(store_->DeleteProject(p.id));
  EXPECT_EQ(store_->Projects()->size(), 1u);
  EXPECT_EQ(store_->Deployments(10)->size(), 1u);  // deployments stay
}

// The trail keeps the newest `auditKeep` rows (5000 in the program), not one more.
TEST_F(ConfigStore, AuditKeepsTheNewestRows) {
  EXPECT_EQ(StoreOptions{}.auditKeep, 5000);
  testing::TempDir dir;
  auto s = Store::Open(dir.Path(), clock_, {.auditKeep = 5});
  ASSERT_TRUE(s) << s.error().Message();
  Store& store = **s;
  for (int i = 1; i <= 6; i++)
    ASSERT_TRUE(store.Audit("admin", "save", "row " + std::to_string(i)));
  auto log = store.AuditLog(100);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 5u);
  EXPECT_EQ(log->front().detail, "row 6");
  EXPECT_EQ(log->back().detail, "row 2");
  EXPECT_EQ(store.AuditLog(3)->size(), 3u);
  // Free text goes in as data, never as SQL.
  ASSERT_TRUE(store.Audit("x'); DROP TABLE audit; --", "login", "it's \"quoted\""));
  EXPECT_EQ(store.AuditLog(1)->front().user, "x'); DROP TABLE audit; --");
}

// A row is one visible line whatever its texts hold: a name, action or detail from a caller
// cannot forge a row or drive the terminal that shows the trail.
TEST_F(ConfigStore, AuditEscapesControlCharacters) {
  ASSERT_TRUE(store_->Audit("Ann\n2025 admin:login:\x1b[2J", "save\r", "Jürgen\tq\xc2\x9b"));
  auto log = store_->AuditLog(1);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().user, "Ann\\n2025 admin:login:\\x1b[2J");
  EXPECT_EQ(log->front().action, "save\\r");
  EXPECT_EQ(log->front().detail, "Jürgen\\tq\\u009b");
}

// Every missing row has the one kind base::kNotFound, with the store's own sentences; a closed
// store keeps the sentence but is not a missing row. Audit and MarkKnownGood report failures.
TEST_F(ConfigStore, NotFoundIsOneKind) {
  ASSERT_TRUE(store_->Deploy(MakeProject("Only"), "admin", ""));
  struct Case {
    const char* what;
    base::Status st;
    std::string message;
  };
  auto status = [](const auto& r) { return r ? base::Status() : base::Fail(r.error()); };
  const Case missing[] = {
      {"project", status(store_->Project("nope")), "project not found"},
      {"deployment", status(store_->Deployment(42)), "deployment version 42 not found"},
      {"deployment project", status(store_->DeploymentProject(42)),
       "deployment version 42 not found"},
      {"activate", store_->Activate(42), "deployment version 42 not found"},
      {"rollback", status(store_->RollbackTarget()),
       "there is no earlier known-good configuration to roll back to"},
      {"template", status(store_->Template("none")), "template not found"},
      {"user", status(store_->User("nobody")), "sql: no rows in result set"},
  };
  for (const auto& c : missing) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Message(), c.message);
    EXPECT_TRUE(base::Is(c.st.error(), base::kNotFound));
  }

  store_->Close();
  const Case closed[] = {
      {"deployment", status(store_->Deployment(1)), "deployment version 1 not found"},
      {"template", status(store_->Template("t")), "template not found"},
      {"project", status(store_->Project("p")), "sql: database is closed"},
      {"audit", store_->Audit("admin", "login", ""), "sql: database is closed"},
      {"known-good", store_->MarkKnownGood(1), "sql: database is closed"},
  };
  for (const auto& c : closed) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.st);
    EXPECT_EQ(c.st.error().Message(), c.message);
    EXPECT_FALSE(base::Is(c.st.error(), base::kNotFound));
  }
}

// gateway.db and its write-ahead journal files are 0640 whatever the umask, also when the file
// was made earlier with a wider mode.
TEST(ConfigStoreFiles, DatabaseFilesAre0640) {
  testing::TempDir dir;
  const auto db = dir / "gateway.db";
  ASSERT_TRUE(base::WriteFileAtomic(db, "", 0644));
  mode_t old = ::umask(0);
  auto s = Store::Open(dir.Path());
  ::umask(old);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE((*s)->SaveUser({"u", "admin", "h", {}}));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    auto path = db.string() + suffix;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0640u) << path;
  }
}

// A database file that cannot be made fails the open with the database's own error.
TEST(ConfigStoreFiles, OpenFailsWithTheDatabaseError) {
  testing::TempDir dir;
  const auto missing = dir / "missing";
  auto s = Store::Open(missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "open " + (missing / "gateway.db").string() + ": unable to open database file");
}

// Texts a caller leaves empty (a default string_view has no data at all) are stored as empty
// texts, not as SQL NULL, which the NOT NULL columns would refuse.
TEST_F(ConfigStore, EmptyTextsAreStoredAsEmpty) {
  auto d = store_->Deploy(MakeProject("Quiet"), std::string_view(), std::string_view());
  ASSERT_TRUE(d) << d.error().Message();
  auto read = store_->Deployment(d->version);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->createdBy, "");
  EXPECT_EQ(read->note, "");
  ASSERT_TRUE(store_->Audit(std::string_view(), "login", std::string_view()));
  auto log = store_->AuditLog(10);
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().action, "login");
  EXPECT_EQ(log->front().detail, "");
}

TEST_F(ConfigStore, UsersKeepTheirCreationTime) {
  ASSERT_TRUE(store_->SaveUser({"zoe", "viewer", "hash1", {}}));
  base::Time first = store_->User("zoe")->createdAt;
  clock_.Advance(1h);
  ASSERT_TRUE(store_->SaveUser({"zoe", "admin", "hash2", {}}));
  ASSERT_TRUE(store_->SaveUser({"adam", "operator", "hash3", {}}));
  auto zoe = store_->User("zoe");
  ASSERT_TRUE(zoe);
  EXPECT_EQ(zoe->role, "admin");
  EXPECT_EQ(zoe->passwordHash, "hash2");
  EXPECT_EQ(zoe->createdAt, first);
  auto users = store_->Users();
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].name, "adam");
  EXPECT_EQ((*users)[0].passwordHash, "");
  EXPECT_EQ(base::WriteJson(ToJson((*users)[1])).find("hash"), std::string::npos);
  EXPECT_FALSE(store_->User("nobody"));
  ASSERT_TRUE(store_->DeleteUser("zoe"));
  EXPECT_FALSE(store_->User("zoe"));
}

TEST_F(ConfigStore, TemplatesAreCheckedAsTheyAreRead) {
  project::Project p = MakeProject("{{line}} press");
  project::Device d;
  d.name = "plc";
  d.protocol = "modbus-tcp";
  d.host = "{{ip}}";
  p.devices.push_back(d);
  project::Template t = project::NewTemplate(p, "Press", "a press", clock_.Now());
  ASSERT_TRUE(store_->SaveTemplate(t));
  clock_.Advance(1s);
  project::Template broken = project::NewTemplate(p, "Broken", "", clock_.Now());
  broken.format = "something-else";
  ASSERT_TRUE(store_->SaveTemplate(broken));

  auto list = store_->Templates();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);  // the broken one is left out
  EXPECT_EQ((*list)[0].name, "Press");
  EXPECT_EQ((*list)[0].devices, std::vector<std::string>{"plc"});
  ASSERT_EQ((*list)[0].parameters.size(), 2u);
  EXPECT_EQ(base::WriteJson(ToJson((*list)[0])).find("\"destinations\":[]") != std::string::npos,
            true);

  auto read = store_->Template(broken.id);
  ASSERT_TRUE(read);
  ASSERT_FALSE(read->check);
  EXPECT_EQ(read->check.error().Message(),
            "this is not an Veltrane template (format \"something-else\")");
  EXPECT_EQ(store_->Template("none").error().Message(), "template not found");

  // Saving again keeps the first creation time.
  t.name = "Press 2";
  t.createdAt = clock_.Now().Add(1h);
  ASSERT_TRUE(store_->SaveTemplate(t));
  auto db = sqlite::Database::Open(dir_ / "gateway.db");
  auto st = (*db)->Prepare("SELECT name, created_at FROM templates WHERE id = ?");
  st->Bind(1, t.id);
  ASSERT_TRUE(*st->Step());
  EXPECT_EQ(st->Text(0), "Press 2");
  EXPECT_EQ(st->Int64(1), clock_.Now().Add(-1s).UnixMilli());
}

// Request tasks call the store at the same time: every deployment gets its own version and at
// most one stays active.
TEST_F(ConfigStore, ConcurrentCallers) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      project::Project p = MakeProject("Line " + std::to_string(i));
      for (int n = 0; n < kEach; n++) {
        EXPECT_TRUE(store_->Deploy(p, "admin", ""));
        EXPECT_TRUE(store_->Audit("admin", "deploy", p.name));
        EXPECT_TRUE(store_->ActiveDeployment());
        EXPECT_TRUE(store_->Projects());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto list = store_->Deployments(100);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), static_cast<std::size_t>(kThreads * kEach));
  int active = 0;
  for (std::size_t i = 0; i < list->size(); i++) {
    EXPECT_EQ((*list)[i].version, static_cast<std::int64_t>(list->size() - i));
    if ((*list)[i].status == "active") active++;
  }
  EXPECT_EQ(active, 1);
  EXPECT_EQ(store_->AuditLog(100)->size(), static_cast<std::size_t>(kThreads * kEach));
}

// The sqlite3 shell reads what we wrote: the tables in order and the write-ahead journal.
TEST_F(ConfigStore, ReadableBySqliteShell) {
  ASSERT_TRUE(store_->Deploy(MakeProject("Shell"), "admin", "n"));
  store_->Close();
  store_->Close();
  auto db = (dir_ / "gateway.db").string();
  auto tables = testing::RunProcess({"sqlite3", db,
                                     "SELECT name FROM sqlite_master WHERE type='table' AND name "
                                     "<> 'sqlite_sequence' ORDER BY rowid;"});
  ASSERT_EQ(tables.status, 0) << tables.err;
  EXPECT_EQ(tables.out, "projects\ndeployments\naudit\nusers\nkv\ntemplates\n");
  auto mode = testing::RunProcess({"sqlite3", db, "PRAGMA journal_mode;"});
  EXPECT_EQ(mode.out, "wal\n");
  auto row = testing::RunProcess(
      {"sqlite3", db, "SELECT version, project_name, status, known_good FROM deployments;"});
  EXPECT_EQ(row.out, "1|Shell|active|0\n");
}

// A second connection holding the write lock makes a write wait (up to the busy time-out)
// instead of failing at once.
TEST_F(ConfigStore, WaitsForAnotherWriter) {
  auto other = sqlite::Database::Open(dir_ / "gateway.db");
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);  // the other process's work while holding the lock
    ASSERT_TRUE((*other)->Exec("COMMIT"));
  });
  auto start = std::chrono::steady_clock::now();
  auto st = store_->SaveUser({"waiter", "viewer", "h", {}});
  auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_GE(waited, 150ms);
  EXPECT_TRUE(store_->User("waiter"));
}

TEST_F(ConfigStore, BusyBeyondTheTimeoutFails) {
  EXPECT_EQ(StoreOptions{}.busyTimeout, 5000ms);
  store_->Close();
  auto s = Store::Open(dir_.Path(), clock_, {.busyTimeout = 100ms});
  ASSERT_TRUE(s);
  auto other = sqlite::Database::Open(dir_ / "gateway.db");
  ASSERT_TRUE((*other)->Exec("BEGIN IMMEDIATE"));
  auto start = std::chrono::steady_clock::now();
  auto st = (*s)->SaveUser({"late", "viewer", "h", {}});
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), sqlite::kBusy)) << st.error().Message();
  EXPECT_GE(waited, 90ms);
  ASSERT_TRUE((*other)->Exec("ROLLBACK"));
}

// Opening the store again in a process that already has gateway.db open must keep that
// connection's file locks: another process that found the file unlocked could leave write-ahead
// journal mode and delete the journal under it.
TEST_F(ConfigStore, OpeningAgainKeepsTheLocksOfOpenConnections) {
  ASSERT_TRUE(store_->SaveUser({"u", "admin", "h", {}}));
  auto again = Store::Open(dir_.Path(), clock_);
  ASSERT_TRUE(again) << again.error().Message();
  auto db = (dir_ / "gateway.db").string();
  auto mode = testing::RunProcess({"sqlite3", db, "PRAGMA journal_mode=DELETE;"});
  EXPECT_NE(mode.out, "delete\n") << mode.err;
  EXPECT_TRUE(store_->User("u"));
}

}  // namespace
}  // namespace tarveloquin::store
