// ZIP archives read whole into memory: activation bundles, the console's installer payload and
// side-program packages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.hpp"

namespace tarveloquin::bundle {

// An archive's members: the name as stored (folders included, "/" between them) to the bytes.
using Files = std::unordered_map<std::string, std::string>;

// What one unpacking may produce at most. Both are counted while reading, over what really comes
// out of the archive, not over the sizes its directory claims.
struct UnzipLimits {
  std::int64_t maxMembers = 0;
  std::int64_t maxBytes = 0;  // the sum of the members' unpacked sizes
};

// An activation bundle: 10 000 members and 256 MiB.
inline constexpr UnzipLimits kBundleLimits{10000, std::int64_t{256} << 20};

// Unpacks every member of the archive held in `data`, in the order of its directory; of two
// members of one name the later wins. Folder entries are no members. Refused: bytes that are no
// ZIP archive ("not a zip: ..."), an encrypted member, an entry that is neither a file nor a
// folder (a symbolic link above all), a member that cannot be read or fails its checksum, and
// anything beyond `limits` ("it unpacks to more than N files or M MiB"). Nothing is partly given.
base::Result<Files> Unzip(std::string_view data, const UnzipLimits& limits = kBundleLimits);

// What UnzipTo refused, as error kinds.
inline constexpr base::ErrorKind kNotZip{"not a zip"};
inline constexpr base::ErrorKind kTooManyEntries{"too many entries"};
inline constexpr base::ErrorKind kTooManyBytes{"too many bytes"};
inline constexpr base::ErrorKind kEntryOutside{"entry outside the folder"};
inline constexpr base::ErrorKind kNotPlainFile{"entry not a plain file"};

// Unpacks the ZIP file at `zipFile` into the folder `dir` (which exists), entry by entry, straight
// to disk. Every entry counts against `limits.maxMembers`, folders too; the bytes are counted as
// they are written. Before anything is written the whole directory is checked: no ZIP ("not a
// zip: ..."), an encrypted member, an entry that is neither a file nor a folder, a name that is
// absolute or holds a ".." (`"name" lands outside the folder`), and more entries or claimed bytes
// than `limits` allow. These carry the kinds above; for the last two `badEntry` (when given)
// receives the entry's name. Folders are made 0755; a file is 0755 when its archive gives it any
// execute bit, 0644 otherwise. Nothing is opened through a link: a link already inside `dir` is
// refused, not followed. On an error part of the archive may have been written.
base::Status UnzipTo(const std::filesystem::path& zipFile, const std::filesystem::path& dir,
                     const UnzipLimits& limits, std::string* badEntry = nullptr);

}  // namespace tarveloquin::bundle
