// The runtime the console carries: a ZIP archive appended to the console's own program file with
// a 16-byte trailer, or an unpacked installer folder beside it, each described by runtime.json.
//
// Installer file of S bytes carrying an archive of L bytes:
//   [0, S-16-L)      the console program, unchanged
//   [S-16-L, S-16)   the payload archive: runtime.json and the runtime program
//   [S-16, S-8)      L, unsigned 64-bit big-endian (1 to S-16; the top bit clear)
//   [S-8, S)         the eight ASCII bytes "TQTRIAL1"
// scripts/make_installer.sh writes both forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json_fwd.hpp"
#include "bundle/zip.hpp"

namespace tarveloquin::bundle {

inline constexpr std::string_view kTrailerMagic = "TQTRIAL1";
inline constexpr std::int64_t kTrailerSize = 16;
inline constexpr std::string_view kRuntimeManifestName = "runtime.json";
inline constexpr std::string_view kRuntimeFormat = "tarveloquin-trial-runtime";

// The payload archive unpacks to at most 64 members and 512 MiB.
inline constexpr UnzipLimits kPayloadLimits{64, std::int64_t{512} << 20};

// runtime.json. Unknown keys are ignored.
struct RuntimeManifest {
  std::string format;   // kRuntimeFormat
  std::string version;  // the runtime's release version; never empty
  std::string target;   // the platform it was built for, shown only
  std::string file;     // the runtime program: the payload's member, or the file beside the console

  bool operator==(const RuntimeManifest&) const = default;
};

base::Json ToJson(const RuntimeManifest& v);

// The payload archive appended to the program file at `path`, or nothing when the file does not
// end in the trailer (shorter than 16 bytes, or without the magic): that is no error. A length
// of 0, with the top bit set or beyond the file is "the installer's payload length is damaged";
// errors opening or reading the file are given unchanged.
base::Result<std::optional<std::string>> ReadTrailer(const std::string& path);

// Reads runtime.json: "runtime.json is not valid JSON: ..." when it does not decode, "runtime.json
// is not a runtime manifest" without the format word, a version or a file.
base::Result<RuntimeManifest> ParseRuntimeManifest(std::string_view data);

}  // namespace tarveloquin::bundle
