// The file work of one side-program package: folder names, the download and the unpacking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "platform/http_client.hpp"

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

// What a download brought.
struct Download {
  int status = 0;                         // the answer's status
  std::int64_t bytes = 0;                 // written to the file
  std::string sha256;                     // lower-case hexadecimal digest of those bytes
  std::optional<base::Error> writeError;  // writing or closing the file failed
  std::string bodyError;  // why the body broke off before its end (the connection, the time-out)
};

// Sends `request` (a GET) and streams the answer's body into `file` (created or truncated, mode
// 0600) and a SHA-256 digest together, at most `limit` bytes of it: nothing is held in memory.
// The caller looks at the status and at `bodyError` (a body that broke off). A transport failure
// is the error; an error creating the file too. The self-update downloads its build the same way.
base::Result<Download> DownloadToFile(platform::HttpClient& client, const base::Context& ctx,
                                      platform::HttpRequest request,
                                      const std::filesystem::path& file, std::int64_t limit);

}  // namespace tarveloquin::services
