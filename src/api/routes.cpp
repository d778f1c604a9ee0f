// The route table: every route of the management API with its minimum role, registered in one
// fixed order. Matching does not depend on the order (the most specific pattern wins); the order
// only keeps the table readable beside the API's documentation.
#include <initializer_list>

#include "api/server.hpp"
#include "api/ui.hpp"

namespace tarveloquin::api {

base::Status Server::RegisterRoutes() {
  auto login = [this](Request& r) { return Login(r); };
  auto session = [this](Request& r) { return SessionState(r); };
  auto bind = [this](base::Result<Reply> (Server::*fn)(Request&)) {
    return [this, fn](Request& r) { return (this->*fn)(r); };
  };
  auto all = [](std::initializer_list<base::Status> list) -> base::Status {
    for (const base::Status& st : list) {
      if (!st) return st;
    }
    return {};
  };

  // General and sign-in.
  if (auto st = all({
          HandleRaw("POST /api/login", login),
          HandleRaw("GET /api/session", session),
          Handle("POST /api/logout", kRoleViewer, bind(&Server::Logout)),
      });
      !st) {
    return st;
  }

  // Projects, deployments, backup and restore.

  // Design bundles, uninstall and updates.

  // Runtime, live data, events, trends, traffic and logs.

  // Audit, credentials and accounts.
  if (auto st = all({
          Handle("GET /api/users", kRoleAdmin, bind(&Server::ListUsers)),
          Handle("PUT /api/users", kRoleAdmin, bind(&Server::SaveUser)),
          Handle("DELETE /api/users/{name}", kRoleAdmin, bind(&Server::DeleteUser)),
      });
      !st) {
    return st;
  }

  // The operating system service.

  // Engineering and commissioning.

  // Health, alarms, deployment versions, templates, BACnet objects and certificates.
  // The liveness probe: answers whenever the API is up, without sign-in.
  if (auto st = all({
          HandleRaw("GET /healthz",
                    [](Request&) {
                      return JsonReply(200, base::Json{{"ok", true}});
                    }),
          Handle("POST /api/opcua/certificate", kRoleViewer, bind(&Server::OpcuaCertificate)),
          Handle("POST /api/opcua/certificate/regenerate", kRoleAdmin,
                 bind(&Server::RegenerateOpcuaCertificate)),
      });
      !st) {
    return st;
  }

  // Every path and method no other route takes: the UI, or a notice of a build without it.
  if (opt_.ui != nullptr) {
    return HandleRaw("/", [ui = opt_.ui](Request& r) { return ServeUi(*ui, r.http, r.path); });
  }
  return HandleRaw("/", [](Request&) {
    base::Json j = base::Json::object();
    j["api"] = "/api/openapi.json";
    j["name"] = kProductName;
    j["ui"] = "not embedded in this build";
    return JsonReply(200, j);
  });
}

}  // namespace tarveloquin::api
