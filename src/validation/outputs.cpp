// The local API, the destinations and the project's settings.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "adapter/registry.hpp"
#include "base/text.hpp"
#include "localapi/loopback.hpp"
#include "project/normalize.hpp"
#include "validation/pass.hpp"

namespace tarveloquin::validation {

namespace {

constexpr std::string_view kLocalApiId = "local-api";
constexpr std::string_view kLocalApiName = "Local API";
constexpr std::int64_t kMaxBufferMb = 10240;
constexpr std::int64_t kMaxLogSizeMb = 1024;
constexpr std::int64_t kMaxLogFiles = 50;

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits "host:port" as network addresses are split: the port follows the last colon, and a host
// holding colons stands in square brackets, which are removed. The port is a decimal number
// 1-65535.
std::optional<HostPort> SplitListen(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  if (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), value};
}

}  // namespace

void CheckLocalApi(Pass& pass) {
  const project::Project& p = pass.project;
  if (!p.localApi) return;
  const project::LocalAPIHTTP& http = p.localApi->http;
  auto warn = [&](std::string_view field, std::string message) {
    pass.Warning(kScopeLocalApi, kLocalApiId, kLocalApiName, field, std::move(message));
  };
  std::optional<HostPort> listen = SplitListen(base::TrimSpace(http.listen));
  if (!listen) {
    pass.Error(
        kScopeLocalApi, kLocalApiId, kLocalApiName, "listen",
        fmt::format("listen must be host:port, for example {}", project::kDefaultLocalApiListen));
  } else if (!localapi::IsLoopback(listen->host)) {
    warn("listen", fmt::format("listens on {}, not on 127.0.0.1: device writes become reachable "
                               "from the network",
                               listen->host));
    if (!http.requireToken && !http.writeDevices.empty()) {
      warn("requireToken",
           "any host on the network can write to devices without a token; turn requireToken on");
    }
  }
  for (const std::string& id : http.writeDevices) {
    if (pass.index.Device(id) == nullptr) {
      warn("writeDevices",
           fmt::format("may write to {}, which is not a device of this design", base::Quote(id)));
    }
  }
  if (!http.allowRead && http.writeDevices.empty()) {
    warn("allowRead", "allows neither reads nor writes, so a program can do nothing with it");
  }
}

void CheckDestinations(Pass& pass) {
  for (const project::Destination& d : pass.project.destinations) {
    pass.CheckIdentifier(kScopeDestination, d.id, d.name);
    pass.destinations.insert_or_assign(d.id, &d);
    if (base::TrimSpace(d.name).empty()) {
      pass.Error(kScopeDestination, d.id, d.name, "name", "destination needs a name");
    }
    for (adapter::Issue issue : adapter::ValidateDestination(d.type, d.config)) {
      issue.id = d.id;
      issue.name = d.name;
      pass.issues.push_back(std::move(issue));
    }
    const project::StoreForward& sf = d.storeForward;
    if (!sf.enabled) continue;
    std::optional<adapter::Descriptor> kind = adapter::Lookup(d.type);
    // A tag server keeps no queue of messages, so it has no buffer to size.
    if (kind && kind->model == "server") continue;
    if (sf.maxSizeMb < 1 || sf.maxSizeMb > kMaxBufferMb) {
      pass.Error(kScopeDestination, d.id, d.name, "storeForward.maxSizeMb",
                 "buffer size must be 1-10240 MB");
    }
    if (sf.overflow != "drop-oldest" && sf.overflow != "stop-buffering" && sf.overflow != "alarm") {
      pass.Error(kScopeDestination, d.id, d.name, "storeForward.overflow",
                 "overflow policy must be drop-oldest, stop-buffering or alarm");
    }
  }
}

void CheckSettings(Pass& pass) {
  const project::Settings& s = pass.project.settings;
  if (s.logMaxSizeMb < 0 || s.logMaxSizeMb > kMaxLogSizeMb) {
    pass.Error(kScopeSettings, "", "", "logMaxSizeMb",
               "log file size must be 1-1024 MB (0 keeps the runtime's setting)");
  }
  if (s.logFiles < 0 || s.logFiles > kMaxLogFiles) {
    pass.Error(kScopeSettings, "", "", "logFiles",
               "rotated log files must be 1-50 (0 keeps the runtime's setting)");
  }
}

}  // namespace tarveloquin::validation
