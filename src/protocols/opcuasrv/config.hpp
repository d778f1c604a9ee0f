// The "opcua" destination's settings: reading them over the defaults, checking them, and the
// names derived from them (endpoint host names, node-id names, the application URI).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/host.hpp"

namespace tarveloquin::protocols::opcuasrv {

inline constexpr std::string_view kDefaultHost = "127.0.0.1";
inline constexpr std::int64_t kDefaultPort = 4840;
inline constexpr std::string_view kDefaultServerName = "Veltrane";
inline constexpr std::string_view kDefaultNamespaceUri = "urn:tarveloquin:gateway:tags";

inline constexpr std::string_view kSecurityNone = "none";
inline constexpr std::string_view kSecurityEncrypted = "encrypted";
inline constexpr std::string_view kSecurityBoth = "both";

struct Config {
  std::string host = std::string(kDefaultHost);  // trimmed
  std::int64_t port = kDefaultPort;
  std::string advertisedHost;
  std::string serverName = std::string(kDefaultServerName);      // never empty after Parse
  std::string namespaceUri = std::string(kDefaultNamespaceUri);  // never empty after Parse
  std::string security = std::string(kSecurityNone);
  std::string certFile;
  std::string keyFile;

  bool OffersNone() const { return security == kSecurityNone || security == kSecurityBoth; }
  bool OffersEncrypted() const {
    return security == kSecurityEncrypted || security == kSecurityBoth;
  }
};

// Reads a configuration over the defaults (null gives the defaults). A configuration that does not
// decode fails with adapter::ConfigDecodeError.
base::Result<Config> Parse(const base::Json& raw);

// The findings on a configuration that reads, in the order of the checks.
std::vector<adapter::Issue> Check(const Config& cfg);

// The validator: Parse, then Check.
std::vector<adapter::Issue> Validate(const base::Json& raw);

// The endpoint host names: the host, the advertised host, the machine's name (only when the host
// is not a loopback host) and "localhost", each once regardless of letter case.
std::vector<std::string> Hosts(const Config& cfg,
                               const std::function<std::string()>& hostName = platform::HostName);

// "host:port", the host in brackets when it holds a colon.
std::string ListenAddress(const Config& cfg);

// The node-id form of a name: trimmed, with ".", ";", "=" and control characters made "_".
std::string NodeName(std::string_view name);

// "urn:<host>:tarveloquin:gateway", with "localhost" when the host name cannot be read.
std::string ApplicationUri(const std::function<std::string()>& hostName = platform::HostName);

}  // namespace tarveloquin::protocols::opcuasrv
