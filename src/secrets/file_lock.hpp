// An exclusive advisory lock on a file (flock), held from Acquire to destruction. Used where two
// processes (the running gateway and an administration command) change the same files. Two
// FileLocks of one process on the same file exclude each other too.
#pragma once

#include <filesystem>
#include <memory>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarveloquin::secrets {

class FileLock {
 public:
  // Opens (creating with mode 0600) and locks `path`. While another holder has it, tries again
  // until ctx stops or its deadline passes; it then fails with ctx's error as the cause.
  static base::Result<FileLock> Acquire(const std::filesystem::path& path,
                                        const base::Context& ctx);
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace tarveloquin::secrets
