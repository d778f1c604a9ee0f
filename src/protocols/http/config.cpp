#include "protocols/http/config.hpp"

#include <tuple>

#include "adapter/destination_config.hpp"
#include "base/record.hpp"
#include "base/text.hpp"
#include "platform/host.hpp"
#include "platform/url.hpp"

namespace tarveloquin::protocols::http {

namespace {

constexpr auto kConfigFields = std::tuple{
    base::record::Always("url", &Config::url),
    base::record::Always("method", &Config::method),
    base::record::Always("contentType", &Config::contentType),
    base::record::Always("headers", &Config::headers),
    base::record::Always("auth", &Config::auth),
    base::record::Always("apiKeyHeader", &Config::apiKeyHeader),
    base::record::Always("username", &Config::username),
    base::record::Always("timeoutMs", &Config::timeoutMs),
    base::record::Always("retries", &Config::retries),
    base::record::Always("batchSize", &Config::batchSize),
    base::record::Always("batchWaitMs", &Config::batchWaitMs),
    base::record::Always("tlsInsecureSkipVerify", &Config::tlsInsecureSkipVerify),
};

}  // namespace

base::Result<Config> Parse(const base::Json& config) {
  auto c = adapter::ReadConfig<Config>(config, kConfigFields);
  if (c) c->method = base::AsciiUpper(base::TrimSpace(c->method));
  return c;
}

std::vector<adapter::Issue> Validate(const Config& c) {
  using adapter::DestinationIssue;
  using adapter::kLevelError;
  using adapter::kLevelWarning;
  std::vector<adapter::Issue> out;
  auto url = platform::ParseUrl(c.url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    out.push_back(DestinationIssue(kLevelError, "url", "URL must start with http:// or https://"));
  } else if (url->scheme == "http" && c.auth != "none" && !platform::IsLoopbackHost(url->host)) {
    out.push_back(
        DestinationIssue(kLevelWarning, "url", "credentials are sent over plain http; use https"));
  }
  if (c.method != "POST" && c.method != "PUT" && c.method != "PATCH") {
    out.push_back(DestinationIssue(kLevelError, "method", "method must be POST, PUT or PATCH"));
  }
  if (c.auth != "none" && c.auth != "api-key" && c.auth != "bearer" && c.auth != "basic") {
    out.push_back(DestinationIssue(kLevelError, "auth",
                                   "authentication must be none, api-key, bearer or basic"));
  }
  if (c.timeoutMs < 100 || c.timeoutMs > 120000) {
    out.push_back(DestinationIssue(kLevelError, "timeoutMs", "timeout must be 100-120000 ms"));
  }
  if (c.batchSize < 1 || c.batchSize > 1000) {
    out.push_back(DestinationIssue(kLevelError, "batchSize", "batch size must be 1-1000"));
  }
  if (c.tlsInsecureSkipVerify) {
    out.push_back(
        DestinationIssue(kLevelWarning, "tlsInsecureSkipVerify",
                         "certificate validation is switched off; do not use this in production"));
  }
  return out;
}

adapter::Descriptor Describe() {
  using adapter::Field;
  return {
      .name = std::string(kKind),
      .title = "REST / HTTP",
      .version = "1.0.0",
      .description = "Sends normalized tags to an HTTP endpoint with POST, PUT or PATCH.",
      .capabilities = {.connect = true, .publish = true},
      .configSchema =
          {
              {.key = "url",
               .label = "URL",
               .type = "string",
               .required = true,
               .defaultValue = base::Json("https://example.com/api/telemetry"),
               .group = "Endpoint"},
              {.key = "method",
               .label = "Method",
               .type = "select",
               .defaultValue = base::Json("POST"),
               .options = {"POST", "PUT", "PATCH"},
               .group = "Endpoint"},
              {.key = "contentType",
               .label = "Content type",
               .type = "string",
               .defaultValue = base::Json("application/json"),
               .group = "Endpoint"},
              {.key = "headers", .label = "Headers", .type = "keyvalue", .group = "Endpoint"},
              {.key = "auth",
               .label = "Authentication",
               .type = "select",
               .defaultValue = base::Json("none"),
               .options = {"none", "api-key", "bearer", "basic"},
               .group = "Authentication"},
              {.key = "apiKeyHeader",
               .label = "API key header",
               .type = "string",
               .defaultValue = base::Json("X-API-Key"),
               .group = "Authentication",
               .showIf = "auth=api-key"},
              {.key = "apiKey",
               .label = "API key",
               .type = "secret",
               .group = "Authentication",
               .showIf = "auth=api-key"},
              {.key = "token",
               .label = "Bearer token",
               .type = "secret",
               .group = "Authentication",
               .showIf = "auth=bearer"},
              {.key = "username",
               .label = "Username",
               .type = "string",
               .group = "Authentication",
               .showIf = "auth=basic"},
              {.key = "password",
               .label = "Password",
               .type = "secret",
               .group = "Authentication",
               .showIf = "auth=basic"},
              {.key = "timeoutMs",
               .label = "Timeout (ms)",
               .type = "number",
               .defaultValue = base::Json(5000),
               .group = "Delivery"},
              {.key = "retries",
               .label = "Retries",
               .type = "number",
               .defaultValue = base::Json(2),
               .group = "Delivery"},
              {.key = "batchSize",
               .label = "Batch size",
               .type = "number",
               .defaultValue = base::Json(1),
               .help = "More than 1 sends a JSON array of messages per request",
               .group = "Delivery"},
              {.key = "batchWaitMs",
               .label = "Batch wait (ms)",
               .type = "number",
               .defaultValue = base::Json(1000),
               .help = "Send a partial batch after this long",
               .group = "Delivery"},
              {.key = "tlsInsecureSkipVerify",
               .label = "Skip certificate validation (testing only)",
               .type = "boolean",
               .defaultValue = base::Json(false),
               .group = "Delivery"},
          },
  };
}

}  // namespace tarveloquin::protocols::http
