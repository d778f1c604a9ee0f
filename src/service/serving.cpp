#include "service/serving.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace tarveloquin::service {

namespace {

namespace fs = std::filesystem;

fs::path ServingPath(const std::string& dataDir) { return fs::path(dataDir) / kServingFile; }

// The boot time in seconds since the epoch (/proc/stat "btime"); 0 when unknown.
std::int64_t BootTime() {
  auto text = base::ReadFile("/proc/stat");
  if (!text) return 0;
  constexpr std::string_view kKey = "\nbtime ";
  const auto at = text->find(kKey);
  if (at == std::string::npos) return 0;
  std::int64_t value = 0;
  for (std::size_t i = at + kKey.size(); i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9';
       i++) {
    value = value * 10 + ((*text)[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> ProcessStartTicks(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::ReadFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return std::nullopt;
  // The program's name stands in parentheses and may hold blanks and parentheses itself: the
  // fields are counted after the last closing one. The start is field 22; "state" is field 3.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    field++;
    if (field == 3 && rest.substr(0, end) == "Z") return std::nullopt;  // ended, not yet reaped
    if (field == 22) {
      std::uint64_t value = 0;
      for (char c : rest.substr(0, end)) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return value;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

Serving ThisProcess(std::string_view version) {
  Serving s;
  s.pid = ::getpid();
  s.startTicks = ProcessStartTicks(s.pid).value_or(0);
  const long hz = ::sysconf(_SC_CLK_TCK);
  const std::int64_t boot = BootTime();
  if (boot > 0 && hz > 0) {
    const auto ticks = static_cast<std::int64_t>(s.startTicks);
    s.started = base::Time::FromUnix(boot + ticks / hz, (ticks % hz) * (1'000'000'000 / hz));
  }
  s.version = std::string(version);
  return s;
}

base::Status WriteServing(const std::string& dataDir, const Serving& s) {
  base::Json j = base::Json::object();
  j["url"] = s.url;
  j["address"] = s.address;
  j["asked"] = s.asked;
  j["pid"] = s.pid;
  j["started"] = base::FormatRfc3339Nano(s.started);
  j["startTicks"] = s.startTicks;
  j["service"] = s.service;
  j["version"] = s.version;
  return base::WriteFileAtomic(ServingPath(dataDir), base::WriteJson(j, {.indent = 2}) + "\n");
}

void RemoveServing(const std::string& dataDir) {
  auto s = ReadServing(dataDir);
  if (!s || s->pid != ::getpid()) return;
  std::error_code ec;
  fs::remove(ServingPath(dataDir), ec);
}

std::optional<Serving> ReadServing(const std::string& dataDir) {
  if (dataDir.empty()) return std::nullopt;
  auto text = base::ReadFile(ServingPath(dataDir));
  if (!text) return std::nullopt;
  auto j = base::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  Serving s;
  std::string started;
  base::ObjectReader r(*j, "serving");
  r.Get("url", s.url);
  r.Get("address", s.address);
  r.Get("asked", s.asked);
  r.Get("pid", s.pid);
  r.Get("started", started);
  r.Get("startTicks", s.startTicks);
  r.Get("service", s.service);
  r.Get("version", s.version);
  if (!r.Ok() || s.pid <= 0 || s.address.empty()) return std::nullopt;
  if (auto t = base::ParseRfc3339(started)) s.started = *t;
  return s;
}

bool StillRuns(const Serving& s) {
  auto ticks = ProcessStartTicks(s.pid);
  return ticks && *ticks == s.startTicks;
}

std::optional<Serving> LiveServing(const std::string& dataDir) {
  auto s = ReadServing(dataDir);
  if (!s || !StillRuns(*s)) return std::nullopt;
  return s;
}

}  // namespace tarveloquin::service
