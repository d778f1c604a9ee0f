// The small administrative routes: the gateway description the UI loads first, the credential
// keys, the audit log, the operating-system service and the uninstall refusal.
#include <string>
#include <vector>

#include "adapter/registry.hpp"
#include "api/server.hpp"
#include "base/json.hpp"
#include "secrets/store.hpp"
#include "service/service.hpp"
#include "store/store.hpp"
#include "transform/units.hpp"

namespace tarveloquin::api {

namespace {

// How many audit entries GET /api/audit answers.
constexpr int kAuditPage = 500;

constexpr std::string_view kUninstallRefusal =
    "this gateway was not installed by the Linux package; use the uninstaller that came with it";
constexpr std::string_view kNoServiceControl = "service control is not available in this process";

base::Json StringList(const std::vector<std::string>& items) {
  base::Json list = base::Json::array();
  for (const auto& s : items) list.push_back(s);
  return list;
}

}  // namespace

base::Result<Reply> Server::Info(Request& r) {
  Identity who = IdentityOf(r);
  base::Json adapters = base::Json::array();
  for (const adapter::Descriptor& d : adapter::Descriptors()) adapters.push_back(ToJson(d));
  base::Json units = base::Json::object();
  for (const auto& [dimension, names] : transform::Units()) units[dimension] = StringList(names);

  // Members in ascending order of key.
  base::Json j = base::Json::object();
  j["activation"] = opt_.activation;
  j["adapters"] = std::move(adapters);
  j["awaitingDesign"] = opt_.activation && Config().empty();
  j["byteOrders"] = StringList({"ABCD", "BADC", "CDAB", "DCBA"});
  j["canUninstall"] = false;
  j["commissioning"] = opt_.commissioning;
  j["dataDir"] = opt_.dataDir;
  j["dataTypes"] = StringList({"bool", "bit", "int16", "uint16", "int32", "uint32", "int64",
                               "uint64", "float32", "float64", "ascii", "hex"});
  j["lan"] = opt_.lan;
  j["name"] = kProductName;
  j["remote"] = opt_.remote;
  j["role"] = who.role;
  j["transport"] = opt_.remote ? "https" : "http";
  j["units"] = std::move(units);
  j["user"] = who.name;
  j["version"] = opt_.version;
  return j;
}

base::Result<Reply> Server::ListSecrets(Request& /*r*/) {
  if (secrets_ == nullptr) return base::Json::array();
  return StringList(secrets_->Keys());
}

base::Result<Reply> Server::SetSecret(Request& r) {
  std::string owner;
  std::string field;
  std::string value;
  if (auto st = ReadJsonBody(r,
                             [&](base::ObjectReader& rd) {
                               rd.Get("ownerId", owner);
                               rd.Get("field", field);
                               rd.Get("value", value);
                             });
      !st) {
    return base::Fail(st.error());
  }
  if (owner.empty() || field.empty()) {
    return base::Fail(ApiError(400, "ownerId and field are required"));
  }
  if (secrets_ == nullptr) return base::Fail("the credential store is not open");
  // The record stays when storing fails: the attempt is what it tells.
  Audit(r, "secret-set",
        fmt::format("{}/{} ({})", owner, field, value.empty() ? "cleared" : "set"));
  // The answer is the list as it was before this change.
  std::vector<std::string> before = secrets_->Keys();
  if (auto st = secrets_->Set(owner + "/" + field, value); !st) return base::Fail(st.error());
  return StringList(before);
}

base::Result<Reply> Server::AuditTrail(Request& /*r*/) {
  auto entries = store_->AuditLog(kAuditPage);
  if (!entries) return base::Fail(entries.error());
  base::Json list = base::Json::array();
  for (const store::AuditEntry& e : *entries) list.push_back(store::ToJson(e));
  return list;
}

service::State Server::ServiceQuery() {
  if (services_ == nullptr) {
    service::State s;
    s.manager = "systemd";
    s.detail = std::string(service::kCannotReach) + std::string(kNoServiceControl);
    return s;
  }
  return services_->Query();
}

base::Result<Reply> Server::ServiceState(Request& /*r*/) { return service::ToJson(ServiceQuery()); }

base::Result<Reply> Server::ServiceAction(Request& r) {
  std::string action = r.Param("action");
  if (services_ == nullptr) {
    return base::Fail(
        ApiError(409, std::string(service::kCannotReach) + std::string(kNoServiceControl)));
  }
  // The service runs with the data directory only: no design file, no address, no mode.
  service::Settings settings;
  settings.dataDir = opt_.dataDir;
  if (auto st = services_->Control(action, settings); !st) {
    return base::Fail(ApiError(409, st.error().Message()));
  }
  Audit(r, "service-" + action, "");
  return service::ToJson(services_->Query());
}

base::Status Server::UninstallRoutes() {
  return Handle("POST /api/uninstall", kRoleAdmin, [](Request&) -> base::Result<Reply> {
    return base::Fail(ApiError(409, std::string(kUninstallRefusal)));
  });
}

}  // namespace tarveloquin::api
