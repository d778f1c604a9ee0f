// The lock that keeps a second runtime off a data directory one already uses: two runtimes on
// one folder would replay the same disk buffers and push each other off the brokers.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace tarveloquin::cmd::gateway {

// The lock file in the data directory.
inline constexpr const char* kRunLockFile = "gateway.lock";

// An exclusive lock (flock) on the lock file of a data directory, held for the life of the
// object. The operating system lets go of it when the process ends however it ends, so a lock
// file left by a process that died blocks nobody. The descriptor is not inherited by child
// programs.
class RunLock {
 public:
  // Creates the data directory (0750) and the lock file (0600) when missing and takes the lock
  // without waiting. Fails with a sentence for the user when another process holds it.
  static base::Result<RunLock> Acquire(const std::string& dataDir);
  RunLock(RunLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  RunLock(const RunLock&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarveloquin::cmd::gateway
