// Deployments: numbered, immutable copies of a project that the engine runs. Deploy and redeploy
// store a new active version and start it; rollback activates the newest earlier known-good one;
// a version can be compared with another or a draft, and copied back into the draft. A started
// version is marked known-good once it has kept running for the server's known-good delay.
//
// Storing a new active version and starting it on the engine happen under the design lock, so
// that concurrent deploys, redeploys and rollbacks leave the engine running what the database
// says is active.
#include "api/deployments.hpp"

#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "api/query.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "project/diff.hpp"
#include "project/project.hpp"
#include "store/store.hpp"
#include "validation/validate.hpp"

namespace tarveloquin::api {

namespace {

inline constexpr int kDeploymentListLimit = 100;

base::Json DeploymentReply(const store::Deployment& d, const validation::Report& report) {
  base::Json j = base::Json::object();
  j["deployment"] = store::ToJson(d);
  j["report"] = validation::ToJson(report);
  return j;
}

// One side of a comparison: a deployed version or a draft.
struct DiffSide {
  std::string label;
  project::Project project;
};

// "draft:<projectId>" names a saved project; any other text must be a version number.
base::Result<DiffSide> ResolveDiffSide(store::Store& db, std::string_view text) {
  constexpr std::string_view kDraftPrefix = "draft:";
  if (text.starts_with(kDraftPrefix)) {
    auto p = db.Project(text.substr(kDraftPrefix.size()));
    if (!p) return base::Fail(ApiError(404, p.error().Message()));
    std::string label = "draft of " + p->name;
    return DiffSide{std::move(label), std::move(*p)};
  }
  std::optional<std::int64_t> version = ParseDecimal(text);
  if (!version) {
    return base::Fail(ApiError(
        400, fmt::format("{} is not a version number or draft:<projectId>", base::Quote(text))));
  }
  auto p = db.DeploymentProject(*version);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  return DiffSide{fmt::format("version {}", *version), std::move(*p)};
}

}  // namespace

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::int64_t VersionParam(const Request& r) { return ParseDecimal(r.Param("version")).value_or(0); }

base::Result<Reply> Server::ListDeployments(Request& /*r*/) {
  auto list = store_->Deployments(kDeploymentListLimit);
  if (!list) return base::Fail(list.error());
  base::Json out = base::Json::array();
  for (const store::Deployment& d : *list) out.push_back(store::ToJson(d));
  return Reply(std::move(out));
}

base::Result<Reply> Server::DeployProject(Request& r) {
  std::string note;
  if (!ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("note", note); })) note.clear();
  auto p = Project(r);
  if (!p) return base::Fail(p.error());
  validation::Report report = Validate(*p);
  if (!report.ok) {
    return base::Fail(ApiError(
        422, fmt::format("the project has {} validation error(s); fix them before deploying",
                         report.errors)));
  }
  std::lock_guard install(installMu_);
  auto d = StartNewDeployment(IdentityOf(r).name, *p, note);
  if (!d) return base::Fail(d.error());
  Audit(r, "deploy", fmt::format("{} as version {}", p->name, d->version));
  return Reply(DeploymentReply(*d, report));
}

base::Result<Reply> Server::Redeploy(Request& r) {
  std::int64_t old = VersionParam(r);
  auto p = store_->DeploymentProject(old);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  validation::Report report = Validate(*p);
  if (!report.ok) {
    return base::Fail(ApiError(
        422, fmt::format("version {} has {} validation error(s) today (a credential that is no "
                         "longer stored, for example); fix them before redeploying",
                         old, report.errors)));
  }
  std::lock_guard install(installMu_);
  auto d = StartNewDeployment(IdentityOf(r).name, *p, fmt::format("Redeploy of version {}", old));
  if (!d) return base::Fail(d.error());
  Audit(r, "redeploy", fmt::format("version {} as version {}", old, d->version));
  return Reply(DeploymentReply(*d, report));
}

base::Result<store::Deployment> Server::StartNewDeployment(std::string_view user,
                                                           const project::Project& p,
                                                           std::string_view note) {
  std::lock_guard lock(designMu_);
  auto d = store_->Deploy(p, user, note);
  if (!d) return base::Fail(d.error());
  if (auto st = StartOnEngine(p, d->version); !st) return base::Fail(st.error());
  WatchKnownGood(d->version);
  return d;
}

base::Status Server::StartOnEngine(const project::Project& p, std::int64_t version) {
  if (engine_ == nullptr) return base::Fail("this gateway runs no engine");
  return engine_->Start(p, version);
}

base::Result<Reply> Server::Rollback(Request& r) {
  store::Deployment target;
  {
    std::lock_guard install(installMu_);
    std::lock_guard lock(designMu_);
    auto t = store_->RollbackTarget();
    if (!t) return base::Fail(ApiError(409, t.error().Message()));
    target = std::move(*t);
    auto p = store_->DeploymentProject(target.version);
    if (!p) return base::Fail(p.error());
    if (auto st = store_->Activate(target.version); !st) return base::Fail(st.error());
    if (auto st = StartOnEngine(*p, target.version); !st) return base::Fail(st.error());
  }
  Audit(r, "rollback", fmt::format("to version {} ({})", target.version, target.projectName));
  diag::Logf(log_, "warning", "rolled back to known-good configuration version {}", target.version);
  // The record as it was found: its status is still the one it had before the activation.
  return Reply(store::ToJson(target));
}

base::Result<Reply> Server::ShowDeployment(Request& r) {
  std::int64_t version = VersionParam(r);
  auto d = store_->Deployment(version);
  if (!d) return base::Fail(ApiError(404, d.error().Message()));
  auto p = store_->DeploymentProject(version);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  base::Json j = base::Json::object();
  j["deployment"] = store::ToJson(*d);
  j["project"] = project::ToJson(*p);
  return Reply(std::move(j));
}

base::Result<Reply> Server::DiffDeployments(Request& r) {
  auto from = ResolveDiffSide(*store_, QueryValue(r.query, "from").value_or(""));
  if (!from) return base::Fail(from.error());
  auto to = ResolveDiffSide(*store_, QueryValue(r.query, "to").value_or(""));
  if (!to) return base::Fail(to.error());
  std::vector<project::Change> changes = project::Diff(from->project, to->project);
  base::Json list = base::Json::array();
  for (const project::Change& c : changes) list.push_back(project::ToJson(c));
  base::Json j = base::Json::object();
  j["from"] = from->label;
  j["to"] = to->label;
  j["changes"] = std::move(list);
  j["summary"] = project::Summary(changes);
  return Reply(std::move(j));
}

base::Result<Reply> Server::RestoreVersion(Request& r) {
  std::int64_t version = VersionParam(r);
  auto p = store_->DeploymentProject(version);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  // Saving stamps the draft with the current time and replaces (or recreates) it.
  if (auto st = store_->SaveProject(*p); !st) return base::Fail(st.error());
  Audit(r, "restore-version", fmt::format("version {} into the draft of {}", version, p->name));
  return Reply(project::ToJson(*p));
}

base::Result<std::int64_t> Server::ActiveVersion() {
  auto active = store_->ActiveDeployment();
  if (!active) return base::Fail(active.error());
  return *active ? (*active)->version : std::int64_t{0};
}

base::Status Server::ReactivateDeployment(std::int64_t version, bool& activated) {
  activated = false;
  std::lock_guard lock(designMu_);
  auto p = store_->DeploymentProject(version);
  if (!p) return base::Fail(p.error());
  if (auto st = store_->Activate(version); !st) return st;
  activated = true;
  return StartOnEngine(*p, version);
}

void Server::ResumeActive() {
  std::lock_guard lock(designMu_);
  auto active = store_->ActiveDeployment();
  if (!active || !*active) {
    diag::Logf(log_, "info",
               "no active deployment: the runtime is idle until a project is deployed");
    return;
  }
  std::int64_t version = (*active)->version;
  auto p = store_->DeploymentProject(version);
  if (!p) {
    diag::Logf(log_, "error", "cannot load deployment {}: {}", version, p.error().Message());
    return;
  }
  if (auto st = StartOnEngine(*p, version); !st) {
    diag::Logf(log_, "error", "cannot start deployment {}: {}", version, st.error().Message());
    return;
  }
  WatchKnownGood(version);
}

void Server::WatchKnownGood(std::int64_t version) {
  std::lock_guard lock(watchMu_);
  // Watches that have ended are let go here; those still waiting end with the server.
  std::erase_if(watches_, [](const std::unique_ptr<KnownGoodWatch>& w) { return w->done.load(); });
  auto watch = std::make_unique<KnownGoodWatch>();
  std::atomic<bool>* done = &watch->done;
  watch->task.emplace(
      fmt::format("known-good watch of version {}", version),
      [this, version, done](const base::Context& ctx) {
        if (clock_.Sleep(ctx, opt_.knownGoodAfter) == base::Wake::kElapsed && engine_ != nullptr) {
          engine::Status status = engine_->Status();
          if (status.state == engine::kStateRunning && status.version == version) {
            // A failure only leaves the version unmarked; a later run does not retry it.
            (void)store_->MarkKnownGood(version);
          }
        }
        done->store(true);
      },
      log_);
  watches_.push_back(std::move(watch));
}

}  // namespace tarveloquin::api
