#include "api/openapi.hpp"

#include "api/server.hpp"
#include "base/json.hpp"

namespace tarveloquin::api {

namespace {

constexpr std::string_view kTemplates = "Templates";

constexpr std::string_view kDescription =
    "Local management API. It listens on 127.0.0.1 only unless remote management is explicitly "
    "enabled, which requires HTTPS and an authenticated session.";

base::Json Responses() {
  base::Json r = base::Json::object();
  r["200"] = {{"description", "OK"}};
  r["400"] = {{"description", "Invalid request"}};
  r["401"] = {{"description", "Sign in required (remote management)"}};
  r["403"] = {{"description", "Not allowed"}};
  return r;
}

}  // namespace

const std::vector<OperationRecord>& OperationRecords() {
  static const std::vector<OperationRecord> kRecords = {
      {"get", "/api/info", "General", "Gateway name, version, mode, caller and the form choices",
       "viewer"},
      {"post", "/api/login", "Security", "Sign in (remote management only)", "-"},
      {"get", "/api/session", "Security", "Whether sign-in is required and who is signed in", "-"},
      {"post", "/api/logout", "Security", "Sign out and end the session", "viewer"},
      {"get", "/api/projects", "Projects", "List the saved projects", "viewer"},
      {"post", "/api/projects", "Projects", "Create a project", "admin"},
      {"get", "/api/projects/{id}", "Projects", "Read a project", "viewer"},
      {"put", "/api/projects/{id}", "Projects", "Save a project", "admin"},
      {"delete", "/api/projects/{id}", "Projects", "Delete a project", "admin"},
      {"post", "/api/projects/{id}/clone", "Projects", "Copy a project under a new name", "admin"},
      {"get", "/api/projects/{id}/export", "Projects",
       "Export a project file (never contains secrets)", "viewer"},
      {"post", "/api/projects/import", "Projects", "Import a project file", "admin"},
      {"post", "/api/projects/{id}/validate", "Deployment",
       "Check a project for errors and missing credentials", "viewer"},
      {"get", "/api/projects/{id}/io-tag", "Tags", "Export the project's tags as io-tag.json",
       "viewer"},
      {"post", "/api/projects/{id}/io-tag", "Tags",
       "Import io-tag.json (?deviceId= maps every tag to one device)", "admin"},
      {"get", "/api/deployments", "Deployment", "List the deployed versions", "viewer"},
      {"post", "/api/projects/{id}/deploy", "Deployment", "Deploy a project and run it", "admin"},
      {"post", "/api/rollback", "Deployment", "Go back to the last known-good version", "admin"},
      {"get", "/api/deployments/{version}/package", "Deployment",
       "Download a deployed version as a package", "admin"},
      {"post", "/api/backup", "Projects",
       "Download every project (with a passphrase also their credentials, encrypted)", "admin"},
      {"post", "/api/restore", "Projects", "Load the projects of a backup file", "admin"},
      {"get", "/api/runtime", "Runtime", "Runtime status: state, devices, destinations, resources",
       "viewer"},
      {"post", "/api/runtime/{action}", "Runtime", "start, stop or restart the runtime",
       "operator"},
      {"get", "/api/live", "Runtime", "Latest value, quality and time of every tag", "viewer"},
      {"get", "/api/events", "Runtime", "Server-Sent Events: values, status, logs", "viewer"},
      {"get", "/api/trends", "Runtime", "Trend history (?ids=&from=&to=&maxPoints=)", "viewer"},
      {"get", "/api/traffic", "Diagnostics", "Recent protocol traffic of devices and destinations",
       "viewer"},
      {"post", "/api/traffic", "Diagnostics", "Switch the traffic capture on or off", "operator"},
      {"get", "/api/logs", "Diagnostics", "Recent log lines (?level=)", "viewer"},
      {"get", "/api/audit", "Security", "The newest audit records", "admin"},
      {"get", "/api/secrets", "Security", "Names of the stored secrets (never their values)",
       "admin"},
      {"put", "/api/secrets", "Security", "Set or clear a secret", "admin"},
      {"get", "/api/users", "Security", "List the user accounts", "admin"},
      {"put", "/api/users", "Security", "Create or change a user account", "admin"},
      {"delete", "/api/users/{name}", "Security", "Delete a user account", "admin"},
      {"get", "/api/service", "Runtime", "State of the OS service", "viewer"},
      {"post", "/api/service/{action}", "Runtime",
       "install, uninstall, start or stop the OS service (needs OS permissions)", "admin"},
      {"get", "/api/serial-ports", "Engineering", "List the serial ports of this machine",
       "operator"},
      {"get", "/api/discover", "Engineering", "State and findings of the discovery job",
       "operator"},
      {"post", "/api/discover", "Engineering", "Start a discovery of Modbus hosts", "operator"},
      {"post", "/api/discover/units", "Engineering", "Start a discovery of unit ids on a link",
       "operator"},
      {"delete", "/api/discover", "Engineering", "Cancel the discovery job", "operator"},
      {"get", "/api/scan", "Engineering", "State and findings of the register scan", "operator"},
      {"post", "/api/scan", "Engineering", "Start a register scan of a device", "operator"},
      {"delete", "/api/scan", "Engineering", "Cancel the register scan", "operator"},
      {"post", "/api/test/device", "Engineering", "Test the connection to a device", "operator"},
      {"post", "/api/test/read", "Engineering", "Read one tag once", "operator"},
      {"post", "/api/test/interpret", "Engineering", "Decode raw registers as a data type",
       "viewer"},
      {"post", "/api/test/destination", "Engineering", "Test the connection to a destination",
       "operator"},
      {"get", "/healthz", "Health",
       "Unauthenticated liveness probe; ?strict=1 answers 503 when the gateway is down", "-"},
      {"get", "/api/health", "Health", "Health of the gateway with its findings", "viewer"},
      {"get", "/api/alarms", "Alarms",
       "Live state of every alarm rule and the alarm history (?limit=)", "viewer"},
      {"post", "/api/alarms/ack", "Alarms", "Acknowledge alarms", "operator"},
      {"delete", "/api/alarms/history", "Alarms", "Clear the alarm history", "admin"},
      {"get", "/api/deployments/{version}", "Deployment", "Read a deployed version", "viewer"},
      {"get", "/api/deployments/diff", "Deployment",
       "Differences between two versions (?from=3&to=5) or a version and a draft "
       "(?to=draft:<projectId>)",
       "viewer"},
      {"post", "/api/deployments/{version}/redeploy", "Deployment",
       "Deploy an earlier version again", "admin"},
      {"post", "/api/deployments/{version}/restore", "Deployment",
       "Make an earlier version the project's draft", "admin"},
      {"get", "/api/templates", kTemplates, "List the machine templates", "viewer"},
      {"post", "/api/templates", kTemplates, "Make a machine template from a project", "admin"},
      {"put", "/api/templates/{id}", kTemplates, "Save a machine template", "admin"},
      {"get", "/api/templates/{id}", kTemplates, "Read a machine template", "viewer"},
      {"get", "/api/templates/{id}/export", kTemplates, "Export a machine template file", "viewer"},
      {"post", "/api/templates/import", kTemplates, "Import a machine template file", "admin"},
      {"delete", "/api/templates/{id}", kTemplates, "Delete a machine template", "admin"},
      {"post", "/api/templates/{id}/instantiate", kTemplates,
       "Add a machine from a template to a project", "admin"},
      {"post", "/api/bacnet/objects", "Engineering",
       "Show the BACnet object of every tag routed to a BACnet device", "viewer"},
      {"post", "/api/opcua/certificate", "Security", "Read or create the OPC UA server certificate",
       "viewer"},
      {"post", "/api/opcua/certificate/regenerate", "Security",
       "Replace the OPC UA server certificate with a new one", "admin"},
  };
  return kRecords;
}

std::string OpenApiDocument(std::string_view version) {
  base::Json paths = base::Json::object();
  for (const OperationRecord& rec : OperationRecords()) {
    base::Json op = base::Json::object();
    op["tags"] = base::Json::array({rec.tag});
    op["summary"] = rec.summary;
    op["x-minimum-role"] = rec.role;
    op["responses"] = Responses();
    paths[std::string(rec.path)][std::string(rec.method)] = std::move(op);
  }
  base::Json doc = base::Json::object();
  doc["openapi"] = "3.0.3";
  doc["info"] = {
      {"title", "Veltrane management API"}, {"version", version}, {"description", kDescription}};
  doc["servers"] = base::Json::array({{{"url", "/"}}});
  doc["paths"] = std::move(paths);
  return base::WriteJson(doc, {.indent = 2, .sortKeys = true, .escapeHtml = true});
}

platform::HttpServerResponse Server::OpenApi(Request& /*r*/) {
  platform::HttpServerResponse resp;
  resp.headers.emplace_back("Content-Type", "application/json");
  resp.body = OpenApiDocument(opt_.version);
  return resp;
}

}  // namespace tarveloquin::api
