// What the runtime is doing (engine, resources, deployments, design updates) and its start, stop
// and restart. Starts and stops hold the design lock, so overlapping requests leave exactly one
// run: the one of the request that finished last.
#include <fmt/format.h>

#include "api/server.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "health/sampler.hpp"
#include "project/normalize.hpp"
#include "project/project.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

base::Result<project::Project> ReadProjectFile(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());  // the file system's error as it is
  return project::ParseFile(path, *data);
}

base::Json Server::RuntimeStatus() {
  // The rollback target's lookup fails whenever there is no earlier known-good version: every
  // failed lookup is simply "none".
  base::Json deployment = nullptr;
  if (auto active = store_->ActiveDeployment(); active && *active) {
    deployment = store::ToJson(**active);
  }
  base::Json rollback = nullptr;
  if (auto target = store_->RollbackTarget(); target) rollback = store::ToJson(*target);
  engine::Status status = engine_ != nullptr ? engine_->Status() : engine::Status{};

  base::Json doc = base::Json::object();  // members in ascending order of key
  doc["deployment"] = std::move(deployment);
  doc["health"] = health::ToJson(sampler_->Sample());
  doc["rollbackTarget"] = std::move(rollback);
  doc["runtime"] = engine::ToJson(status);
  doc["update"] = updater_->Status();
  return doc;
}

base::Status Server::StartHeadless() {
  std::lock_guard lock(designMu_);
  return StartHeadlessLocked();
}

base::Status Server::StartHeadlessLocked() {
  if (engine_ == nullptr) return base::Fail("this server has no engine to start");
  auto p = ReadProjectFile(Config());
  if (!p) return base::Fail(ApiError(409, p.error().Message()));
  validation::Report report = Validate(*p);
  if (!report.ok) {
    // The reply points at the log, so every finding goes there.
    for (const adapter::Issue& issue : report.issues) {
      diag::Logf(log_, issue.level == "error" ? "error" : "warning", "validation: {} {}: {}",
                 issue.scope, issue.name, issue.message);
    }
    return base::Fail(ApiError(
        422, fmt::format("the design has {} validation error(s); see the log", report.errors)));
  }
  return engine_->Start(std::move(*p), 0);
}

base::Status Server::StartLocked() {
  if (!Config().empty()) return StartHeadlessLocked();
  if (engine_ == nullptr) return base::Fail("this server has no engine to start");
  auto active = store_->ActiveDeployment();
  if (!active || !*active) return base::Fail(ApiError(409, "nothing is deployed yet"));
  auto p = store_->DeploymentProject((*active)->version);
  if (!p) return base::Fail(p.error());
  return engine_->Start(std::move(*p), (*active)->version);
}

base::Result<Reply> Server::GetRuntime(Request&) { return RuntimeStatus(); }

base::Result<Reply> Server::RuntimeAction(Request& r) {
  const std::string action = r.Param("action");
  if (action != "start" && action != "stop" && action != "restart") {
    return base::Fail(ApiError(400, fmt::format("unknown action {}", base::Quote(action))));
  }
  {
    std::lock_guard lock(designMu_);
    if (action == "stop") {
      if (engine_ != nullptr) engine_->Stop();
    } else if (auto st = StartLocked(); !st) {
      return base::Fail(st.error());
    }
  }
  Audit(r, "runtime-" + action, "");
  return RuntimeStatus();
}

}  // namespace tarveloquin::api
