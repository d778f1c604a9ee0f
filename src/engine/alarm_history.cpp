#include "engine/alarm_history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/files.hpp"
#include "base/record.hpp"

namespace tarveloquin::engine {

using base::Json;
namespace record = base::record;

namespace {

constexpr auto kAlarmEventFields = std::tuple{
    record::Always("id", &AlarmEvent::id),
    record::Always("time", &AlarmEvent::time),
    record::Always("alarmId", &AlarmEvent::alarmId),
    record::Always("name", &AlarmEvent::name),
    record::Always("event", &AlarmEvent::event),
    record::Always("severity", &AlarmEvent::severity),
    record::Always("device", &AlarmEvent::device),
    record::Always("tag", &AlarmEvent::tag),
    record::Always("value", &AlarmEvent::value),
    record::IfSet("limit", &AlarmEvent::limit),
    record::Always("message", &AlarmEvent::message),
    record::IfSet("user", &AlarmEvent::user),
};

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteBuffer = 4096;

std::string EncodeLine(const AlarmEvent& e) {
  std::string line = base::WriteJson(ToJson(e));
  line.push_back('\n');
  return line;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Opens a file for reading that is a plain file, without following a link put in its place.
int OpenForReading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
}

}  // namespace

Json ToJson(const AlarmEvent& e) { return record::Write(e, kAlarmEventFields); }

base::Status FromJson(const Json& j, std::string path, AlarmEvent& out) {
  return record::Read(j, std::move(path), out, kAlarmEventFields);
}

AlarmHistory::AlarmHistory(const std::filesystem::path& dataDir)
    : path_(dataDir / "alarms" / "history.jsonl") {
  int fd = OpenForReading(path_);
  if (fd < 0) return;
  std::string line;
  std::string chunk(kReadChunk, '\0');
  bool complete = true;  // the file was read to its end
  auto take = [&](const std::string& text) {
    auto parsed = base::ParseJson(text);
    if (!parsed) return;
    AlarmEvent e;
    if (!FromJson(*parsed, "event", e) || e.alarmId.empty()) return;
    seq_ = std::max(seq_, e.id);
    events_.push_back(std::move(e));
    if (events_.size() > kAlarmHistoryEvents) events_.pop_front();
  };
  while (complete) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      complete = false;
      break;
    }
    if (n == 0) break;
    std::string_view rest(chunk.data(), static_cast<std::size_t>(n));
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::size_t piece = nl == std::string_view::npos ? rest.size() : nl;
      if (line.size() + piece > kAlarmHistoryMaxLine) {
        complete = false;
        break;
      }
      line.append(rest.substr(0, piece));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      bytes_ += static_cast<std::int64_t>(line.size()) + 1;
      take(line);
      line.clear();
    }
  }
  ::close(fd);
  if (complete && !line.empty()) {
    // A last line without its line feed (an append cut short): the next append first ends it,
    // so the new event does not run into it.
    bytes_ += static_cast<std::int64_t>(line.size());
    openLine_ = true;
    take(line);
  }
  if (!complete) {
    // Reading stopped at an over-long line or an error: events appended behind it would never be
    // read back, so the next event rewrites the file from memory instead.
    bytes_ = kAlarmHistoryMaxBytes + 1;
  }
}

AlarmEvent AlarmHistory::Add(AlarmEvent event) {
  std::lock_guard lock(mu_);
  event.id = ++seq_;
  events_.push_back(event);
  if (events_.size() > kAlarmHistoryEvents) events_.pop_front();
  std::string line = EncodeLine(event);
  if (openLine_) line.insert(line.begin(), '\n');
  if (bytes_ + static_cast<std::int64_t>(line.size()) > kAlarmHistoryMaxBytes) {
    RewriteLocked();
  } else {
    AppendLocked(line);
  }
  return event;
}

bool AlarmHistory::AppendLocked(const std::string& line) {
  if (!base::MakeDirs(path_.parent_path(), base::kModeDir)) return false;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  base::kModeFile);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool ok = WriteAll(fd, line);
  if (!ok) {
    // Cut a partial line off again, so the file stays a list of whole lines.
    (void)::ftruncate(fd, st.st_size);
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return false;
  bytes_ += static_cast<std::int64_t>(line.size());
  openLine_ = false;
  return true;
}

bool AlarmHistory::RewriteLocked() {
  if (!base::MakeDirs(path_.parent_path(), base::kModeDir)) return false;
  std::string tmp = path_.string() + ".tmp";
  // A temporary file left by an earlier crash is removed; the new one is created exclusively, so
  // nothing put in its place (a link) is written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
  int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, base::kModeFile);
  if (fd < 0) return false;
  std::string buffer;
  buffer.reserve(kWriteBuffer * 2);
  std::int64_t written = 0;
  bool ok = true;
  for (const AlarmEvent& e : events_) {
    std::string line = EncodeLine(e);
    written += static_cast<std::int64_t>(line.size());
    buffer += line;
    if (buffer.size() >= kWriteBuffer) {
      ok = WriteAll(fd, buffer);
      buffer.clear();
      if (!ok) break;
    }
  }
  if (ok) ok = WriteAll(fd, buffer);
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(tmp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  bytes_ = written;
  openLine_ = false;
  return true;
}

std::vector<AlarmEvent> AlarmHistory::Events(int n) const {
  std::lock_guard lock(mu_);
  std::size_t count = events_.size();
  if (n > 0 && static_cast<std::size_t>(n) < count) count = static_cast<std::size_t>(n);
  std::vector<AlarmEvent> out;
  out.reserve(count);
  for (auto it = events_.rbegin(); it != events_.rend() && out.size() < count; ++it) {
    out.push_back(*it);
  }
  return out;
}

void AlarmHistory::Clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  bytes_ = 0;
  openLine_ = false;
  ::unlink(path_.c_str());
}

}  // namespace tarveloquin::engine
