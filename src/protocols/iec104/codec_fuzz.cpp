// Fuzz target for the frame reader and the ASDU decoder. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/asdu.hpp"

namespace tarveloquin::protocols::iec104 {
namespace {

void Iec104FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

// Reads the input as a stream of frames, the way the receive task does, and decodes every ASDU.
void FuzzStream(ByteView data) {
  while (data.size() >= 2) {
    auto length = CheckApduHeader(data[0], data[1]);
    if (!length) {
      Iec104FuzzCheck(!length.error().Message().empty());
      return;
    }
    if (data.size() < 2 + *length) return;
    auto apdu = DecodeAPDU(data.subspan(2, *length));
    Iec104FuzzCheck(apdu.has_value() && apdu->ns < 32768 && apdu->nr < 32768);
    if (apdu->kind == FrameKind::kI) {
      Iec104FuzzCheck(apdu->asdu.size() + 4 == *length);
      auto asdu = DecodeASDU(apdu->asdu);
      if (asdu) {
        for (const Point& p : asdu->points) Iec104FuzzCheck(p.ioa <= 0xFFFFFF && !p.name.empty());
      } else {
        Iec104FuzzCheck(!asdu.error().Message().empty());
      }
    }
    data = data.subspan(2 + *length);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin::protocols::iec104;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const Bytes input(data, data + size);
  FuzzStream(input);
  (void)DecodeASDU(input);  // the input read as one ASDU
  return 0;
}
