// Fuzz target for the record scanner and the line parser. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocols/wits0/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wits0 = tarveloquin::protocols::wits0;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::string input(reinterpret_cast<const char*>(data), size);
  (void)wits0::ParseLine(input);
  wits0::RecordScanner scanner([](wits0::Record&& r) {
    for (const auto& it : r) (void)it.code.size();
  });
  // Fed in two pieces, so a line split across feeds is exercised too.
  const std::size_t half = size / 2;
  if (scanner.Feed(std::string_view(input).substr(0, half)) &&
      scanner.Feed(std::string_view(input).substr(half))) {
    scanner.End();
  }
  return 0;
}
