#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

namespace tarveloquin::base {

namespace {
Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                       std::string_view tempSuffix) {
  std::string tmp = path.string() + std::string(tempSuffix);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + tmp, errno));
  // An existing temporary file keeps its old mode through O_CREAT; set it explicitly.
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("chmod " + tmp, e));
  }
  if (auto st = WriteAll(fd, data, tmp); !st) {
    ::close(fd);
    return st;
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("sync " + tmp, e));
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Fail(ErrnoError("rename " + tmp, errno));
  }
  // Make the rename itself durable.
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  const std::string name = path.string();
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + name, errno));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(ErrnoError("chmod " + name, e));
  }
  if (auto st = WriteAll(fd, data, name); !st) {
    ::close(fd);
    return st;
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close " + name, errno));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err = ErrnoError("open " + path.string(), e);
    if (e == ENOENT) err = err.WithKind(kNotFound);
    return Fail(err);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path.string(), e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || part == "/") continue;
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(ErrnoError("mkdir " + partial.string(), errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Failf("{} is not a folder", dir.string());
  return {};
}

Status SafePathComponent(std::string_view name) {
  bool bad = name.empty() || name == "." || name == ".." || name.size() > 255;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || b < 0x20 || b == 0x7f) bad = true;
  }
  if (bad) return Failf("{} cannot be used as a file name", Quote(name));
  return {};
}

}  // namespace tarveloquin::base
