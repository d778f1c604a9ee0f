// The routes of the design updates and of the software update switch: the updater's state, a
// check and an install on demand, automatic acceptance, and whether the portal may update the
// runtime and its side programs.
#include <fmt/format.h>

#include "api/installed.hpp"
#include "api/server.hpp"
#include "base/json.hpp"

namespace tarveloquin::api {

base::Status Server::UpdateRoutes() {
  if (auto st = RemoteAccessRoutes(); !st) return st;
  auto state = [this]() -> base::Result<Reply> { return updater_->Status(); };
  const std::pair<const char*, std::pair<std::string_view, RouteFn>> routes[] = {
      {"GET /api/ota",
       {kRoleViewer,
        [this](Request&) -> base::Result<Reply> {
          return base::Json{{"allowed", OtaAllowed(installed_->Read())}};
        }}},
      {"POST /api/ota", {kRoleAdmin, [this](Request& r) { return SetOta(r); }}},
      {"GET /api/update", {kRoleViewer, [state](Request&) { return state(); }}},
      {"POST /api/update/check",
       {kRoleOperator,
        [this, state](Request& r) -> base::Result<Reply> {
          // Lifting the hold on a failed build is a decision of the caller's: it is audited.
          if (const std::string version = updater_->RetryFailedSoftware(IdentityOf(r).name);
              !version.empty()) {
            Audit(r, "software-retry",
                  fmt::format("edge software {} may be fetched again when the site offers it",
                              version));
          }
          if (auto st = updater_->Check(); !st) {
            return base::Fail(ApiError(409, st.error().Message()));
          }
          updater_->FollowUp();
          return state();
        }}},
      {"POST /api/update/install",
       {kRoleAdmin,
        [this, state](Request& r) -> base::Result<Reply> {
          if (auto st = updater_->Install("design update by " + IdentityOf(r).name); !st) {
            return base::Fail(ApiError(409, st.error().Message()));
          }
          return state();
        }}},
      {"POST /api/update/settings",
       {kRoleAdmin, [this](Request& r) { return SetUpdateSettings(r); }}},
  };
  for (const auto& [pattern, route] : routes) {
    if (auto st = Handle(pattern, route.first, route.second); !st) return st;
  }
  return {};
}

base::Result<Reply> Server::SetOta(Request& r) {
  bool allowed = false;  // a body without it switches updates off
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("allowed", allowed); }); !st) {
    return base::Fail(st.error());
  }
  auto written = installed_->Update([&](InstalledNote& note) {
    note.otaOff = !allowed;
    return true;
  });
  if (!written) return base::Fail(ApiError(500, written.error().Message()));
  Audit(r, "ota", fmt::format("updates of the edge software from the site: allowed={}", allowed));
  return base::Json{{"allowed", allowed}};
}

base::Result<Reply> Server::SetUpdateSettings(Request& r) {
  bool autoAccept = false;  // a body without it turns automatic acceptance off
  if (auto st = ReadJsonBody(r, [&](base::ObjectReader& rd) { rd.Get("autoAccept", autoAccept); });
      !st) {
    return base::Fail(st.error());
  }
  if (auto st = updater_->SetAutoAccept(autoAccept); !st) {
    return base::Fail(
        ApiError(500, fmt::format("cannot record the choice: {}", st.error().Message())));
  }
  Audit(r, "update-settings", fmt::format("autoAccept={}", autoAccept));
  return updater_->Status();
}

}  // namespace tarveloquin::api
