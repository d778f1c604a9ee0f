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
          Handle("GET /api/info", kRoleViewer, bind(&Server::Info)),
          HandleRaw("POST /api/login", login),
          HandleRaw("GET /api/session", session),
          Handle("POST /api/logout", kRoleViewer, bind(&Server::Logout)),
          HandleRaw("GET /api/openapi.json", [this](Request& r) { return OpenApi(r); }),
      });
      !st) {
    return st;
  }

  // Projects, deployments, backup and restore.
  if (auto st = all({
          Handle("GET /api/projects", kRoleViewer, bind(&Server::ListProjects)),
          Handle("POST /api/projects", kRoleAdmin, bind(&Server::CreateProject)),
          Handle("GET /api/projects/{id}", kRoleViewer, bind(&Server::GetProject)),
          Handle("PUT /api/projects/{id}", kRoleAdmin, bind(&Server::PutProject)),
          Handle("DELETE /api/projects/{id}", kRoleAdmin, bind(&Server::DeleteProject)),
          Handle("POST /api/projects/{id}/clone", kRoleAdmin, bind(&Server::CloneProject)),
          Handle("GET /api/projects/{id}/export", kRoleViewer, bind(&Server::ExportProject)),
          Handle("POST /api/projects/import", kRoleAdmin, bind(&Server::ImportProject)),
          Handle("POST /api/projects/{id}/validate", kRoleViewer, bind(&Server::ValidateProject)),
          Handle("GET /api/projects/{id}/io-tag", kRoleViewer, bind(&Server::ExportIoTagFile)),
          Handle("POST /api/projects/{id}/io-tag", kRoleAdmin, bind(&Server::ImportIoTagFile)),
          Handle("GET /api/deployments", kRoleViewer, bind(&Server::ListDeployments)),
          Handle("POST /api/projects/{id}/deploy", kRoleAdmin, bind(&Server::DeployProject)),
          Handle("POST /api/rollback", kRoleAdmin, bind(&Server::Rollback)),
          Handle("GET /api/deployments/{version}/package", kRoleAdmin,
                 bind(&Server::DownloadDeploymentPackage)),
          Handle("POST /api/backup", kRoleAdmin, bind(&Server::BackupRoute)),
          Handle("POST /api/restore", kRoleAdmin, bind(&Server::RestoreRoute)),
      });
      !st) {
    return st;
  }

  // Design bundles, uninstall and updates.
  if (auto st = BundleRoutes(); !st) return st;
  if (auto st = UninstallRoutes(); !st) return st;
  if (auto st = UpdateRoutes(); !st) return st;

  // Runtime, live data, events, trends, traffic and logs.
  if (auto st = all({
          Handle("GET /api/runtime", kRoleViewer, bind(&Server::GetRuntime)),
          Handle("POST /api/runtime/{action}", kRoleOperator, bind(&Server::RuntimeAction)),
      });
      !st) {
    return st;
  }
  if (auto st = LiveRoutes(); !st) return st;
  if (auto st = HandleRaw("GET /api/events", [this](Request& r) { return Events(r); }); !st) {
    return st;
  }
  if (auto st = DiagnosticRoutes(); !st) return st;

  // Audit, credentials and accounts.
  if (auto st = all({
          Handle("GET /api/audit", kRoleAdmin, bind(&Server::AuditTrail)),
          Handle("GET /api/secrets", kRoleAdmin, bind(&Server::ListSecrets)),
          Handle("PUT /api/secrets", kRoleAdmin, bind(&Server::SetSecret)),
          Handle("GET /api/users", kRoleAdmin, bind(&Server::ListUsers)),
          Handle("PUT /api/users", kRoleAdmin, bind(&Server::SaveUser)),
          Handle("DELETE /api/users/{name}", kRoleAdmin, bind(&Server::DeleteUser)),
      });
      !st) {
    return st;
  }

  // The operating system service.
  if (auto st = all({
          Handle("GET /api/service", kRoleViewer, bind(&Server::ServiceState)),
          Handle("POST /api/service/{action}", kRoleAdmin, bind(&Server::ServiceAction)),
      });
      !st) {
    return st;
  }

  // Engineering and commissioning.
  if (auto st = EngineeringRoutes(); !st) return st;

  // Health, alarms, deployment versions, templates, BACnet objects and certificates.
  if (auto st = all({
          HandleRaw("GET /healthz", [this](Request& r) { return Healthz(r); }),
          Handle("GET /api/health", kRoleViewer, bind(&Server::GetHealth)),
      });
      !st) {
    return st;
  }
  if (auto st = AlarmRoutes(); !st) return st;
  if (auto st = all({
          Handle("GET /api/deployments/{version}", kRoleViewer, bind(&Server::ShowDeployment)),
          Handle("GET /api/deployments/diff", kRoleViewer, bind(&Server::DiffDeployments)),
          Handle("POST /api/deployments/{version}/redeploy", kRoleAdmin, bind(&Server::Redeploy)),
          Handle("POST /api/deployments/{version}/restore", kRoleAdmin,
                 bind(&Server::RestoreVersion)),
          Handle("GET /api/templates", kRoleViewer, bind(&Server::ListTemplates)),
          Handle("POST /api/templates", kRoleAdmin, bind(&Server::SaveTemplate)),
          Handle("PUT /api/templates/{id}", kRoleAdmin, bind(&Server::EditTemplate)),
          Handle("GET /api/templates/{id}", kRoleViewer, bind(&Server::GetTemplate)),
          Handle("GET /api/templates/{id}/export", kRoleViewer, bind(&Server::ExportTemplate)),
          Handle("POST /api/templates/import", kRoleAdmin, bind(&Server::ImportTemplate)),
          Handle("DELETE /api/templates/{id}", kRoleAdmin, bind(&Server::DeleteTemplate)),
          Handle("POST /api/templates/{id}/instantiate", kRoleAdmin,
                 bind(&Server::InstantiateTemplate)),
          Handle("POST /api/bacnet/objects", kRoleViewer, bind(&Server::BacnetObjects)),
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
