#include "store/store.hpp"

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

// Runs a query whose rows become records through `read`.
template <typename T, typename Read>
Result<std::vector<T>> Collect(sqlite::Statement& st, Read read) {
  std::vector<T> out;
  while (true) {
    auto row = st.Step();
    if (!row) return Fail(row.error());
    if (!*row) return out;
    out.push_back(read(st));
  }
}


}  // namespace

base::Json ToJson(const Deployment& d) {
  base::Json j = base::Json::object();
  j["version"] = d.version;
  j["projectId"] = d.projectId;
  j["projectName"] = d.projectName;
  j["createdAt"] = base::FormatRfc3339Nano(d.createdAt);
  j["createdBy"] = d.createdBy;
  j["note"] = d.note;
  j["status"] = d.status;
  j["knownGood"] = d.knownGood;
  return j;
}

base::Json ToJson(const ProjectSummary& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["updatedAt"] = base::FormatRfc3339Nano(s.updatedAt);
  j["devices"] = s.devices;
  j["tags"] = s.tags;
  j["destinations"] = s.destinations;
  j["routes"] = s.routes;
  j["activeVersion"] = s.activeVersion;
  j["draft"] = s.draft;
  return j;
}

base::Json ToJson(const TemplateSummary& s) {
  base::Json j = base::Json::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["createdAt"] = base::FormatRfc3339Nano(s.createdAt);
  j["devices"] = s.devices;
  j["destinations"] = s.destinations;
  j["tags"] = s.tags;
  base::Json params = base::Json::array();
  for (const auto& p : s.parameters) params.push_back(project::ToJson(p));
  j["parameters"] = std::move(params);
  return j;
}

base::Json ToJson(const User& u) {
  base::Json j = base::Json::object();
  j["name"] = u.name;
  j["role"] = u.role;
  j["createdAt"] = base::FormatRfc3339Nano(u.createdAt);
  return j;
}

base::Json ToJson(const AuditEntry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["time"] = base::FormatRfc3339Nano(e.time);
  j["user"] = e.user;
  j["action"] = e.action;
  j["detail"] = e.detail;
  return j;
}

Store::Store(std::unique_ptr<sqlite::Database> db, base::Clock& clock)
    : clock_(clock), db_(std::move(db)) {}

Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& data_dir, base::Clock& clock) {
  auto db = sqlite::Database::Open(data_dir / kFileName);
  if (!db) return Fail(db.error());
  if (auto st = (*db)->Exec(kSchema); !st) return Fail(st.error());
  return std::unique_ptr<Store>(new Store(std::move(*db), clock));
}

void Store::Close() {
  std::lock_guard lock(mu_);
  db_.reset();
}

// ---- projects ----

Status Store::SaveProject(project::Project& p) {
  project::Normalize(p);
  p.updatedAt = clock_.Now().Utc();
  std::string data = project::Marshal(p);
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(
      "INSERT INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, updated_at = excluded.updated_at, "
      "data = excluded.data");
  if (!st) return Fail(st.error());
  st->Bind(1, p.id).Bind(2, p.name).Bind(3, p.updatedAt.UnixMilli()).Bind(4, data);
  return st->Run();
}

Result<project::Project> Store::Project(std::string_view id) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(Closed());
    auto st = db_->Prepare("SELECT data FROM projects WHERE id = ?");
    if (!st) return Fail(st.error());
    st->Bind(1, id);
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) return Fail(base::Error("project not found", &base::kNotFound));
    data = st->Text(0);
  }
  auto p = project::Parse(data);
  if (!p) return Fail(p.error());
  project::Normalize(*p);
  return p;
}

Status Store::DeleteProject(std::string_view id) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("DELETE FROM projects WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  return st->Run();
}

Result<std::vector<ProjectSummary>> Store::Projects() {
  std::vector<std::string> rows;
  std::optional<store::Deployment> active;
  {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(Closed());
    if (auto a = ActiveDeploymentLocked(); a) active = *a;
    auto st = db_->Prepare("SELECT data FROM projects ORDER BY updated_at DESC");
    if (!st) return Fail(st.error());
    auto data = Collect<std::string>(*st, [](const sqlite::Statement& s) { return s.Text(0); });
    if (!data) return Fail(data.error());
    rows = std::move(*data);
  }
  std::vector<ProjectSummary> out;
  for (const std::string& data : rows) {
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
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto tx = sqlite::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  auto demote = db_->Prepare("UPDATE deployments SET status = ? WHERE status = ?");
  if (!demote) return Fail(demote.error());
  demote->Bind(1, kStatusSuperseded).Bind(2, kStatusActive);
  if (auto st = demote->Run(); !st) return Fail(st.error());
  auto insert = db_->Prepare(
      "INSERT INTO deployments (project_id, project_name, created_at, created_by, note, status, data) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return Fail(insert.error());
  insert->Bind(1, p.id).Bind(2, p.name).Bind(3, now.UnixMilli()).Bind(4, user).Bind(5, note)
      .Bind(6, kStatusActive).Bind(7, data);
  if (auto st = insert->Run(); !st) return Fail(st.error());
  store::Deployment d;
  d.version = db_->LastInsertRowId();
  d.projectId = p.id;
  d.projectName = p.name;
  d.createdAt = base::Time::FromUnixMilli(now.UnixMilli(), base::Time::Zone::kUtc);
  d.createdBy = std::string(user);
  d.note = std::string(note);
  d.status = std::string(kStatusActive);
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return d;
}

Result<std::vector<store::Deployment>> Store::Deployments(int limit) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(std::string("SELECT ") + kDeploymentColumns +
                         " FROM deployments ORDER BY version DESC LIMIT ?");
  if (!st) return Fail(st.error());
  st->Bind(1, static_cast<std::int64_t>(limit));
  return Collect<store::Deployment>(*st, ReadDeployment);
}

Result<std::optional<store::Deployment>> Store::ActiveDeploymentLocked() {
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(std::string("SELECT ") + kDeploymentColumns +
                         " FROM deployments WHERE status = ? ORDER BY version DESC LIMIT 1");
  if (!st) return Fail(st.error());
  st->Bind(1, kStatusActive);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return std::optional<store::Deployment>();
  return std::optional<store::Deployment>(ReadDeployment(*st));
}

Result<std::optional<store::Deployment>> Store::ActiveDeployment() {
  std::lock_guard lock(mu_);
  return ActiveDeploymentLocked();
}

Result<store::Deployment> Store::Deployment(std::int64_t version) {
  std::lock_guard lock(mu_);
  auto not_found = [&] { return Failf("deployment version {} not found", version); };
  if (!db_) return not_found();
  auto st = db_->Prepare(std::string("SELECT ") + kDeploymentColumns +
                         " FROM deployments WHERE version = ?");
  if (!st) return not_found();
  st->Bind(1, version);
  auto row = st->Step();
  if (!row || !*row) return not_found();
  return ReadDeployment(*st);
}

Result<project::Project> Store::DeploymentProject(std::int64_t version) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    auto not_found = [&] { return Failf("deployment version {} not found", version); };
    if (!db_) return not_found();
    auto st = db_->Prepare("SELECT data FROM deployments WHERE version = ?");
    if (!st) return not_found();
    st->Bind(1, version);
    auto row = st->Step();
    if (!row || !*row) return not_found();
    data = st->Text(0);
  }
  auto p = project::Parse(data);
  if (!p) return Fail(p.error());
  project::Normalize(*p);
  return p;
}

void Store::MarkKnownGood(std::int64_t version) {
  std::lock_guard lock(mu_);
  if (!db_) return;
  auto st = db_->Prepare("UPDATE deployments SET known_good = 1 WHERE version = ?");
  if (!st) return;
  st->Bind(1, version);
  (void)st->Run();
}

Result<store::Deployment> Store::RollbackTarget() {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(std::string("SELECT ") + kDeploymentColumns +
                         " FROM deployments WHERE known_good = 1 AND status <> ? "
                         "ORDER BY version DESC LIMIT 1");
  if (!st) return Fail(st.error());
  st->Bind(1, kStatusActive);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail("there is no earlier known-good configuration to roll back to");
  return ReadDeployment(*st);
}

Status Store::Activate(std::int64_t version) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto tx = sqlite::Transaction::Begin(*db_);
  if (!tx) return Fail(tx.error());
  auto demote = db_->Prepare("UPDATE deployments SET status = ? WHERE status = ?");
  if (!demote) return Fail(demote.error());
  demote->Bind(1, kStatusRolledBack).Bind(2, kStatusActive);
  if (auto st = demote->Run(); !st) return st;
  auto promote = db_->Prepare("UPDATE deployments SET status = ? WHERE version = ?");
  if (!promote) return Fail(promote.error());
  promote->Bind(1, kStatusActive).Bind(2, version);
  if (auto st = promote->Run(); !st) return st;
  if (db_->Changes() == 0) {
    return Failf("deployment version {} not found", version);  // the transaction rolls back
  }
  return tx->Commit();
}

// ---- audit ----

void Store::Audit(std::string_view user, std::string_view action, std::string_view detail) {
  std::int64_t now = clock_.Now().UnixMilli();
  std::lock_guard lock(mu_);
  if (!db_) return;
  auto insert = db_->Prepare("INSERT INTO audit (ts, user, action, detail) VALUES (?, ?, ?, ?)");
  if (!insert) return;
  insert->Bind(1, now).Bind(2, user).Bind(3, action).Bind(4, detail);
  if (!insert->Run()) return;
  auto trim = db_->Prepare("DELETE FROM audit WHERE id <= (SELECT MAX(id) FROM audit) - ?");
  if (!trim) return;
  trim->Bind(1, kAuditKeep);
  (void)trim->Run();
}

Result<std::vector<AuditEntry>> Store::AuditLog(int limit) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("SELECT id, ts, user, action, detail FROM audit ORDER BY id DESC LIMIT ?");
  if (!st) return Fail(st.error());
  st->Bind(1, static_cast<std::int64_t>(limit));
  return Collect<AuditEntry>(*st, [](const sqlite::Statement& s) {
    return AuditEntry{s.Int64(0), base::Time::FromUnixMilli(s.Int64(1), base::Time::Zone::kLocal),
                      s.Text(2), s.Text(3), s.Text(4)};
  });
}

// ---- users ----

Status Store::SaveUser(const store::User& u) {
  std::int64_t now = clock_.Now().UnixMilli();
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(
      "INSERT INTO users (name, role, password_hash, created_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET role = excluded.role, password_hash = excluded.password_hash");
  if (!st) return Fail(st.error());
  st->Bind(1, u.name).Bind(2, u.role).Bind(3, u.passwordHash).Bind(4, now);
  return st->Run();
}

Result<store::User> Store::User(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("SELECT name, role, password_hash, created_at FROM users WHERE name = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, name);
  auto row = st->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(NoRows());
  return store::User{st->Text(0), st->Text(1), st->Text(2),
                     base::Time::FromUnixMilli(st->Int64(3), base::Time::Zone::kLocal)};
}

Result<std::vector<store::User>> Store::Users() {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("SELECT name, role, created_at FROM users ORDER BY name");
  if (!st) return Fail(st.error());
  return Collect<store::User>(*st, [](const sqlite::Statement& s) {
    return store::User{s.Text(0), s.Text(1), "",
                       base::Time::FromUnixMilli(s.Int64(2), base::Time::Zone::kLocal)};
  });
}

Status Store::DeleteUser(std::string_view name) {
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("DELETE FROM users WHERE name = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, name);
  return st->Run();
}

// ---- templates ----

Status Store::SaveTemplate(const project::Template& t) {
  std::string data = project::MarshalTemplate(t);
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare(
      "INSERT INTO templates (id, name, description, created_at, data) VALUES (?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, description = excluded.description, "
      "data = excluded.data");
  if (!st) return Fail(st.error());
  st->Bind(1, t.id).Bind(2, t.name).Bind(3, t.description).Bind(4, t.createdAt.UnixMilli())
      .Bind(5, data);
  return st->Run();
}

Result<CheckedTemplate> Store::Template(std::string_view id) {
  std::string data;
  {
    std::lock_guard lock(mu_);
    if (!db_) return Fail("template not found");
    auto st = db_->Prepare("SELECT data FROM templates WHERE id = ?");
    if (!st) return Fail("template not found");
    st->Bind(1, id);
    auto row = st->Step();
    if (!row || !*row) return Fail(base::Error("template not found", &base::kNotFound));
    data = st->Text(0);
  }
  auto t = project::ParseTemplate(data);
  if (!t) return Fail(t.error());
  CheckedTemplate out{std::move(*t), {}};
  out.check = project::Check(out.tmpl);
  return out;
}

Result<std::vector<TemplateSummary>> Store::Templates() {
  std::vector<std::string> rows;
  {
    std::lock_guard lock(mu_);
    if (!db_) return Fail(Closed());
    auto st = db_->Prepare("SELECT data FROM templates ORDER BY created_at DESC");
    if (!st) return Fail(st.error());
    auto data = Collect<std::string>(*st, [](const sqlite::Statement& s) { return s.Text(0); });
    if (!data) return Fail(data.error());
    rows = std::move(*data);
  }
  std::vector<TemplateSummary> out;
  for (const std::string& data : rows) {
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
  std::lock_guard lock(mu_);
  if (!db_) return Fail(Closed());
  auto st = db_->Prepare("DELETE FROM templates WHERE id = ?");
  if (!st) return Fail(st.error());
  st->Bind(1, id);
  return st->Run();
}

}  // namespace tarveloquin::store
