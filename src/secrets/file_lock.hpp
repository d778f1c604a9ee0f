// An exclusive advisory lock on a file (flock), held from Acquire to destruction. Used where two
// processes (the running gateway and an administration command) change the same files.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.hpp"

namespace tarveloquin::secrets {

class FileLock {
 public:
  // Opens (creating with mode 0600) and locks `path`, waiting for another holder to let go.
  static base::Result<FileLock> Acquire(const std::filesystem::path& path);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarveloquin::secrets
