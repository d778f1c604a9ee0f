#include "services/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "bundle/zip.hpp"
#include "crypto/crypto.hpp"

namespace tarveloquin::services {

namespace fs = std::filesystem;

std::string SafeName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    out += '_';
    ++i;
    if (c >= 0xC0) {
      while (i < name.size() && (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

bool UsableFolderName(std::string_view safeName) {
  return !safeName.empty() && safeName != "." && safeName != "..";
}

namespace {

// `name` ("/" between folders) inside `dir`, or none when it lands on `dir` itself or outside.
std::optional<fs::path> Inside(const fs::path& dir, std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  const fs::path joined = (dir / fs::path(std::string(name))).lexically_normal();
  const fs::path rel = joined.lexically_relative(dir);
  if (rel.empty() || rel == "." || rel.is_absolute()) return std::nullopt;
  if (*rel.begin() == "..") return std::nullopt;
  return joined;
}

}  // namespace

base::Status UnpackPackage(const fs::path& zipFile, const fs::path& dir) {
  std::string entry;
  auto done = bundle::UnzipTo(zipFile, dir,
                              bundle::UnzipLimits{kMaxPackageEntries, kMaxUnpackedBytes}, &entry);
  if (done) return {};
  const base::Error& err = done.error();
  if (base::Is(err, bundle::kNotZip)) return base::Failf("the package is not a zip: {}", err);
  if (base::Is(err, bundle::kTooManyEntries)) {
    return base::Fail("the package holds more files than a gateway unpacks");
  }
  if (base::Is(err, bundle::kTooManyBytes)) {
    return base::Fail("the package unpacks to more than a gateway takes");
  }
  if (base::Is(err, bundle::kEntryOutside)) {
    return base::Failf("the package names a file outside itself: {}", entry);
  }
  if (base::Is(err, bundle::kNotPlainFile)) {
    return base::Failf("the package holds something that is not a plain file: {}", entry);
  }
  return done;
}

base::Result<fs::path> CommandPath(const fs::path& dir, std::string_view command) {
  auto path = Inside(dir, command);
  if (!path) return base::Fail("the package's command is not inside the package");
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Failf("the package has no program at {}", command);
  }
  return *path;
}

base::Result<Download> DownloadToFile(platform::HttpClient& client, const base::Context& ctx,
                                      platform::HttpRequest request, const fs::path& file,
                                      std::int64_t limit) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError("cannot create " + file.string(), errno));
  ::fchmod(fd, 0600);
  crypto::Hasher hasher(crypto::HashAlgorithm::kSha256);
  Download out;
  request.sink = [&](std::string_view piece) {
    const auto take = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), limit - out.bytes));
    piece = piece.substr(0, take);
    hasher.Update(piece);
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        out.writeError = base::ErrnoError("write " + file.string(), errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
      out.bytes += n;
    }
    return out.bytes < limit;
  };
  auto response = client.Do(ctx, request);
  if (::close(fd) != 0 && !out.writeError) out.writeError = base::ErrnoError("close", errno);
  if (!response) return base::Fail(std::move(response.error()));
  out.status = response->status;
  out.bodyError = std::move(response->bodyError);
  out.sha256 = crypto::HexLower(hasher.Finish());
  return out;
}

}  // namespace tarveloquin::services
