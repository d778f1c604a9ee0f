// A ZIP archive written in memory: every member compressed with Deflate, without a modification
// time (its DOS time and date fields are zero) and without extra fields, in the order added.
// Archives are small downloads: a member or archive that would need the 64-bit extensions is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::api {

class ZipWriter {
 public:
  // Compresses and appends one member. Names are stored as given (UTF-8, "/" between folders).
  base::Status Add(std::string_view name, std::string_view content);
  // Writes the central directory and returns the archive. The writer is empty afterwards.
  base::Result<std::string> Finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t size = 0;
    std::uint32_t offset = 0;  // of its local header
  };

  std::string out_;
  std::vector<Entry> entries_;
};

}  // namespace tarveloquin::api
