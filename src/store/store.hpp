// The configuration database, gateway.db: saved projects, deployments with their states, the
// audit trail, user accounts and machine templates. One connection, used by one statement or
// transaction at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "project/project.hpp"
#include "project/template.hpp"

namespace tarveloquin::sqlite {
class Database;
}

namespace tarveloquin::store {

inline constexpr std::string_view kFileName = "gateway.db";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusSuperseded = "superseded";
inline constexpr std::string_view kStatusRolledBack = "rolled-back";
inline constexpr std::int64_t kAuditKeep = 5000;

struct Deployment {
  std::int64_t version = 0;
  std::string projectId;
  std::string projectName;
  base::Time createdAt;  // UTC
  std::string createdBy;
  std::string note;
  std::string status;
  bool knownGood = false;
};

struct ProjectSummary {
  std::string id;
  std::string name;
  base::Time updatedAt;
  std::int64_t devices = 0;
  std::int64_t tags = 0;
  std::int64_t destinations = 0;
  std::int64_t routes = 0;
  std::int64_t activeVersion = 0;
  bool draft = false;
};

struct TemplateSummary {
  std::string id;
  std::string name;
  std::string description;
  base::Time createdAt;
  std::vector<std::string> devices;
  std::vector<std::string> destinations;
  std::int64_t tags = 0;
  std::vector<project::Parameter> parameters;
};

struct User {
  std::string name;
  std::string role;
  std::string passwordHash;  // never written to JSON
  base::Time createdAt;      // local zone
};

struct AuditEntry {
  std::int64_t id = 0;
  base::Time time;  // local zone
  std::string user;
  std::string action;
  std::string detail;
};

base::Json ToJson(const Deployment& v);
base::Json ToJson(const ProjectSummary& v);
base::Json ToJson(const TemplateSummary& v);
base::Json ToJson(const User& v);  // without the password hash
base::Json ToJson(const AuditEntry& v);

// A template as read back, with the result of its check.
struct CheckedTemplate {
  project::Template tmpl;
  base::Status check;
};

// Settings of an open store; tests shorten them.
struct StoreOptions {
  // How long a statement waits for another connection's write lock before it fails with an
  // error of kind sqlite::kBusy.
  std::chrono::milliseconds busyTimeout{5000};
  // The audit trail keeps this many newest rows.
  std::int64_t auditKeep = kAuditKeep;
};

// The one rule for records that share an identifier (project::IdClashes): `p` is refused, with
// kind project::kDuplicateId and project::ClashSentence's text naming the identifiers as `p` has
// them, when it holds a clash that `before` (the version it replaces, or null for a new project)
// does not hold as often. A clash is the record that clashes, by kind and name, and the identifier
// it shares, so a write that mends one clash and makes another is refused.
base::Status RefuseNewClashes(const project::Project& p, const project::Project* before);

// Every operation fails on a closed store. Failures to find a row have kind base::kNotFound.
class Store {
 public:
  // Opens or creates gateway.db in `dataDir` (mode 0640, as are its write-ahead journal files;
  // write-ahead journal, busy time-out, foreign keys on) and creates missing tables.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dataDir,
                                                   base::Clock& clock = base::SystemClock(),
                                                   StoreOptions options = {});
  ~Store();
  void Close();

  // Projects.
  //
  // Whether `p` (normalised) may be stored: RefuseNewClashes against the stored project with its
  // id, so a project saved before the rule can be mended one record at a time, and no write adds
  // a clash.
  base::Status AdmitProject(const project::Project& p);
  // Normalises `p`, sets its updatedAt and inserts or replaces the row with its id; refused as
  // AdmitProject says.
  base::Status SaveProject(project::Project& p);
  base::Result<project::Project> Project(std::string_view id);
  base::Status DeleteProject(std::string_view id);
  base::Result<std::vector<ProjectSummary>> Projects();

  // Deployments.
  base::Result<store::Deployment> Deploy(const project::Project& p, std::string_view user,
                                         std::string_view note);
  base::Result<std::vector<store::Deployment>> Deployments(int limit);
  base::Result<std::optional<store::Deployment>> ActiveDeployment();
  base::Result<store::Deployment> Deployment(std::int64_t version);
  base::Result<project::Project> DeploymentProject(std::int64_t version);
  base::Status MarkKnownGood(std::int64_t version);
  base::Result<store::Deployment> RollbackTarget();
  base::Status Activate(std::int64_t version);

  // Audit: appends a row (control characters in the three texts escaped, as the log does) and
  // trims the trail to the newest StoreOptions::auditKeep rows.
  base::Status Audit(std::string_view user, std::string_view action, std::string_view detail);
  base::Result<std::vector<AuditEntry>> AuditLog(int limit);

  // Users.
  base::Status SaveUser(const store::User& u);
  base::Result<store::User> User(std::string_view name);
  base::Result<std::vector<store::User>> Users();
  base::Status DeleteUser(std::string_view name);

  // Templates. SaveTemplate refuses a template whose project gains a clash over the stored
  // template with its id (RefuseNewClashes).
  base::Status SaveTemplate(const project::Template& t);
  base::Result<CheckedTemplate> Template(std::string_view id);
  base::Result<std::vector<TemplateSummary>> Templates();
  base::Status DeleteTemplate(std::string_view id);

 private:
  Store(std::unique_ptr<sqlite::Database> db, base::Clock& clock, StoreOptions options);
  // Runs `body` with the connection under mu_; a closed store fails without calling it.
  template <typename Body>
  auto WithDb(Body&& body);

  // Set at construction.
  base::Clock& clock_;
  const StoreOptions options_;

  std::mutex mu_;
  std::unique_ptr<sqlite::Database> db_;  // guarded by mu_; null once closed
};

}  // namespace tarveloquin::store
