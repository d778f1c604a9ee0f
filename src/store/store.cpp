#include "store/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/files.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "project/normalize.hpp"
#include "project/template_check.hpp"
#include "sqlite/sqlite.hpp"

namespace tarveloquin::store {

using base::Fail;
using base::Failf;
using base::Result;
using base::Status;

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS deployments (
  version INTEGER PRIMARY KEY AUTOINCREMENT,
  project_id TEXT NOT NULL,
  project_name TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  note TEXT NOT NULL,
  status TEXT NOT NULL,
  known_good INTEGER NOT NULL DEFAULT 0,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts INTEGER NOT NULL,
  user TEXT NOT NULL,
  action TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  name TEXT PRIMARY KEY,
  role TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS templates (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  data TEXT NOT NULL
);
)sql";

constexpr const char* kDeploymentColumns =
    "version, project_id, project_name, created_at, created_by, note, status, known_good";

base::Error Closed() { return base::Error("sql: database is closed"); }
base::Error NoRows() { return base::Error("sql: no rows in result set", &base::kNotFound); }

// A row the caller asked for is missing: `message` of kind base::kNotFound. Where reading the row
// failed for another reason, the sentence stays the same and the failure is kept as its cause.
template <typename T, typename Row>
Result<T> NotFound(std::string message, const Result<std::optional<Row>>& read) {
  if (read) return Fail(base::Error(std::move(message), &base::kNotFound));
  return Fail(base::Error::Wrap(std::move(message), read.error()));
}

// Creates the database file with mode 0640 before SQLite opens it (SQLite would create it 0644
// less the umask) and sets the mode of an existing one. SQLite gives its write-ahead journal
// files the mode of the database file. An existing file is never opened here: closing a
// descriptor of a file drops every lock this process holds on it, also those of SQLite
// connections that have it open.
Status PrepareFile(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if ((st.st_mode & 07777) == base::kModeFile) return {};
    if (::chmod(path.c_str(), base::kModeFile) != 0) {
      return Fail(base::ErrnoError("chmod " + path.string(), errno));
    }
    return {};
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, base::kModeFile);
  if (fd < 0 && errno == EEXIST) return PrepareFile(path);  // made by another opener meanwhile
  // A file that cannot be made here cannot be made by SQLite either: its open reports the failure
  // in the database's own words.
  if (fd < 0) return {};
  int rc = ::fchmod(fd, base::kModeFile);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(base::ErrnoError("chmod " + path.string(), err));
  return {};
}

void BindOne(sqlite::Statement& st, int index, std::string_view text) { st.Bind(index, text); }
void BindOne(sqlite::Statement& st, int index, std::int64_t value) { st.Bind(index, value); }

// A statement with its parameters bound in order.
template <typename... Args>
Result<sqlite::Statement> Prepare(sqlite::Database& db, std::string_view sql, const Args&... args) {
  auto st = db.Prepare(sql);
  if (!st) return Fail(st.error());
  int index = 0;
  (BindOne(*st, ++index, args), ...);
  return st;
}

// Runs a statement that returns no rows.
template <typename... Args>
Status Exec(sqlite::Database& db, std::string_view sql, const Args&... args) {
  auto st = Prepare(db, sql, args...);
  if (!st) return Fail(st.error());
  return st->Run();
}

// The first row of a query made into a record by `read`, or none.
template <typename T, typename Read, typename... Args>
Result<std::optional<T>> QueryOne(sqlite::Database& db, std::string_view sql, Read read,
                                  const Args&... args) {
  auto st = Prepare(db, sql, args...);
  if (!st) return Fail(st.error());
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<T>();
  return std::optional<T>(read(*st));
}

// Every row of a query made into a record by `read`.
template <typename T, typename Read, typename... Args>
Result<std::vector<T>> QueryAll(sqlite::Database& db, std::string_view sql, Read read,
                                const Args&... args) {
  auto st = Prepare(db, sql, args...);
  if (!st) return Fail(st.error());
  std::vector<T> out;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(read(*st));
  }
}

std::string ReadText(const sqlite::Statement& st) { return st.Text(0); }

store::Deployment ReadDeployment(const sqlite::Statement& st) {
  store::Deployment d;
  d.version = st.Int64(0);
  d.projectId = st.Text(1);
  d.projectName = st.Text(2);
  d.createdAt = base::Time::FromUnixMilli(st.Int64(3), base::Time::Zone::kUtc);
  d.createdBy = st.Text(4);
  d.note = st.Text(5);
  d.status = st.Text(6);
  d.knownGood = st.Int64(7) == 1;
  return d;
}

std::string DeploymentQuery(std::string_view rest) {
  return std::string("SELECT ") + kDeploymentColumns + " FROM deployments " + std::string(rest);
}

Result<std::optional<store::Deployment>> ReadActive(sqlite::Database& db) {
  return QueryOne<store::Deployment>(
      db, DeploymentQuery("WHERE status = ? ORDER BY version DESC LIMIT 1"), ReadDeployment,
      kStatusActive);
}

Result<project::Project> DecodeProject(const std::string& data) {
  auto p = project::Parse(data);
  if (!p) return Fail(p.error());
  project::Normalize(*p);
  return p;
}

namespace record = base::record;

constexpr auto kDeploymentFields = std::tuple{
    record::Always("version", &Deployment::version),
    record::Always("projectId", &Deployment::projectId),
    record::Always("projectName", &Deployment::projectName),
    record::Always("createdAt", &Deployment::createdAt),
    record::Always("createdBy", &Deployment::createdBy),
    record::Always("note", &Deployment::note),
    record::Always("status", &Deployment::status),
    record::Always("knownGood", &Deployment::knownGood),
};

constexpr auto kProjectSummaryFields = std::tuple{
    record::Always("id", &ProjectSummary::id),
    record::Always("name", &ProjectSummary::name),
    record::Always("updatedAt", &ProjectSummary::updatedAt),
    record::Always("devices", &ProjectSummary::devices),
    record::Always("tags", &ProjectSummary::tags),
    record::Always("destinations", &ProjectSummary::destinations),
    record::Always("routes", &ProjectSummary::routes),
    record::Always("activeVersion", &ProjectSummary::activeVersion),
    record::Always("draft", &ProjectSummary::draft),
};

constexpr auto kTemplateSummaryFields = std::tuple{
    record::Always("id", &TemplateSummary::id),
    record::Always("name", &TemplateSummary::name),
    record::Always("description", &TemplateSummary::description),
    record::Always("createdAt", &TemplateSummary::createdAt),
    record::Always("devices", &TemplateSummary::devices),
    record::Always("destinations", &TemplateSummary::destinations),
    record::Always("tags", &TemplateSummary::tags),
    record::Always("parameters", &TemplateSummary::parameters),
};

// The password hash is never written.
constexpr auto kUserFields = std::tuple{
    record::Always("name", &User::name),
    record::Always("role", &User::role),
    record::Always("createdAt", &User::createdAt),
};

constexpr auto kAuditEntryFields = std::tuple{
    record::Always("id", &AuditEntry::id),         record::Always("time", &AuditEntry::time),
    record::Always("user", &AuditEntry::user),     record::Always("action", &AuditEntry::action),
    record::Always("detail", &AuditEntry::detail),
};

}  // namespace

base::Json ToJson(const Deployment& v) { return record::Write(v, kDeploymentFields); }
base::Json ToJson(const ProjectSummary& v) { return record::Write(v, kProjectSummaryFields); }
base::Json ToJson(const TemplateSummary& v) { return record::Write(v, kTemplateSummaryFields); }
base::Json ToJson(const User& v) { return record::Write(v, kUserFields); }
base::Json ToJson(const AuditEntry& v) { return record::Write(v, kAuditEntryFields); }

Store::Store(std::unique_ptr<sqlite::Database> db, base::Clock& clock, StoreOptions options)
    : clock_(clock), options_(options), db_(std::move(db)) {}

Store::~Store() = default;

template <typename Body>
auto Store::WithDb(Body&& body) {
  using Out = decltype(body(*db_));
  std::lock_guard lock(mu_);
  if (!db_) return Out(Fail(Closed()));
  return body(*db_);
}

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& dataDir, base::Clock& clock,
                                           StoreOptions options) {
  const std::filesystem::path path = dataDir / kFileName;
  if (auto st = PrepareFile(path); !st) return Fail(st.error());
  sqlite::Database::Options dbOptions;
  dbOptions.busyTimeout = options.busyTimeout;
  auto db = sqlite::Database::Open(path, dbOptions);
  if (!db) return Fail(db.error());
  if (auto st = (*db)->Exec(kSchema); !st) return Fail(st.error());
  return std::unique_ptr<Store>(new Store(std::move(*db), clock, options));
}

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
}

// ---- projects ----

Status RefuseNewClashes(const project::Project& p, const project::Project* before) {
  std::vector<project::IdClash> clashes = project::IdClashes(p);
  if (clashes.empty()) return {};
  // A clash is the record that clashes (its kind and name) and the identifier it shares: mending
  // one clash and making another elsewhere is a new clash, however many there are.
  using Clash = std::tuple<std::string, std::string, std::string>;
  std::map<Clash, int> had;
  if (before != nullptr) {
    for (const project::IdClash& c : project::IdClashes(*before)) ++had[{c.scope, c.name, c.id}];
  }
  // The clashes the earlier version had are passed over, each once; the first further one refuses.
  for (const project::IdClash& c : clashes) {
    if (int& left = had[{c.scope, c.name, c.id}]; left > 0) {
      --left;
      continue;
    }
    return Fail(base::Error(project::ClashSentence(c), &project::kDuplicateId));
  }
  return {};
}

Status Store::AdmitProject(const project::Project& p) {
  auto stored = Project(p.id);
  return RefuseNewClashes(p, stored ? &*stored : nullptr);
}

Status Store::SaveProject(project::Project& p) {
  project::Normalize(p);
  if (auto st = AdmitProject(p); !st) return st;
  p.updatedAt = clock_.Now().Utc();
  std::string data = project::Marshal(p);
  return WithDb([&](sqlite::Database& db) {
    return Exec(db,
                "INSERT INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                "updated_at = excluded.updated_at, data = excluded.data",
                p.id, p.name, p.updatedAt.UnixMilli(), data);
  });
}

Result<project::Project> Store::Project(std::string_view id) {
  auto data = WithDb([&](sqlite::Database& db) {
    return QueryOne<std::string>(db, "SELECT data FROM projects WHERE id = ?", ReadText, id);
  });
  if (!data) return Fail(data.error());
  if (!*data) return Fail(base::Error("project not found", &base::kNotFound));
  return DecodeProject(**data);
}

Status Store::DeleteProject(std::string_view id) {
  return WithDb(
      [&](sqlite::Database& db) { return Exec(db, "DELETE FROM projects WHERE id = ?", id); });
}

Result<std::vector<ProjectSummary>> Store::Projects() {
  std::optional<store::Deployment> active;
  auto rows = WithDb([&](sqlite::Database& db) {
    if (auto a = ReadActive(db); a) active = *a;  // an error counts as no active deployment
    return QueryAll<std::string>(db, "SELECT data FROM projects ORDER BY updated_at DESC",
                                 ReadText);
  });
  if (!rows) return Fail(rows.error());
  std::vector<ProjectSummary> out;
  for (const std::string& data : *rows) {
    auto p = project::Parse(data);
    if (!p) continue;  // a row that does not decode is left out of the listing
    ProjectSummary s;
    s.id = p->id;
    s.name = p->name;
    s.updatedAt = p->updatedAt;
    s.devices = static_cast<std::int64_t>(p->devices.size());
    s.tags = static_cast<std::int64_t>(p->tags.size());
    s.destinations = static_cast<std::int64_t>(p->destinations.size());
    s.routes = static_cast<std::int64_t>(p->routes.size());
    if (active && active->projectId == p->id) {
      s.activeVersion = active->version;
      s.draft = p->updatedAt.After(active->createdAt.Add(std::chrono::seconds(1)));
    }
    out.push_back(std::move(s));
  }
  return out;
}

// ---- deployments ----

Result<store::Deployment> Store::Deploy(const project::Project& p, std::string_view user,
                                        std::string_view note) {
  std::string data = project::Marshal(p);
  base::Time now = clock_.Now().Utc();
  return WithDb([&](sqlite::Database& db) -> Result<store::Deployment> {
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    if (auto st = Exec(db, "UPDATE deployments SET status = ? WHERE status = ?", kStatusSuperseded,
                       kStatusActive);
        !st) {
      return Fail(st.error());
    }
    if (auto st = Exec(db,
                       "INSERT INTO deployments (project_id, project_name, created_at, "
                       "created_by, note, status, data) VALUES (?, ?, ?, ?, ?, ?, ?)",
                       p.id, p.name, now.UnixMilli(), user, note, kStatusActive, data);
        !st) {
      return Fail(st.error());
    }
    store::Deployment d;
    d.version = db.LastInsertRowId();
    d.projectId = p.id;
    d.projectName = p.name;
    d.createdAt = base::Time::FromUnixMilli(now.UnixMilli(), base::Time::Zone::kUtc);
    d.createdBy = std::string(user);
    d.note = std::string(note);
    d.status = std::string(kStatusActive);
    if (auto st = tx->Commit(); !st) return Fail(st.error());
    return d;
  });
}

Result<std::vector<store::Deployment>> Store::Deployments(int limit) {
  return WithDb([&](sqlite::Database& db) {
    return QueryAll<store::Deployment>(db, DeploymentQuery("ORDER BY version DESC LIMIT ?"),
                                       ReadDeployment, std::int64_t{limit});
  });
}

Result<std::optional<store::Deployment>> Store::ActiveDeployment() {
  return WithDb([&](sqlite::Database& db) { return ReadActive(db); });
}

Result<store::Deployment> Store::Deployment(std::int64_t version) {
  auto d = WithDb([&](sqlite::Database& db) {
    return QueryOne<store::Deployment>(db, DeploymentQuery("WHERE version = ?"), ReadDeployment,
                                       version);
  });
  if (d && *d) return **d;
  return NotFound<store::Deployment>(fmt::format("deployment version {} not found", version), d);
}

Result<project::Project> Store::DeploymentProject(std::int64_t version) {
  auto data = WithDb([&](sqlite::Database& db) {
    return QueryOne<std::string>(db, "SELECT data FROM deployments WHERE version = ?", ReadText,
                                 version);
  });
  if (!data || !*data) {
    return NotFound<project::Project>(fmt::format("deployment version {} not found", version),
                                      data);
  }
  return DecodeProject(**data);
}

Status Store::MarkKnownGood(std::int64_t version) {
  return WithDb([&](sqlite::Database& db) {
    return Exec(db, "UPDATE deployments SET known_good = 1 WHERE version = ?", version);
  });
}

Result<store::Deployment> Store::RollbackTarget() {
  auto d = WithDb([&](sqlite::Database& db) {
    return QueryOne<store::Deployment>(
        db, DeploymentQuery("WHERE known_good = 1 AND status <> ? ORDER BY version DESC LIMIT 1"),
        ReadDeployment, kStatusActive);
  });
  if (!d) return Fail(d.error());
  if (!*d) {
    return Fail(base::Error("there is no earlier known-good configuration to roll back to",
                            &base::kNotFound));
  }
  return **d;
}

Status Store::Activate(std::int64_t version) {
  return WithDb([&](sqlite::Database& db) -> Status {
    auto tx = sqlite::Transaction::Begin(db);
    if (!tx) return Fail(tx.error());
    if (auto st = Exec(db, "UPDATE deployments SET status = ? WHERE status = ?", kStatusRolledBack,
                       kStatusActive);
        !st) {
      return st;
    }
    if (auto st =
            Exec(db, "UPDATE deployments SET status = ? WHERE version = ?", kStatusActive, version);
        !st) {
      return st;
    }
    if (db.Changes() == 0) {
      // The transaction rolls back: the active version stays active.
      return Fail(
          base::Error(fmt::format("deployment version {} not found", version), &base::kNotFound));
    }
    return tx->Commit();
  });
}

// ---- audit ----

Status Store::Audit(std::string_view user, std::string_view action, std::string_view detail) {
  std::int64_t now = clock_.Now().UnixMilli();
  return WithDb([&](sqlite::Database& db) -> Status {
    // Names and details come from callers and peers: kept to one visible line each.
    if (auto st = Exec(db, "INSERT INTO audit (ts, user, action, detail) VALUES (?, ?, ?, ?)", now,
                       base::EscapeControls(user), base::EscapeControls(action),
                       base::EscapeControls(detail));
        !st) {
      return st;
    }
    return Exec(db, "DELETE FROM audit WHERE id <= (SELECT MAX(id) FROM audit) - ?",
                options_.auditKeep);
  });
}

Result<std::vector<AuditEntry>> Store::AuditLog(int limit) {
  return WithDb([&](sqlite::Database& db) {
    return QueryAll<AuditEntry>(
        db, "SELECT id, ts, user, action, detail FROM audit ORDER BY id DESC LIMIT ?",
        [](const sqlite::Statement& s) {
          return AuditEntry{s.Int64(0),
                            base::Time::FromUnixMilli(s.Int64(1), base::Time::Zone::kLocal),
                            s.Text(2), s.Text(3), s.Text(4)};
        },
        std::int64_t{limit});
  });
}

// ---- users ----

Status Store::SaveUser(const store::User& u) {
  std::int64_t now = clock_.Now().UnixMilli();
  return WithDb([&](sqlite::Database& db) {
    return Exec(db,
                "INSERT INTO users (name, role, password_hash, created_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT(name) DO UPDATE SET role = excluded.role, "
                "password_hash = excluded.password_hash",
                u.name, u.role, u.passwordHash, now);
  });
}

Result<store::User> Store::User(std::string_view name) {
  auto u = WithDb([&](sqlite::Database& db) {
    return QueryOne<store::User>(
        db, "SELECT name, role, password_hash, created_at FROM users WHERE name = ?",
        [](const sqlite::Statement& s) {
          return store::User{s.Text(0), s.Text(1), s.Text(2),
                             base::Time::FromUnixMilli(s.Int64(3), base::Time::Zone::kLocal)};
        },
        name);
  });
  if (!u) return Fail(u.error());
  if (!*u) return Fail(NoRows());
  return **u;
}

Result<std::vector<store::User>> Store::Users() {
  return WithDb([&](sqlite::Database& db) {
    return QueryAll<store::User>(
        db, "SELECT name, role, created_at FROM users ORDER BY name",
        [](const sqlite::Statement& s) {
          return store::User{s.Text(0), s.Text(1), "",
                             base::Time::FromUnixMilli(s.Int64(2), base::Time::Zone::kLocal)};
        });
  });
}

Status Store::DeleteUser(std::string_view name) {
  return WithDb(
      [&](sqlite::Database& db) { return Exec(db, "DELETE FROM users WHERE name = ?", name); });
}

// ---- templates ----

Status Store::SaveTemplate(const project::Template& t) {
  if (t.project) {
    auto stored = Template(t.id);
    const project::Project* before =
        stored && stored->tmpl.project ? &*stored->tmpl.project : nullptr;
    if (auto st = RefuseNewClashes(*t.project, before); !st) return st;
  }
  std::string data = project::MarshalTemplate(t);
  return WithDb([&](sqlite::Database& db) {
    return Exec(db,
                "INSERT INTO templates (id, name, description, created_at, data) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
                "description = excluded.description, data = excluded.data",
                t.id, t.name, t.description, t.createdAt.UnixMilli(), data);
  });
}

Result<CheckedTemplate> Store::Template(std::string_view id) {
  auto data = WithDb([&](sqlite::Database& db) {
    return QueryOne<std::string>(db, "SELECT data FROM templates WHERE id = ?", ReadText, id);
  });
  if (!data || !*data) return NotFound<CheckedTemplate>("template not found", data);
  auto t = project::ParseTemplate(**data);
  if (!t) return Fail(t.error());
  CheckedTemplate out{std::move(*t), {}};
  out.check = project::Check(out.tmpl);
  return out;
}

Result<std::vector<TemplateSummary>> Store::Templates() {
  auto rows = WithDb([&](sqlite::Database& db) {
    return QueryAll<std::string>(db, "SELECT data FROM templates ORDER BY created_at DESC",
                                 ReadText);
  });
  if (!rows) return Fail(rows.error());
  std::vector<TemplateSummary> out;
  for (const std::string& data : *rows) {
    auto t = project::ParseTemplate(data);
    if (!t || !project::Check(*t)) continue;
    TemplateSummary s;
    s.id = t->id;
    s.name = t->name;
    s.description = t->description;
    s.createdAt = t->createdAt;
    const project::Project& p = *t->project;  // present: Check passed
    for (const auto& d : p.devices) s.devices.push_back(d.name);
    for (const auto& d : p.destinations) s.destinations.push_back(d.name);
    s.tags = static_cast<std::int64_t>(p.tags.size());
    s.parameters.assign(t->parameters.begin(), t->parameters.end());
    out.push_back(std::move(s));
  }
  return out;
}

Status Store::DeleteTemplate(std::string_view id) {
  return WithDb(
      [&](sqlite::Database& db) { return Exec(db, "DELETE FROM templates WHERE id = ?", id); });
}

}  // namespace tarveloquin::store
