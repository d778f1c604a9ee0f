// A reader of multipart/form-data request bodies (RFC 7578), for the application window's upload.
// It works on the whole body in memory and hands out views into it; its bounds keep a hostile
// body from costing more than the body itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tarveloquin::cmd::console {

struct FormPart {
  std::string name;      // the form field's name
  std::string fileName;  // the file name the browser sent, as sent; empty for a plain field
  bool isFile = false;   // the part carried a filename parameter (even an empty one)
  std::string_view body;
};

struct MultipartLimits {
  std::size_t maxParts = 64;
  std::size_t maxHeaderBytes = 16 * 1024;  // one part's header block
};

// The boundary parameter of a multipart Content-Type; an error when there is none or it is not
// one of 1 to 70 allowed characters.
base::Result<std::string> MultipartBoundary(std::string_view contentType);

// The parts of `body` in order. Preamble and epilogue are passed over; a body without its closing
// delimiter, a part without a Content-Disposition of form-data, or too many parts is an error.
base::Result<std::vector<FormPart>> ReadMultipart(std::string_view contentType,
                                                  std::string_view body,
                                                  const MultipartLimits& limits = {});

}  // namespace tarveloquin::cmd::console
