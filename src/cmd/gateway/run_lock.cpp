#include "cmd/gateway/run_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.hpp"

namespace tarveloquin::cmd::gateway {

base::Result<RunLock> RunLock::Acquire(const std::string& dataDir) {
  if (auto st = base::MakeDirs(dataDir, base::kModeDir); !st) {
    return base::Fail(base::Wrapf(st.error(), "cannot create the data directory {}", dataDir));
  }
  const std::filesystem::path path = std::filesystem::path(dataDir) / kRunLockFile;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kModeSecret);
  if (fd < 0) {
    return base::Fail(base::Wrapf(base::ErrnoError("open " + path.string(), errno),
                                  "cannot lock the data directory {}", dataDir));
  }
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return RunLock(fd);
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) {
      return base::Failf(
          "the data directory {} is in use by another running gateway (it holds {}): stop that "
          "one first, or give this one a data directory of its own with --data-dir",
          dataDir, path.string());
    }
    return base::Fail(base::Wrapf(base::ErrnoError("lock " + path.string(), e),
                                  "cannot lock the data directory {}", dataDir));
  }
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor lets go of the lock
}

}  // namespace tarveloquin::cmd::gateway
