#include "bundle/zip_fixture.hpp"

#include <gtest/gtest.h>
#include <zip.h>

namespace tarveloquin::bundle::testing {

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &error) : nullptr;
  if (archive == nullptr) {
    ADD_FAILURE() << "libzip: " << zip_error_strerror(&error);
    zip_error_fini(&error);
    return {};
  }
  // The buffer source outlives the archive's close, which writes the archive into it.
  zip_source_keep(buffer);
  for (const ZipEntry& e : entries) {
    zip_int64_t index = -1;
    if (e.name.ends_with('/')) {
      index = zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(archive, e.content.data(), e.content.size(), 0);
      index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      if (index < 0) zip_source_free(data);
    }
    EXPECT_GE(index, 0) << e.name << ": " << zip_strerror(archive);
    if (index >= 0 && e.stored) {
      zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (index >= 0 && e.unixMode != 0) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       e.unixMode << 16);
    }
  }
  std::string out;
  if (zip_close(archive) != 0) {
    ADD_FAILURE() << "libzip: " << zip_strerror(archive);
    zip_discard(archive);
  } else if (zip_source_open(buffer) == 0) {
    char chunk[4096];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) {
      out.append(chunk, static_cast<std::size_t>(n));
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

}  // namespace tarveloquin::bundle::testing
