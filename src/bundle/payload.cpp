#include "bundle/payload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "base/record.hpp"
#include "bundle/document.hpp"

namespace tarveloquin::bundle {
namespace {

namespace record = base::record;

constexpr auto kRuntimeManifestFields = std::tuple{
    record::Always("format", &RuntimeManifest::format),
    record::Always("version", &RuntimeManifest::version),
    record::Always("target", &RuntimeManifest::target),
    record::Always("file", &RuntimeManifest::file),
};

// Closes the descriptor on every way out.
class TrailerFile {
 public:
  explicit TrailerFile(int fd) : fd_(fd) {}
  ~TrailerFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  TrailerFile(const TrailerFile&) = delete;
  TrailerFile& operator=(const TrailerFile&) = delete;

  // Reads exactly out.size() bytes at `offset`; a file that ends early is an error.
  base::Status ReadAt(std::string& out, std::int64_t offset, const std::string& path) const {
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoError("read " + path, errno));
      if (n == 0) return base::Failf("read {}: the file ended early", path);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

base::Json ToJson(const RuntimeManifest& v) { return record::Write(v, kRuntimeManifestFields); }

base::Result<std::optional<std::string>> ReadTrailer(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  TrailerFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoError("stat " + path, errno));
  const std::int64_t size = st.st_size;
  if (size < kTrailerSize) return std::optional<std::string>();
  std::string trailer(static_cast<std::size_t>(kTrailerSize), '\0');
  if (auto read = file.ReadAt(trailer, size - kTrailerSize, path); !read) {
    return base::Fail(read.error());
  }
  if (std::string_view(trailer).substr(8) != kTrailerMagic) return std::optional<std::string>();
  // The length as a signed number: the top bit set reads below zero.
  std::uint64_t raw = 0;
  for (int i = 0; i < 8; i++) raw = (raw << 8) | static_cast<unsigned char>(trailer[i]);
  const auto length = static_cast<std::int64_t>(raw);
  if (length <= 0 || length > size - kTrailerSize) {
    return base::Fail("the installer's payload length is damaged");
  }
  std::string payload(static_cast<std::size_t>(length), '\0');
  if (auto read = file.ReadAt(payload, size - kTrailerSize - length, path); !read) {
    return base::Fail(read.error());
  }
  return std::optional<std::string>(std::move(payload));
}

base::Result<RuntimeManifest> ParseRuntimeManifest(std::string_view data) {
  RuntimeManifest out;
  if (base::Status read = detail::ReadDocument(data, out, kRuntimeManifestFields); !read) {
    return base::Fail(base::Wrapf(read.error(), "{} is not valid JSON", kRuntimeManifestName));
  }
  if (out.format != kRuntimeFormat || out.file.empty() || out.version.empty()) {
    return base::Failf("{} is not a runtime manifest", kRuntimeManifestName);
  }
  return out;
}

}  // namespace tarveloquin::bundle
