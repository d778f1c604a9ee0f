// Fuzz target for the SDO answer checks. The test build replays it over a fixed-seed mutation
// pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/canopen/sdo.hpp"

// The value decoder's and the address parser's entry (codec_fuzz.cpp).
extern "C" int CanopenValueFuzzInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sdo = tarveloquin::protocols::canopen::sdo;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const std::vector<std::uint8_t> answer(data, data + size);
  (void)sdo::NamesAnotherObject(answer, 0x1018, 1);
  if (auto start = sdo::ParseUploadInitiate(answer)) {
    // Expedited data is 1-4 bytes; otherwise none is taken from the answer.
    if (start->expedited && (start->data.empty() || start->data.size() > 4)) __builtin_trap();
    if (!start->expedited && !start->data.empty()) __builtin_trap();
  }
  for (std::uint8_t toggle : {0, 1}) {
    if (auto piece = sdo::ParseUploadSegment(answer, toggle)) {
      if (piece->data.size() > 7 || piece->data.data() != answer.data() + 1) __builtin_trap();
    }
    (void)sdo::CheckDownloadSegment(answer, toggle);
  }
  (void)sdo::CheckDownloadInitiate(answer);
  return CanopenValueFuzzInput(data, size);
}
