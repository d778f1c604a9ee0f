#include "protocols/websocket/config.hpp"

#include <tuple>

#include "adapter/destination_config.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/udp.hpp"

namespace tarveloquin::protocols::websocket {

namespace {

constexpr auto kConfigFields = std::tuple{
    base::record::Always("listen", &Config::listen),
    base::record::Always("path", &Config::path),
    base::record::Always("maxClients", &Config::maxClients),
    base::record::Always("auth", &Config::auth),
    base::record::Always("allowedOrigins", &Config::allowedOrigins),
    base::record::Always("tlsCertFile", &Config::tlsCertFile),
    base::record::Always("tlsKeyFile", &Config::tlsKeyFile),
};

}  // namespace

base::Result<Config> Parse(const base::Json& config) {
  auto c = adapter::ReadConfig<Config>(config, kConfigFields);
  if (!c) return c;
  if (!c->path.starts_with('/')) c->path = "/" + c->path;
  if (c->maxClients < 1) c->maxClients = 20;
  return c;
}

std::vector<adapter::Issue> Validate(const Config& c) {
  using adapter::DestinationIssue;
  std::vector<adapter::Issue> out;
  auto hostPort = platform::SplitHostPort(c.listen);
  if (!hostPort || hostPort->second.empty()) {
    out.push_back(DestinationIssue(adapter::kLevelError, "listen",
                                   "listen address must be host:port, e.g. 127.0.0.1:8790"));
  } else if (!platform::IsLoopbackHost(hostPort->first)) {
    if (c.auth == "none") {
      out.push_back(DestinationIssue(adapter::kLevelWarning, "auth",
                                     "the server accepts network clients without authentication"));
    }
    if (c.tlsCertFile.empty()) {
      out.push_back(DestinationIssue(
          adapter::kLevelWarning, "tlsCertFile",
          "the server accepts network clients without TLS; values and the token travel in "
          "clear text"));
    }
  }
  if (c.auth != "none" && c.auth != "token") {
    out.push_back(
        DestinationIssue(adapter::kLevelError, "auth", "authentication must be none or token"));
  }
  if (c.tlsCertFile.empty() != c.tlsKeyFile.empty()) {
    out.push_back(DestinationIssue(adapter::kLevelError, "tlsCertFile",
                                   "TLS needs both the certificate file and the key file"));
  }
  if (c.maxClients > kMaxClientsLimit) {
    out.push_back(
        DestinationIssue(adapter::kLevelError, "maxClients", "maximum clients must be 1-1000"));
  }
  return out;
}

adapter::Descriptor Describe() {
  return {
      .name = std::string(kKind),
      .title = "WebSocket Server",
      .version = "1.0.0",
      .description =
          "Serves live tag values to dashboards and applications over WebSocket "
          "(snapshot on connect, then updates).",
      .capabilities = {.subscribe = true, .publish = true},
      .configSchema =
          {
              {.key = "listen",
               .label = "Listen address",
               .type = "string",
               .required = true,
               .defaultValue = base::Json("127.0.0.1:8790"),
               .help = "Use 0.0.0.0:port to accept clients from the network",
               .group = "Server"},
              {.key = "path",
               .label = "Path",
               .type = "string",
               .defaultValue = base::Json("/ws"),
               .group = "Server"},
              {.key = "maxClients",
               .label = "Maximum clients",
               .type = "number",
               .defaultValue = base::Json(20),
               .group = "Server"},
              {.key = "auth",
               .label = "Authentication",
               .type = "select",
               .defaultValue = base::Json("none"),
               .options = {"none", "token"},
               .group = "Security"},
              {.key = "token",
               .label = "Access token",
               .type = "secret",
               .help = "Clients send it as 'Authorization: Bearer <token>' or as ?token=",
               .group = "Security",
               .showIf = "auth=token"},
              {.key = "allowedOrigins",
               .label = "Allowed browser origins",
               .type = "string",
               .help = "Comma separated, e.g. https://dashboard.example.com. Empty allows any "
                       "origin.",
               .group = "Security"},
              {.key = "tlsCertFile",
               .label = "TLS certificate file (PEM)",
               .type = "string",
               .help = "Set both files to serve wss://",
               .group = "Security"},
              {.key = "tlsKeyFile",
               .label = "TLS private key file (PEM)",
               .type = "string",
               .group = "Security"},
          },
      .model = std::string(adapter::kModelServer),
  };
}

}  // namespace tarveloquin::protocols::websocket
