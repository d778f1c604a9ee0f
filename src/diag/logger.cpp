#include "diag/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/listeners.hpp"
#include "base/text.hpp"
#include "diag/ring.hpp"

namespace tarveloquin::diag {

namespace {

constexpr std::array<std::string_view, 4> kLevelWords = {"debug", "info", "warning", "error"};
constexpr std::array<std::string_view, 4> kLevelCaps = {"DEBUG", "INFO", "WARNING", "ERROR"};
constexpr int kInfo = 1;

// Writes what it can; returns the number of bytes written.
std::size_t WriteSome(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

int LevelNumber(std::string_view level) {
  std::string lower = base::AsciiLower(level);
  for (std::size_t i = 0; i < kLevelWords.size(); i++) {
    if (lower == kLevelWords[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string FormatLine(const Entry& e) {
  int n = LevelNumber(e.level);
  std::string_view caps = kLevelCaps[static_cast<std::size_t>(n < 0 ? kInfo : n)];
  return fmt::format("{} {:<7} {}\n", base::FormatLogTime(e.time), caps,
                     base::EscapeControls(e.message));
}

base::Json EntryJson(const Entry& e) {
  base::Json j = base::Json::object();
  j["id"] = e.id;
  j["time"] = base::FormatRfc3339Nano(e.time.Local());
  j["level"] = e.level;
  j["message"] = e.message;
  return j;
}

base::Json EntriesJson(const std::vector<Entry>& entries) {
  base::Json j = base::Json::array();
  for (const auto& e : entries) j.push_back(EntryJson(e));
  return j;
}

// Lines reach the file and the echo through one writer at a time, outside the lock: a task that
// logs while no one writes becomes the writer and writes out every line queued until the queue
// is empty, its own first; tasks that log meanwhile only queue their line. So a slow disk, a
// rotation or a sync never holds up the tasks that log, and lines keep the order of their ids.
struct Logger::State {
  State(std::filesystem::path d, bool e, const base::Clock& c)
      : clock(c), dir(std::move(d)), echo(e) {}

  // Opens dir/gateway.log for appending; on failure the logger has no file. Only the writer (or
  // the constructor) calls it.
  void OpenFile() {
    std::string path = (dir / kLogFileName).string();
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::kModeFile);
    if (f < 0) return;
    struct stat st {};
    if (::fstat(f, &st) != 0) {
      ::close(f);
      return;
    }
    fd = f;
    size = st.st_size;
  }

  void CloseFile() {
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
    fd = -1;
  }

  std::filesystem::path Numbered(int i) const {
    return dir / (std::string(kLogFileName) + "." + std::to_string(i));
  }

  // gateway.log.keep-1 .. .1 move up by one, gateway.log becomes .1, and a new file starts.
  // Failures of the deletion and renames are ignored: a missing older file is simply skipped.
  void Rotate(int keepFiles) {
    CloseFile();
    std::error_code ec;
    std::filesystem::remove(Numbered(keepFiles), ec);
    for (int i = keepFiles - 1; i >= 1; i--) {
      std::filesystem::rename(Numbered(i), Numbered(i + 1), ec);
    }
    std::filesystem::rename(dir / kLogFileName, Numbered(1), ec);
    size = 0;
    OpenFile();
  }

  // Writes out the queue until it is empty. Called with `lock` held and `writing` claimed by the
  // caller; the lock is let go around the writes.
  void WriteOut(std::unique_lock<std::mutex>& lock) {
    while (!queue.empty()) {
      std::vector<std::string> lines;
      lines.swap(queue);
      queuedBytes = 0;
      const std::int64_t limit = maxSize;
      const int keepFiles = keep;
      lock.unlock();
      written.notify_all();
      for (const auto& line : lines) {
        if (fd >= 0 && size + static_cast<std::int64_t>(line.size()) > limit) Rotate(keepFiles);
        if (fd >= 0) size += static_cast<std::int64_t>(WriteSome(fd, line));
        if (echo) WriteSome(STDERR_FILENO, line);
      }
      lock.lock();
    }
  }

  void Log(std::string_view levelWord, std::string_view message) {
    int n = LevelNumber(levelWord);
    if (n < 0) n = kInfo;
    base::Listeners<const Entry&>::Snapshot subscribers;
    Entry entry;
    {
      std::unique_lock lock(mu);
      if (n < level) return;
      // A writer stuck on the disk holds up the tasks that log only once this much waits.
      // Waiting before the id is taken keeps the queue in id order.
      written.wait(lock, [&] { return !writing || queuedBytes < kMaxQueuedBytes; });
      entry.id = ++seq;
      entry.time = clock.Now().Local();
      entry.level = std::string(kLevelWords[static_cast<std::size_t>(n)]);
      entry.message = std::string(message);
      ring.Push(entry);
      if (fileOpen || echo) {
        std::string line = FormatLine(entry);
        queuedBytes += line.size();
        queue.push_back(std::move(line));
        if (!writing) {
          writing = true;
          WriteOut(lock);
          writing = false;
          written.notify_all();
        }
      }
      subscribers = subs.Current();
    }
    subscribers.Notify(entry);
  }

  // Writes out what is queued, then syncs and closes the file. Later lines go to the echo only.
  void Close() {
    std::unique_lock lock(mu);
    fileOpen = false;
    written.wait(lock, [&] { return !writing; });
    writing = true;
    WriteOut(lock);
    lock.unlock();
    CloseFile();
    lock.lock();
    WriteOut(lock);  // echo lines queued while the file was closed
    writing = false;
    lock.unlock();
    written.notify_all();
  }

  static constexpr std::size_t kMaxQueuedBytes = 8 * kMiB;

  // Set at construction.
  const base::Clock& clock;
  const std::filesystem::path dir;  // empty: no file
  const bool echo;

  // Owned by the writer (the task that set `writing`), or by the constructor before any.
  int fd = -1;
  std::int64_t size = 0;

  mutable std::mutex mu;
  std::condition_variable written;  // a batch was taken from the queue, or the writer finished
  // Guarded by mu.
  bool fileOpen = false;           // lines are queued for the file
  bool writing = false;            // a task is writing the queue out
  std::vector<std::string> queue;  // formatted lines not yet written, in id order
  std::size_t queuedBytes = 0;
  std::int64_t maxSize = kDefaultLogMaxBytes;
  int keep = kDefaultLogKeep;
  int level = kInfo;
  CircularBuffer<Entry> ring{kLogRingSize};
  std::uint64_t seq = 0;
  base::Listeners<const Entry&> subs;
};

Logger::Logger(std::filesystem::path dir, bool echo, const base::Clock& clock)
    : state_(std::make_shared<State>(std::move(dir), echo, clock)) {
  if (state_->dir.empty()) return;
  if (!base::MakeDirs(state_->dir, base::kModeDir)) return;
  state_->OpenFile();
  state_->fileOpen = state_->fd >= 0;
}

Logger::~Logger() { Close(); }

void Logger::Log(std::string_view level, std::string_view message) { state_->Log(level, message); }

bool Logger::Wants(std::string_view level) const {
  int n = LevelNumber(level);
  if (n < 0) n = kInfo;
  std::lock_guard lock(state_->mu);
  return n >= state_->level;
}

LogFn Logger::Fn() const {
  return [state = state_](std::string_view level, std::string_view message) {
    state->Log(level, message);
  };
}

void Logger::SetLevel(std::string_view level) {
  int n = LevelNumber(level);
  if (n < 0) return;
  std::lock_guard lock(state_->mu);
  state_->level = n;
}

void Logger::SetRotation(std::int64_t maxBytes, int keep) {
  std::lock_guard lock(state_->mu);
  if (maxBytes > 0) state_->maxSize = std::clamp(maxBytes, kMinLogMaxBytes, kMaxLogMaxBytes);
  if (keep > 0) state_->keep = std::min(keep, kMaxLogKeep);
}

std::pair<std::int64_t, int> Logger::Rotation() const {
  std::lock_guard lock(state_->mu);
  return {state_->maxSize, state_->keep};
}

std::string Logger::Path() const {
  if (state_->dir.empty()) return "";
  return (state_->dir / kLogFileName).string();
}

std::vector<Entry> Logger::Recent(std::string_view level, std::size_t n) const {
  int min = std::max(LevelNumber(level), 0);
  std::vector<Entry> out;
  std::lock_guard lock(state_->mu);
  const auto& ring = state_->ring;
  for (std::size_t i = ring.Size(); i > 0 && out.size() < n; i--) {
    const Entry& e = ring.At(i - 1);
    if (LevelNumber(e.level) >= min) out.push_back(e);
  }
  return out;
}

std::function<void()> Logger::Subscribe(Subscriber fn) { return state_->subs.Add(std::move(fn)); }

void Logger::Close() { state_->Close(); }

std::shared_ptr<Logger> NewLogger(std::filesystem::path dir, bool echo) {
  return std::make_shared<Logger>(std::move(dir), echo);
}

}  // namespace tarveloquin::diag
