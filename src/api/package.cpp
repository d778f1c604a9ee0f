#include "api/package.hpp"

#include <string>
#include <utility>
#include <vector>

#include "api/deployments.hpp"
#include "api/server.hpp"
#include "api/zip_writer.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "iotag/iotag.hpp"
#include "store/store.hpp"

namespace tarveloquin::api {

namespace {

// The configuration keys whose texts are written out as certificate members, in this order.
constexpr std::string_view kCertificateKeys[] = {"caCert", "clientCert"};

// Every JSON member: two-space indentation, a final line break, <, > and & escaped.
std::string JsonMember(const base::Json& value, bool sortKeys = false) {
  base::JsonWriteOptions options;
  options.indent = 2;
  options.sortKeys = sortKeys;
  return base::WriteJson(value, options) + "\n";
}

}  // namespace

base::Result<std::string> DeploymentPackage(const project::Project& p, std::int64_t version,
                                            std::string_view runtimeVersion, base::Time now) {
  ZipWriter zip;

  base::Json certificates = base::Json::array();
  for (const project::Destination& d : p.destinations) {
    if (!d.config->is_object()) continue;
    for (std::string_view key : kCertificateKeys) {
      auto it = d.config->find(key);
      if (it == d.config->end() || !it->is_string()) continue;
      const std::string& pem = it->get_ref<const std::string&>();
      if (base::TrimSpace(pem).empty()) continue;
      // Two destinations whose names give one slug give two members of one name, as written.
      std::string name = "certificates/" + SlugName(d.name) + "-" + base::AsciiLower(key) + ".pem";
      if (auto st = zip.Add(name, pem); !st) return base::Fail(st.error());
      certificates.push_back(std::move(name));
    }
  }

  base::Json possibleKeys = base::Json::array();
  for (const project::Destination& d : p.destinations) {
    for (const std::string& key : SecretKeysOf(d.type)) possibleKeys.push_back(d.id + "/" + key);
  }

  base::Json whole = project::ToJson(p);
  base::Json routes = base::Json::object();
  routes["destinations"] = whole["destinations"];
  routes["routes"] = whole["routes"];

  base::Json secrets = base::Json::object();
  secrets["included"] = false;
  secrets["note"] =
      "Credentials are not exported. Set them on the target with: tarveloquin-gateway secrets "
      "set <owner-id> <field>";
  secrets["possibleKeys"] = std::move(possibleKeys);
  base::Json description = base::Json::object();
  description["certificates"] = std::move(certificates);
  description["configVersion"] = version;
  description["createdAt"] = base::FormatRfc3339(now.Utc());
  description["format"] = kDeploymentFormat;
  description["gatewayVersion"] = runtimeVersion;
  description["project"] = p.name;
  description["projectId"] = p.id;
  description["run"] = "tarveloquin-gateway run --config gateway-config.json";
  description["secrets"] = std::move(secrets);

  std::pair<std::string_view, std::string> members[] = {
      {"gateway-config.json", JsonMember(whole)},
      {"io-tag.json", JsonMember(iotag::ToJson(iotag::ExportIoTag(p, now)))},
      {"routes.json", JsonMember(routes)},
      {"deployment.json", JsonMember(description, true)},
  };
  for (const auto& [name, content] : members) {
    if (auto st = zip.Add(name, content); !st) return base::Fail(st.error());
  }
  return zip.Finish();
}

base::Result<Reply> Server::DownloadDeploymentPackage(Request& r) {
  std::int64_t version = VersionParam(r);
  auto p = store_->DeploymentProject(version);
  if (!p) return base::Fail(ApiError(404, p.error().Message()));
  auto zip = DeploymentPackage(*p, version, opt_.version, clock_.Now());
  if (!zip) return base::Fail(zip.error());
  return Reply(RawResponse{"application/zip",
                           fmt::format("{}-v{}-gateway.zip", SlugName(p->name), version),
                           std::move(*zip)});
}

}  // namespace tarveloquin::api
