// The tests' agent documents (testdata/), written after the examples of the MTConnect standard.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "support/testsupport.hpp"

namespace tarveloquin::protocols::mtconnect::fixtures {

inline std::string Document(std::string_view name) {
  std::ifstream in(
      tarveloquin::testing::SourceDir() / "src/protocols/mtconnect/testdata" / std::string(name),
      std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tarveloquin::protocols::mtconnect::fixtures
