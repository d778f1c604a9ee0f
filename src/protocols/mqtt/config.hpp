// The "mqtt" destination's settings: reading them, checking them, and the broker address and topic
// forms built from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "protocols/mqtt/url.hpp"

namespace tarveloquin::protocols::mqtt {

inline constexpr std::string_view kDefaultCommandPrefix = "tarveloquin/write";

// The configuration; the secrets "password" and "clientKey" live in the credential store.
struct Config {
  std::string brokerUrl;
  std::string clientId = "tarveloquin-gateway";
  std::string username;
  std::int64_t qos = 1;
  bool retain = false;
  std::int64_t keepAliveSec = 30;
  bool tlsInsecureSkipVerify = false;
  std::string caCert;
  std::string clientCert;
  std::string baseTopic;
  std::optional<bool> commands;  // on unless present and false
  std::string commandPrefix = std::string(kDefaultCommandPrefix);

  bool CommandsOn() const { return commands.value_or(true); }
};

// Reads a configuration over the defaults (null or an empty object gives the defaults); an empty
// command prefix (once "/" is trimmed from both ends) becomes the default.
base::Result<Config> Parse(const base::Json& raw);

// The validator's findings, in the order of the checks: Parse, then Check.
std::vector<adapter::Issue> Validate(const base::Json& raw);
// The findings on a configuration that reads.
std::vector<adapter::Issue> Check(const Config& config);

struct BrokerUrl {
  std::string url;  // for the client: tcp://, ssl://, ws:// or wss://, always with a port
  bool tls = false;
};
// Maps the written scheme (any case) to the client's and adds the scheme's default port.
base::Result<BrokerUrl> NormalizeUrl(std::string_view text);

// The user-info of a URL taken out: the URL without it, and the user and password it held (the
// client library cannot read a URL that carries them).
struct UserInfo {
  std::string url;
  std::string user;
  std::string password;
};
UserInfo TakeUserInfo(std::string_view url);

// The hint appended to connection warnings when the broker address is this device itself.
std::string LoopbackHint(std::string_view brokerUrl);

// `topic` under `baseTopic`, both trimmed of "/" at their ends.
std::string FullTopic(std::string_view baseTopic, std::string_view topic);

}  // namespace tarveloquin::protocols::mqtt
