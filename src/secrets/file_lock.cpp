#include "secrets/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/clock.hpp"
#include "base/files.hpp"

namespace tarveloquin::secrets {

base::Result<FileLock> FileLock::Acquire(const std::filesystem::path& path,
                                         const base::Context& ctx) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, base::kModeSecret);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path.string(), errno));
  // flock cannot wait with a deadline: it is tried without waiting, with short pauses between
  // tries (a holder keeps it for one read and write of a small file).
  base::Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return base::Fail(base::ErrnoError("lock " + path.string(), e));
    }
    if (base::SystemClock().Sleep(ctx, pause) == base::Wake::kStopped) {
      ::close(fd);
      auto err = ctx.Err();
      return base::Fail(base::Wrapf(err ? *err : base::Error("stopped"),
                                    "lock {}: another process holds it", path.string()));
    }
    pause = std::min<base::Duration>(pause * 2, std::chrono::milliseconds(20));
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace tarveloquin::secrets
