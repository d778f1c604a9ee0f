// The configuration database, gateway.db: saved projects, deployments with their states, the
// audit trail, user accounts and machine templates. One connection, used by one statement or
// transaction at a time.
#pragma once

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

base::Json ToJson(const Deployment& d);
base::Json ToJson(const ProjectSummary& s);
base::Json ToJson(const TemplateSummary& s);
base::Json ToJson(const User& u);
base::Json ToJson(const AuditEntry& e);

// A template as read back, with the result of its check.
struct CheckedTemplate {
  project::Template tmpl;
  base::Status check;
};

class Store {
 public:
  // Opens or creates gateway.db in `data_dir` (write-ahead journal, busy time-out 5000 ms,
  // foreign keys on) and creates missing tables.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& data_dir,
                                                  base::Clock& clock = base::SystemClock());
  ~Store();
  void Close();

  // Projects.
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
  void MarkKnownGood(std::int64_t version);
  base::Result<store::Deployment> RollbackTarget();
  base::Status Activate(std::int64_t version);

  // Audit.
  void Audit(std::string_view user, std::string_view action, std::string_view detail);
  base::Result<std::vector<AuditEntry>> AuditLog(int limit);

  // Users.
  base::Status SaveUser(const store::User& u);
  base::Result<store::User> User(std::string_view name);
  base::Result<std::vector<store::User>> Users();
  base::Status DeleteUser(std::string_view name);

  // Templates.
  base::Status SaveTemplate(const project::Template& t);
  base::Result<CheckedTemplate> Template(std::string_view id);
  base::Result<std::vector<TemplateSummary>> Templates();
  base::Status DeleteTemplate(std::string_view id);

 private:
  Store(std::unique_ptr<sqlite::Database> db, base::Clock& clock);
  base::Result<std::optional<store::Deployment>> ActiveDeploymentLocked();

  base::Clock& clock_;
  std::mutex mu_;
  std::unique_ptr<sqlite::Database> db_;  // guarded by mu_; null once closed
};

}  // namespace tarveloquin::store
