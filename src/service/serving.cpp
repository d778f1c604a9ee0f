#include "service/serving.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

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

// The record's bytes: a regular file of at most kServingMax bytes, opened without following a link
// and without waiting on a pipe, and its owner; none for anything else.
std::optional<std::pair<std::string, uid_t>> ReadRecordFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::pair<std::string, uid_t>> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= static_cast<off_t>(kServingMax)) {
    std::string text(kServingMax + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that grew past the bound while it was read is no record either.
    if (got <= kServingMax) {
      text.resize(got);
      out.emplace(std::move(text), st.st_uid);
    }
  }
  ::close(fd);
  return out;
}

// The user a process runs as (the owner of its /proc folder); none when it does not exist.
std::optional<uid_t> ProcessUser(std::int64_t pid) {
  struct stat st {};
  if (pid <= 0 || ::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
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
  auto file = ReadRecordFile(ServingPath(dataDir));
  if (!file) return std::nullopt;
  auto j = base::ParseJson(file->first);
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
  // Only the user a runtime runs as writes where it serves: root, the user of the process the
  // record names, or this program's own user. A file another user left names whatever it likes.
  const uid_t owner = file->second;
  if (owner != 0 && owner != ::geteuid() && ProcessUser(s.pid) != owner) return std::nullopt;
  if (auto t = base::ParseRfc3339(started)) s.started = *t;
  return s;
}

bool StillRuns(const Serving& s) {
  auto ticks = ProcessStartTicks(s.pid);
  return ticks && *ticks == s.startTicks;
}

bool RunsProgram(std::int64_t pid, const std::string& program) {
  struct stat want {};
  if (pid <= 0 || ::stat(program.c_str(), &want) != 0) return false;
  struct stat exe {};
  if (::stat(fmt::format("/proc/{}/exe", pid).c_str(), &exe) == 0) {
    return exe.st_dev == want.st_dev && exe.st_ino == want.st_ino;
  }
  return (errno == EACCES || errno == EPERM) && ProcessUser(pid) == 0u;
}

std::optional<Serving> LiveServing(const std::string& dataDir, const std::string& program) {
  auto s = ReadServing(dataDir);
  if (!s || !StillRuns(*s)) return std::nullopt;
  if (!program.empty() && !RunsProgram(s->pid, program)) return std::nullopt;
  return s;
}

}  // namespace tarveloquin::service
