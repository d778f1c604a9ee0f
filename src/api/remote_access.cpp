// The remote access switch: whether users of the site may reach this gateway through the fleet
// hub, and whether they may open the remote shell and the remote screen there. The switches live
// in the installed-design record; the routes change them through the API's one InstalledRecords.
#include <optional>

#include "api/installed.hpp"
#include "api/server.hpp"
#include "base/json.hpp"

namespace tarveloquin::api {
namespace {

// The routes' body.
base::Json RemoteState(const InstalledNote& note) {
  return base::Json{{"allowed", RemoteAllowed(note)},
                    {"shell", RemoteShellAllowed(note)},
                    {"screen", RemoteScreenAllowed(note)}};
}

}  // namespace

bool Server::RemoteAllowed() const { return api::RemoteAllowed(installed_->Read()); }

base::Status Server::RemoteAccessRoutes() {
  // The screen helper on this machine; the route checks its caller itself.
  if (auto st = HandleRaw("GET /api/screen/helper", [this](Request& r) { return ScreenHelper(r); });
      !st) {
    return st;
  }
  if (auto st = Handle(
          "GET /api/remote-access", kRoleViewer,
          [this](Request&) -> base::Result<Reply> { return RemoteState(installed_->Read()); });
      !st) {
    return st;
  }
  return Handle("POST /api/remote-access", kRoleAdmin,
                [this](Request& r) { return SetRemoteAccess(r); });
}

base::Result<Reply> Server::SetRemoteAccess(Request& r) {
  bool allowed = false;  // a body without it switches remote access off
  std::optional<bool> shell;
  std::optional<bool> screen;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("allowed", allowed);
                               rd.Get("shell", shell);
                               rd.Get("screen", screen);
                             });
      !st) {
    return base::Fail(st.error());
  }
  const Identity who = IdentityOf(r);
  if (who.tunnel && ((shell && *shell) || (screen && *screen))) {
    return base::Fail(
        ApiError(403, "the remote shell and screen are switched on at the gateway itself"));
  }
  InstalledNote stored;
  std::optional<base::Error> refused;
  auto written = installed_->Update([&](InstalledNote& note) {
    // Through a tunnel remote access can only be switched off; the tunnel refuses everything
    // while it is off, and a record that cannot be read counts as off.
    if (who.tunnel && allowed && !api::RemoteAllowed(note)) {
      refused = ApiError(403, std::string(kRemoteTurnedOff));
      return false;
    }
    note.remoteAccessOff = !allowed;
    if (shell) note.remoteShellOn = *shell;
    if (screen) note.remoteScreenOn = *screen;
    stored = note;
    stored.unreadable.clear();
    return true;
  });
  if (refused) return base::Fail(std::move(*refused));
  if (!written) return base::Fail(ApiError(500, written.error().Message()));
  Audit(r, "remote-access",
        fmt::format("from the site: allowed={}{}{}", allowed,
                    shell ? fmt::format(" shell={}", *shell) : "",
                    screen ? fmt::format(" screen={}", *screen) : ""));
  diag::Logf(log_, "info", "remote access from the site turned {} by {}", allowed ? "on" : "off",
             who.name);
  return RemoteState(stored);
}

}  // namespace tarveloquin::api
