#include "services/package.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <system_error>

#include "base/files.hpp"
#include "bundle/zip.hpp"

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
  auto data = base::ReadFile(zipFile);
  if (!data) return base::Fail(std::move(data.error()));
  auto files = bundle::Unzip(*data, bundle::UnzipLimits{kMaxPackageEntries, kMaxUnpackedBytes});
  if (!files) return base::Failf("the package cannot be unpacked: {}", files.error());
  // Every name is checked before anything is written.
  std::vector<std::pair<fs::path, const std::string*>> out;
  out.reserve(files->size());
  for (const auto& [name, bytes] : *files) {
    auto path = Inside(dir, name);
    if (!path) return base::Failf("the package names a file outside itself: {}", name);
    out.emplace_back(std::move(*path), &bytes);
  }
  for (const auto& [path, bytes] : out) {
    if (auto made = base::MakeDirs(path.parent_path(), 0755); !made) return made;
    if (auto wrote = base::WriteFileInPlace(path, *bytes, 0644); !wrote) return wrote;
  }
  return {};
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

}  // namespace tarveloquin::services
