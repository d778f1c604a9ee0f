// Files written whole and replaced in one step, and path components checked before use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::base {

inline constexpr mode_t kModeSecret = 0600;
inline constexpr mode_t kModeFile = 0640;
inline constexpr mode_t kModeDir = 0750;
inline constexpr mode_t kModeSecretDir = 0700;

// Writes `data` to `path` + `tempSuffix` (created or truncated with `mode`), flushes it to disk,
// and renames it over `path`. On failure the old file stays as it was.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       mode_t mode = kModeFile, std::string_view tempSuffix = ".tmp");

// Writes `data` over the file at `path` where it stands: opened (created with `mode`) and
// truncated, not replaced by a renamed temporary file, so a link is written through to the file
// it names and a device or pipe (/dev/stdout) is written as it is. An existing regular file gets
// `mode` too. A failure part way leaves the file cut short: only for files whose users want this.
Status WriteFileInPlace(const std::filesystem::path& path, std::string_view data,
                        mode_t mode = kModeFile);

// The whole file. A missing file gives an error of kind kNotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates the folder and its parents (new folders get `mode`); an existing folder is fine.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = kModeDir);

// Checks that an identifier can be used as one file or folder name: not empty, not "." or "..",
// at most 255 bytes, and no slash, backslash, NUL or other control character.
Status SafePathComponent(std::string_view name);

}  // namespace tarveloquin::base
