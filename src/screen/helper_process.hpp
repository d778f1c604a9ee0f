// The helper process's own pieces: one helper per desktop session, and its log file in the
// user's cache folder (its standard error is seen by nobody).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarveloquin::screen {

// Releases the single-instance lock when it goes.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

// Takes this desktop session's helper lock: an flock on "tarveloquin-screen-helper-<session>.lock"
// in XDG_RUNTIME_DIR (the session is logind's for this process, else XDG_SESSION_ID, else the
// display). Null when another helper of the session holds it. Without a runtime folder, or when
// the file cannot be opened, the helper runs unguarded (a lock that guards nothing).
std::unique_ptr<InstanceLock> SingleInstance(bool* anotherRuns);

inline constexpr std::uint64_t kHelperLogLimit = 262144;

// The helper's log: every message goes to standard error, and, unless it repeats the message
// before it, as a time-stamped line to "<cache>/Tarveloquin/screen-helper.log" (the cache folder
// is XDG_CACHE_HOME, else ~/.cache). A file over kHelperLogLimit at the start becomes ".1". A
// crash of the process (a fatal signal) is reported in the same file. Any failure leaves the log
// without a file. Safe from several threads.
class HelperLog {
 public:
  HelperLog();
  ~HelperLog();
  HelperLog(const HelperLog&) = delete;
  HelperLog& operator=(const HelperLog&) = delete;

  void operator()(std::string_view message);
  // The file's path; empty when there is no file.
  const std::string& Path() const { return path_; }

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
  std::string previous_;  // guarded by mu_
};

// The path of the helper's log below a cache folder.
std::string HelperLogPath(std::string_view cacheFolder);

}  // namespace tarveloquin::screen
