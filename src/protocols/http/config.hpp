// The "http" destination's configuration: its form, how it is read and what validation says of it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "adapter/descriptor.hpp"
#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace tarveloquin::protocols::http {

inline constexpr std::string_view kKind = "http";

// The three secret fields ("apiKey", "token", "password") live in the credential store and are not
// part of it.
struct Config {
  std::string url;
  std::string method = "POST";  // trimmed and in upper case once read
  std::string contentType = "application/json";
  std::map<std::string, std::string> headers;
  std::string auth = "none";  // "none", "api-key", "bearer", "basic"
  std::string apiKeyHeader = "X-API-Key";
  std::string username;
  std::int64_t timeoutMs = 5000;
  std::int64_t retries = 2;  // below 0 counts as 0: one attempt
  std::int64_t batchSize = 1;
  std::int64_t batchWaitMs = 1000;
  bool tlsInsecureSkipVerify = false;
};

// The defaults with what `config` sets over them; fails with a ConfigDecodeError.
base::Result<Config> Parse(const base::Json& config);
// The findings on a configuration that reads, in the order the form shows them.
std::vector<adapter::Issue> Validate(const Config& config);

adapter::Descriptor Describe();

}  // namespace tarveloquin::protocols::http
