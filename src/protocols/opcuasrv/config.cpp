#include "protocols/opcuasrv/config.hpp"

#include "adapter/destination_config.hpp"
#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"

namespace tarveloquin::protocols::opcuasrv {

namespace {

using adapter::DestinationIssue;

}  // namespace

base::Result<Config> Parse(const base::Json& raw) {
  Config cfg;
  if (!raw.is_null()) {
    if (!raw.is_object()) {
      return base::Fail(adapter::ConfigDecodeError(
          base::Errorf("the configuration is a JSON {}, not an object", base::JsonTypeName(raw))));
    }
    base::ObjectReader r(raw, "");
    r.Get("host", cfg.host);
    r.Get("port", cfg.port);
    r.Get("advertisedHost", cfg.advertisedHost);
    r.Get("serverName", cfg.serverName);
    r.Get("namespaceUri", cfg.namespaceUri);
    r.Get("security", cfg.security);
    r.Get("certFile", cfg.certFile);
    r.Get("keyFile", cfg.keyFile);
    if (auto st = r.Finish(); !st) return base::Fail(adapter::ConfigDecodeError(st.error()));
  }
  cfg.host = std::string(base::TrimSpace(cfg.host));
  if (cfg.serverName.empty()) cfg.serverName = kDefaultServerName;
  if (cfg.namespaceUri.empty()) cfg.namespaceUri = kDefaultNamespaceUri;
  return cfg;
}

std::vector<adapter::Issue> Check(const Config& cfg) {
  std::vector<adapter::Issue> out;
  if (cfg.host.empty()) {
    out.push_back(DestinationIssue(adapter::kLevelError, "host", "listen address is required"));
  }
  if (cfg.port < 1 || cfg.port > 65535) {
    out.push_back(DestinationIssue(adapter::kLevelError, "port", "port must be 1-65535"));
  }
  bool exposed = !cfg.host.empty() && !platform::IsLoopbackHost(cfg.host);
  if (cfg.security == kSecurityNone || cfg.security == kSecurityBoth) {
    if (exposed) {
      out.push_back(DestinationIssue(adapter::kLevelWarning, "security",
                                     "the server offers an unencrypted endpoint to the network; "
                                     "any client can read the tags"));
    }
  } else if (cfg.security == kSecurityEncrypted) {
    if (!platform::IsLoopbackHost(cfg.host)) {
      out.push_back(DestinationIssue(
          adapter::kLevelWarning, "security",
          "traffic is encrypted, but every client certificate is accepted; restrict access with a "
          "firewall"));
    }
  } else {
    out.push_back(DestinationIssue(adapter::kLevelError, "security",
                                   "endpoint security must be none, encrypted or both"));
  }
  if (cfg.certFile.empty() != cfg.keyFile.empty()) {
    out.push_back(
        DestinationIssue(adapter::kLevelError, "certFile",
                         "a custom certificate needs both the certificate file and the key file"));
  }
  return out;
}

std::vector<adapter::Issue> Validate(const base::Json& raw) {
  auto cfg = Parse(raw);
  if (!cfg) {
    return {DestinationIssue(adapter::kLevelError, "config", cfg.error().Message())};
  }
  return Check(*cfg);
}

std::vector<std::string> Hosts(const Config& cfg, const std::function<std::string()>& hostName) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& h) {
    if (h.empty()) return;
    for (const auto& have : out) {
      if (base::EqualFold(have, h)) return;
    }
    out.push_back(h);
  };
  out.push_back(cfg.host);
  add(cfg.advertisedHost);
  if (!platform::IsLoopbackHost(cfg.host) && hostName) add(hostName());
  add("localhost");
  return out;
}

std::string ListenAddress(const Config& cfg) { return platform::JoinHostPort(cfg.host, cfg.port); }

std::string NodeName(std::string_view name) {
  std::string out(base::TrimSpace(name));
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (c == '.' || c == ';' || c == '=' || u < 32) c = '_';
  }
  return out;
}

std::string ApplicationUri(const std::function<std::string()>& hostName) {
  std::string host = hostName ? hostName() : "";
  if (host.empty()) host = "localhost";
  return "urn:" + host + ":tarveloquin:gateway";
}

}  // namespace tarveloquin::protocols::opcuasrv
