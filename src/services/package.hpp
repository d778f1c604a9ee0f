// The file work of one side-program package: folder names, the download and the unpacking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tarveloquin::services {

// The folder name of a program name or version: every character other than the ASCII letters,
// the digits, "-", "." and "_" becomes one "_".
std::string SafeName(std::string_view name);

// Whether a safe name can be a folder of its own (not empty, "." or "..").
bool UsableFolderName(std::string_view safeName);

// What a package may unpack to.
inline constexpr std::int64_t kMaxPackageEntries = 20000;
inline constexpr std::int64_t kMaxUnpackedBytes = std::int64_t{1} << 30;

// Unpacks the ZIP file at `zipFile` into `dir` (which exists). Refused before anything is written:
// no ZIP, more than kMaxPackageEntries entries or kMaxUnpackedBytes bytes, an entry that is a link
// or anything else than a folder or a plain file, and a name that lands outside `dir`.
base::Status UnpackPackage(const std::filesystem::path& zipFile, const std::filesystem::path& dir);

// The program file `command` ("/" between folders) names inside `dir`, which must exist and be no
// folder.
base::Result<std::filesystem::path> CommandPath(const std::filesystem::path& dir,
                                                std::string_view command);

}  // namespace tarveloquin::services
