#include "project/signins.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace tarveloquin::project {
namespace {

// The settings of a destination's configuration that say which credential it needs. Missing keys,
// and keys of another type, count as empty or 0.
struct DestinationSettings {
  std::string auth, url, username, brokerUrl, listen, dialect, host, database;
  std::int64_t port = 0;

  explicit DestinationSettings(const base::Json& config) {
    auto text = [&](std::string_view key) {
      const base::Json* v = base::FindKey(config, key);
      return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
    };
    auth = text("auth");
    url = text("url");
    username = std::string(base::TrimSpace(text("username")));
    brokerUrl = text("brokerUrl");
    listen = text("listen");
    dialect = text("dialect");
    host = text("host");
    database = text("database");
    if (const base::Json* v = base::FindKey(config, "port"); v != nullptr) {
      port = base::JsonInt64(*v).value_or(0);
    }
  }
};

void AddDestination(const Destination& d, std::vector<SignIn>& out) {
  DestinationSettings s(d.config);  // FindKey gives nothing when config is not an object
  auto add = [&](std::string field, std::string what, std::string server, std::string user) {
    out.push_back(SignIn{d.id, std::move(field), std::move(what), d.name, std::move(server),
                         std::move(user)});
  };
  if (d.type == "http") {
    if (s.auth == "basic") {
      add("password", "password", s.url, s.username);
    } else if (s.auth == "bearer") {
      add("token", "bearer token", s.url, "");
    } else if (s.auth == "api-key") {
      add("apiKey", "API key", s.url, "");
    }
  } else if (d.type == "mqtt") {
    if (!s.username.empty()) add("password", "password", s.brokerUrl, s.username);
  } else if (d.type == "websocket") {
    if (s.auth == "token") add("token", "access token", "ws://" + s.listen, "");
  } else if (d.type == "sql") {
    if (!s.username.empty() && !s.dialect.empty() && s.dialect != "sqlite") {
      add("password", "password", SqlServer(s.dialect, s.host, s.port, s.database), s.username);
    }
  }
}

}  // namespace

std::string SqlServer(std::string_view dialect, std::string_view host, std::int64_t port,
                      std::string_view database) {
  std::string_view shown = dialect;
  std::int64_t defaultPort = 0;
  if (dialect == "postgres") {
    shown = "PostgreSQL";
    defaultPort = 5432;
  } else if (dialect == "mysql") {
    shown = "MySQL";
    defaultPort = 3306;
  } else if (dialect == "sqlserver") {
    shown = "SQL Server";
    defaultPort = 1433;
  }
  return fmt::format("{} {}:{}/{}", shown, host.empty() ? "localhost" : host,
                     port == 0 ? defaultPort : port, database);
}

std::vector<SignIn> SignIns(const Project& p) {
  std::vector<SignIn> out;
  for (const Destination& d : p.destinations) {
    if (d.enabled) AddDestination(d, out);
  }
  for (const Device& dev : p.devices) {
    if (!dev.enabled || dev.protocol != "mqtt-in") continue;
    std::string user(base::TrimSpace(dev.username));
    if (user.empty()) continue;
    std::int64_t port = dev.port >= 1 ? dev.port : (dev.tls ? 8883 : 1883);
    out.push_back(SignIn{dev.id, "password", "password", dev.name,
                         fmt::format("{}://{}:{}", dev.tls ? "mqtts" : "mqtt", dev.host, port),
                         std::move(user)});
  }
  if (p.localApi && p.localApi->http.requireToken) {
    std::string listen(base::TrimSpace(p.localApi->http.listen));
    if (listen.empty()) listen = "127.0.0.1:8090";
    out.push_back(
        SignIn{"local-api", "token", "access token", "Local API", "http://" + listen, ""});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SignIn& a, const SignIn& b) { return a.name < b.name; });
  return out;
}

}  // namespace tarveloquin::project
