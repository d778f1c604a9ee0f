// The alarm history: every alarm event of this and earlier processes, as one JSON object per line
// of alarms/history.jsonl in the data directory, with the newest events kept in memory for the
// management API.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace tarveloquin::engine {

inline constexpr std::size_t kAlarmHistoryEvents = 2000;        // held in memory
inline constexpr std::int64_t kAlarmHistoryMaxBytes = 4194304;  // the file is rewritten above this
inline constexpr std::size_t kAlarmHistoryMaxLine = 1048576;    // longest line read back

// One alarm event, one line of the history file.
struct AlarmEvent {
  std::uint64_t id = 0;  // 1 more than the highest number given so far
  base::Time time;
  std::string alarmId;
  std::string name;
  std::string event;  // "raised", "cleared" or "acknowledged"
  std::string severity;
  std::string device;           // empty for expression alarms
  std::string tag;              // empty for expression alarms
  base::Json value;             // number, text, boolean or null
  std::optional<double> limit;  // left out when absent
  std::string message;
  std::string user;  // left out when empty

  bool operator==(const AlarmEvent&) const = default;
};

base::Json ToJson(const AlarmEvent& e);
base::Status FromJson(const base::Json& j, std::string path, AlarmEvent& out);

// Created once with the engine and kept for the life of the process; every operation may be
// called from any task. The file is open only while one event is appended or the whole file is
// rewritten, always under the history's own lock, and it calls nothing outside itself while it
// holds that lock.
class AlarmHistory {
 public:
  // Reads alarms/history.jsonl of `dataDir` back: the newest 2000 readable events, numbering
  // continuing above the highest number found. Never fails: a missing or unreadable file gives an
  // empty history.
  explicit AlarmHistory(const std::filesystem::path& dataDir);
  AlarmHistory(const AlarmHistory&) = delete;
  AlarmHistory& operator=(const AlarmHistory&) = delete;

  // Numbers the event, keeps it and appends it to the file. When the append would take the file
  // past 4 MiB the file is rewritten with the events in memory instead. A failure to write leaves
  // the file as it was (the event stays in memory) and is not reported. Returns the event as
  // numbered.
  AlarmEvent Add(AlarmEvent event);

  // The newest `n` events, newest first; all of them when n is 0 or below or above the count.
  std::vector<AlarmEvent> Events(int n) const;

  // Forgets every event and deletes the file. Numbering goes on from where it was.
  void Clear();

  const std::filesystem::path& Path() const { return path_; }

 private:
  // Replaces the file with the events in memory; false when that failed (the old file stays).
  bool RewriteLocked();
  // Appends one line; false when that failed (the file is as it was).
  bool AppendLocked(const std::string& line);

  // Set at construction.
  const std::filesystem::path path_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::deque<AlarmEvent> events_;  // oldest first
  std::uint64_t seq_ = 0;          // highest number given or read
  std::int64_t bytes_ = 0;         // the size the file is believed to have
  bool openLine_ = false;          // the file ends in a line without its line feed
};

}  // namespace tarveloquin::engine
