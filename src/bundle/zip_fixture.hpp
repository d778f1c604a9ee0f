// Archives for the bundle tests, written in memory with libzip. The tests that check the reader
// against other writers use Debian's zip and Python's zipfile instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarveloquin::bundle::testing {

struct ZipEntry {
  std::string name;  // a name ending in "/" is a folder entry
  std::string content;
  std::uint32_t unixMode = 0;  // with a file type: stored in the entry's external attributes
  bool stored = false;         // kept uncompressed rather than deflated
};

// The archive holding `entries` in order, each member deflated unless stored. Names must differ
// (libzip writes no two members of one name).
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace tarveloquin::bundle::testing
