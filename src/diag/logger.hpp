// The runtime's one logger. Each entry goes to a memory ring of the newest 2000 entries, to
// gateway.log in the log folder (rotated by size), to standard error when the echo is on, and to
// every subscriber. Readers never parse the file: they ask Recent and Subscribe.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/time.hpp"
#include "diag/log_fn.hpp"

namespace tarveloquin::diag {

inline constexpr std::int64_t kMiB = 1048576;
inline constexpr std::int64_t kDefaultLogMaxBytes = 3 * kMiB;
inline constexpr int kDefaultLogKeep = 5;
inline constexpr std::int64_t kMinLogMaxBytes = kMiB;
inline constexpr std::int64_t kMaxLogMaxBytes = 1024 * kMiB;
inline constexpr int kMaxLogKeep = 50;
inline constexpr std::size_t kLogRingSize = 2000;
inline constexpr std::string_view kLogFileName = "gateway.log";

struct Entry {
  std::uint64_t id = 0;  // 1 for the first entry kept after start, then +1 per kept entry
  base::Time time;       // local time
  std::string level;     // "debug", "info", "warning" or "error"
  std::string message;
};

// {"id":..,"time":"<RFC 3339, local offset>","level":..,"message":..}
base::Json EntryJson(const Entry& e);
// A JSON array (empty list as []).
base::Json EntriesJson(const std::vector<Entry>& entries);

// Number of a level word after lower-casing: debug 0, info 1, warning 2, error 3; -1 otherwise.
int LevelNumber(std::string_view level);

// The file line of an entry: local time with milliseconds and offset, the level in capitals
// padded to 7 columns, the message with its control characters escaped (base::EscapeControls,
// so that no text a caller passes on, a name or a peer's error, can forge a line or drive the
// terminal that reads the file), and a line feed.
std::string FormatLine(const Entry& e);

// Thread-safe; every method may be called from any task. Subscribers run on the logging task
// after the logger's lock is released. The file and the echo are written outside that lock, one
// writer at a time, in id order and never interleaved: the task that logs while nobody writes
// writes out its line and every line queued meanwhile; other tasks only queue theirs (and wait
// only when 8 MiB wait to be written). A slow disk, a rotation or a sync therefore never holds up
// Recent, Subscribe or another task's Log. Close writes out everything queued. The logger reports
// no errors: a folder or file it cannot use leaves it without a file, and the ring, echo and
// subscribers keep working.
class Logger {
 public:
  using Subscriber = std::function<void(const Entry&)>;

  // With a non-empty `dir` the folder is created (mode 0750) and gateway.log is opened for
  // appending (mode 0640); an existing file is continued. `clock` must outlive the logger.
  Logger(std::filesystem::path dir, bool echo, const base::Clock& clock = base::SystemClock());
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Logs one entry. A level word it does not know counts as "info".
  void Log(std::string_view level, std::string_view message);

  template <typename... Args>
  void Logf(std::string_view level, fmt::format_string<Args...> format, Args&&... args) {
    if (!Wants(level)) return;
    Log(level, fmt::format(format, std::forward<Args>(args)...));
  }

  // The bound form handed to components as their log function. It keeps the logger's state
  // alive, so it stays safe to call after the Logger object is gone.
  LogFn Fn() const;

  // Sets the threshold; a word that is not a level leaves it unchanged.
  void SetLevel(std::string_view level);
  // A size above 0 becomes the limit, held to 1 MiB..1 GiB; a count above 0 becomes the number
  // of older files, at most 50. Values of 0 or below change nothing. Applies from the next line.
  void SetRotation(std::int64_t maxBytes, int keep);
  // The current limit in bytes and count of older files.
  std::pair<std::int64_t, int> Rotation() const;
  // dir/gateway.log, or empty when the logger has no folder.
  std::string Path() const;
  // Up to `n` ring entries at or above `level` (an empty or unknown word selects all), newest
  // first.
  std::vector<Entry> Recent(std::string_view level, std::size_t n) const;
  // Files `fn`; the returned remover may be called twice and may outlive the logger.
  std::function<void()> Subscribe(Subscriber fn);
  // Flushes and closes the file. Later entries still reach the ring, the echo and subscribers.
  void Close();

 private:
  struct State;
  bool Wants(std::string_view level) const;

  std::shared_ptr<State> state_;
};

// Creates a logger as the runtime's commands hold it.
std::shared_ptr<Logger> NewLogger(std::filesystem::path dir, bool echo);

}  // namespace tarveloquin::diag
