#include "timesync/config.hpp"

#include "base/text.hpp"
#include "platform/clock_setter.hpp"

#ifndef TV_TIMESYNC_SERVERS
#define TV_TIMESYNC_SERVERS "time.cloudflare.com,pool.ntp.org"
#endif

namespace tarveloquin::timesync {

std::vector<std::string> DefaultServers() {
  std::vector<std::string> out;
  std::string_view list = TV_TIMESYNC_SERVERS;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = base::TrimSpace(list.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Config Normalize(Config cfg) {
  std::vector<std::string> servers;
  for (const auto& s : cfg.servers) {
    auto trimmed = base::TrimSpace(s);
    if (!trimmed.empty()) servers.emplace_back(trimmed);
  }
  if (servers.empty()) servers = DefaultServers();
  cfg.servers = std::move(servers);
  if (cfg.interval <= base::Duration::zero()) cfg.interval = base::hours(1);
  if (cfg.interval < base::minutes(1)) cfg.interval = base::minutes(1);
  if (cfg.tolerance <= base::Duration::zero()) cfg.tolerance = base::seconds(1);
  return cfg;
}

namespace {

// True when the text is "host:port" or "[address]:port".
bool NamesPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    return close != std::string_view::npos && close + 1 < text.size() && text[close + 1] == ':';
  }
  auto first = text.find(':');
  return first != std::string_view::npos && text.find(':', first + 1) == std::string_view::npos;
}

}  // namespace

std::string Address(std::string_view server) {
  std::string_view text = base::TrimSpace(server);
  if (NamesPort(text)) return std::string(text);
  if (!text.empty() && text.front() == '[') text.remove_prefix(1);
  if (!text.empty() && text.back() == ']') text.remove_suffix(1);
  if (text.find(':') == std::string_view::npos) return std::string(text) + ":123";
  return "[" + std::string(text) + "]:123";
}

ClockRight ClockRightFrom(const std::optional<std::string>& keeper) {
  if (!keeper) return {};
  if (*keeper == "kernel") {
    return {false,
            "the system's own time service keeps this machine's time (the kernel reports the "
            "clock synchronised)"};
  }
  return {false, "the system's own time service (" + *keeper + ") keeps this machine's time"};
}

ClockRight AutoSet() { return ClockRightFrom(platform::SystemTimeKeeper()); }

Config Auto() {
  ClockRight right = AutoSet();
  Config cfg;
  cfg.setClock = right.maySet;
  cfg.note = right.note;
  return Normalize(std::move(cfg));
}

}  // namespace tarveloquin::timesync
