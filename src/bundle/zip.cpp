#include "bundle/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace tarveloquin::bundle {
namespace {

struct ArchiveDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct MemberClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ErrorFini {
  void operator()(zip_error_t* e) const { zip_error_fini(e); }
};

constexpr std::size_t kReadChunk = 64 * 1024;

std::string ErrorText(zip_error_t* err) { return zip_error_strerror(err); }

// What an entry is, from its name and, where the archive was made on a Unix system, the file type
// in its external attributes.
enum class EntryType : unsigned char { kFile, kFolder, kOther };

EntryType TypeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  if (name.ends_with('/')) return EntryType::kFolder;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0 ||
      opsys != ZIP_OPSYS_UNIX) {
    return EntryType::kFile;
  }
  const std::uint32_t type = (attributes >> 16) & S_IFMT;
  if (type == 0 || type == S_IFREG) return EntryType::kFile;
  if (type == S_IFDIR) return EntryType::kFolder;
  return EntryType::kOther;
}

// The directory record of entry `i`, its name included.
base::Result<zip_stat_t> StatEntry(zip_t* archive, zip_int64_t i) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_NAME) == 0) {
    return base::Failf("entry {}: {}", i, zip_strerror(archive));
  }
  return stat;
}

// Reads one member through `chunk` and hands each piece to `take`, counting it against `left`:
// false when the member would pass it. `claimed` is the size the directory gives (-1: none).
base::Result<bool> ReadMember(zip_t* archive, zip_uint64_t index, const std::string& name,
                              std::int64_t claimed, std::string& chunk, std::int64_t& left,
                              const std::function<base::Status(std::string_view)>& take) {
  std::unique_ptr<zip_file_t, MemberClose> member(zip_fopen_index(archive, index, 0));
  if (!member) return base::Failf("{}: {}", base::Quote(name), zip_strerror(archive));
  std::int64_t got = 0;
  for (;;) {
    // One byte beyond what is left tells a member that would pass the limit.
    const std::size_t want =
        std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(left) + 1);
    const zip_int64_t n = zip_fread(member.get(), chunk.data(), want);
    if (n < 0) return base::Failf("{}: {}", base::Quote(name), zip_file_strerror(member.get()));
    if (n == 0) break;
    left -= n;
    if (left < 0) return false;
    got += n;
    if (auto ok = take(std::string_view(chunk.data(), static_cast<std::size_t>(n))); !ok) {
      return base::Fail(std::move(ok.error()));
    }
  }
  // libzip stops at the end of the compressed data whatever the directory said; a member that
  // comes out shorter or longer than claimed is damaged.
  if (claimed >= 0 && got != claimed) {
    return base::Failf("{}: the member is not as long as the archive's directory says",
                       base::Quote(name));
  }
  return true;
}

// Whether the archive gives an entry any execute bit (Unix attributes only).
bool Executable(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  return zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) == 0 &&
         opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

// The folders of a stored name ("/" between them), or none when the name is absolute or climbs.
// Empty and "." parts are dropped.
std::optional<std::vector<std::string>> NameParts(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!name.empty()) {
    const std::size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

class UnzipFd {
 public:
  explicit UnzipFd(int fd) : fd_(fd) {}
  UnzipFd(const UnzipFd&) = delete;
  UnzipFd& operator=(const UnzipFd&) = delete;
  ~UnzipFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens (making it where missing) the folder `parts[0..count)` below `root`, never through a link.
base::Result<int> OpenFolder(int root, const std::vector<std::string>& parts, std::size_t count) {
  UnzipFd at(::dup(root));
  if (at.Get() < 0) return base::Fail(base::ErrnoError("dup", errno));
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(at.Get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("make folder " + base::Quote(parts[i]), errno));
    }
    const int next =
        ::openat(at.Get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return base::Fail(base::ErrnoError("open folder " + base::Quote(parts[i]), errno));
    ::close(at.Release());
    at.Reset(next);
  }
  return at.Release();
}

}  // namespace

base::Result<Files> Unzip(std::string_view data, const UnzipLimits& limits) {
  auto tooMuch = [&] {
    return base::Failf("it unpacks to more than {} files or {} MiB", limits.maxMembers,
                       limits.maxBytes >> 20);
  };
  zip_error_t error;
  zip_error_init(&error);
  std::unique_ptr<zip_error_t, ErrorFini> errorGuard(&error);
  // libzip takes empty bytes for an archive without members; they are not an archive.
  if (data.empty()) {
    zip_error_set(&error, ZIP_ER_NOZIP, 0);
    return base::Failf("not a zip: {}", ErrorText(&error));
  }
  // The source reads the caller's bytes in place; the archive owns the source once it opened.
  zip_source_t* source = zip_source_buffer_create(data.data(), data.size(), 0, &error);
  if (source == nullptr) return base::Failf("not a zip: {}", ErrorText(&error));
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
  if (!archive) {
    zip_source_free(source);
    return base::Failf("not a zip: {}", ErrorText(&error));
  }

  Files files;
  std::string chunk(kReadChunk, '\0');
  std::int64_t members = 0;
  std::int64_t unpacked = 0;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = StatEntry(archive.get(), i);
    if (!entry) return base::Fail(std::move(entry.error()));
    const zip_stat_t& stat = *entry;
    const std::string name = stat.name;
    switch (TypeOf(archive.get(), index, name)) {
      case EntryType::kFolder:
        continue;
      case EntryType::kOther:
        return base::Failf("{} is not a plain file (a link or another special entry)",
                           base::Quote(name));
      case EntryType::kFile:
        break;
    }
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return base::Failf("{} is encrypted", base::Quote(name));
    }
    if (++members > limits.maxMembers) return tooMuch();
    // The size the directory claims only sizes the first allocation; what counts is what comes out.
    std::int64_t left = limits.maxBytes - unpacked;
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > static_cast<zip_uint64_t>(left)) {
      return tooMuch();
    }
    // Append what came: a member keeps only its own bytes, not the room a read asked for.
    std::string content;
    std::int64_t claimed = -1;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
      claimed = static_cast<std::int64_t>(stat.size);
      content.reserve(static_cast<std::size_t>(stat.size));
    }
    auto read = ReadMember(archive.get(), index, name, claimed, chunk, left,
                           [&](std::string_view piece) -> base::Status {
                             content.append(piece);
                             return {};
                           });
    if (!read) return base::Fail(std::move(read.error()));
    if (!*read) return tooMuch();
    unpacked += static_cast<std::int64_t>(content.size());
    files.insert_or_assign(name, std::move(content));
  }
  return files;
}

base::Status UnzipTo(const std::filesystem::path& zipFile, const std::filesystem::path& dir,
                     const UnzipLimits& limits, std::string* badEntry) {
  auto tooMuch = [&](const base::ErrorKind& kind) {
    return base::Fail(base::Error(fmt::format("it unpacks to more than {} files or {} MiB",
                                              limits.maxMembers, limits.maxBytes >> 20),
                                  &kind));
  };
  auto refuse = [&](const std::string& name, const base::ErrorKind& kind, std::string message) {
    if (badEntry != nullptr) *badEntry = name;
    return base::Fail(base::Error(std::move(message), &kind));
  };
  int code = 0;
  std::unique_ptr<zip_t, ArchiveDiscard> archive(zip_open(zipFile.c_str(), ZIP_RDONLY, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::unique_ptr<zip_error_t, ErrorFini> errorGuard(&error);
    return base::Fail(base::Error("not a zip: " + ErrorText(&error), &kNotZip));
  }
  struct Entry {
    zip_uint64_t index;
    std::string name;
    std::vector<std::string> parts;
    bool folder;
    std::int64_t size;  // as claimed
  };
  // The whole directory is checked before anything is written.
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0 || count > limits.maxMembers) return tooMuch(kTooManyEntries);
  std::vector<Entry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::int64_t claimed = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    auto entry = StatEntry(archive.get(), i);
    if (!entry) return base::Fail(std::move(entry.error()));
    const zip_stat_t& stat = *entry;
    const std::string name = stat.name;
    const EntryType type = TypeOf(archive.get(), index, name);
    if (type == EntryType::kOther) {
      return refuse(name, kNotPlainFile,
                    base::Quote(name) + " is not a plain file (a link or another special entry)");
    }
    auto parts = NameParts(name);
    if (!parts) return refuse(name, kEntryOutside, base::Quote(name) + " lands outside the folder");
    if (type == EntryType::kFolder) {
      entries.push_back({index, name, std::move(*parts), true, 0});
      continue;
    }
    if (parts->empty())
      return refuse(name, kEntryOutside, base::Quote(name) + " names the folder itself");
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && stat.encryption_method != ZIP_EM_NONE) {
      return base::Failf("{} is encrypted", base::Quote(name));
    }
    std::int64_t size = -1;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) {
      if (stat.size > static_cast<zip_uint64_t>(limits.maxBytes - claimed))
        return tooMuch(kTooManyBytes);
      size = static_cast<std::int64_t>(stat.size);
      claimed += size;
    }
    entries.push_back({index, name, std::move(*parts), false, size});
  }

  UnzipFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.Get() < 0) return base::Fail(base::ErrnoError("open " + dir.string(), errno));
  std::string chunk(kReadChunk, '\0');
  std::int64_t left = limits.maxBytes;
  for (const auto& e : entries) {
    auto folder = OpenFolder(root.Get(), e.parts, e.folder ? e.parts.size() : e.parts.size() - 1);
    if (!folder) return base::Failf("{}: {}", base::Quote(e.name), folder.error());
    UnzipFd at(*folder);
    if (e.folder) continue;
    const mode_t mode = Executable(archive.get(), e.index) ? 0755 : 0644;
    UnzipFd out(::openat(at.Get(), e.parts.back().c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.Get() < 0) return base::Fail(base::ErrnoError("create " + base::Quote(e.name), errno));
    struct stat st {};
    if (::fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return base::Failf("{} is there already and is not a plain file", base::Quote(e.name));
    }
    ::fchmod(out.Get(), mode);
    auto read =
        ReadMember(archive.get(), e.index, e.name, e.size, chunk, left,
                   [&](std::string_view piece) -> base::Status {
                     while (!piece.empty()) {
                       const ssize_t w = ::write(out.Get(), piece.data(), piece.size());
                       if (w < 0) {
                         if (errno == EINTR) continue;
                         return base::Fail(base::ErrnoError("write " + base::Quote(e.name), errno));
                       }
                       piece.remove_prefix(static_cast<std::size_t>(w));
                     }
                     return {};
                   });
    if (!read) return base::Fail(std::move(read.error()));
    if (!*read) return tooMuch(kTooManyBytes);
    if (::close(out.Release()) != 0) {
      return base::Fail(base::ErrnoError("close " + base::Quote(e.name), errno));
    }
  }
  return {};
}

}  // namespace tarveloquin::bundle
