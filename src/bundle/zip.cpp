#include "bundle/zip.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <memory>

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
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0) {
      return base::Failf("entry {}: {}", i, zip_strerror(archive.get()));
    }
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
    std::unique_ptr<zip_file_t, MemberClose> member(zip_fopen_index(archive.get(), index, 0));
    if (!member) return base::Failf("{}: {}", base::Quote(name), zip_strerror(archive.get()));
    // Read through one chunk buffer and append what came: a member keeps only its own bytes,
    // not the room a read asked for.
    std::string content;
    if ((stat.valid & ZIP_STAT_SIZE) != 0) content.reserve(static_cast<std::size_t>(stat.size));
    for (;;) {
      // One byte beyond what is left tells a member that would pass the limit.
      const std::size_t want =
          std::min<std::size_t>(chunk.size(), static_cast<std::size_t>(left) + 1);
      const zip_int64_t n = zip_fread(member.get(), chunk.data(), want);
      if (n < 0) return base::Failf("{}: {}", base::Quote(name), zip_file_strerror(member.get()));
      if (n == 0) break;
      left -= n;
      if (left < 0) return tooMuch();
      content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    // libzip stops at the end of the compressed data whatever the directory said; a member that
    // comes out shorter or longer than claimed is damaged.
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && content.size() != stat.size) {
      return base::Failf("{}: the member is not as long as the archive's directory says",
                         base::Quote(name));
    }
    unpacked += static_cast<std::int64_t>(content.size());
    files.insert_or_assign(name, std::move(content));
  }
  return files;
}

}  // namespace tarveloquin::bundle
