// Fuzz target for the datagram parsers and the value decoder. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnet/tags.hpp"

namespace tarveloquin::protocols::bacnet {
namespace {

void FuzzCheck(bool ok) {
  if (!ok) std::abort();
}

bool Within(ByteView part, ByteView whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// Decodes the application values at the front of `data` one after another, as the client's
// acknowledgement readers do, and checks that each one that can be written reads back the same.
void FuzzValues(ByteView data) {
  for (int i = 0; i < 64 && !data.empty(); ++i) {
    Value v;
    auto used = DecodeValue(data, v);
    if (!used) {
      FuzzCheck(v == Value{} && !used.error().Message().empty());
      auto tag = DecodeTag(data);  // skip a context or unreadable tag as a walker would
      if (!tag || tag->headerLength + tag->length > data.size()) return;
      data = data.subspan(tag->headerLength + tag->length);
      continue;
    }
    FuzzCheck(*used > 0 && *used <= data.size());
    Bytes again;
    const bool nan = (v.tag == AppTag::kReal && std::isnan(v.realValue)) ||
                     (v.tag == AppTag::kDouble && std::isnan(v.doubleValue));
    if (EncodeValue(again, v) && !nan) {
      Value back;
      auto reused = DecodeValue(again, back);
      FuzzCheck(reused && *reused == again.size() && back == v);
    }
    (void)v.String();
    data = data.subspan(*used);
  }
}

}  // namespace
}  // namespace tarveloquin::protocols::bacnet

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin::protocols::bacnet;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const Bytes input(data, data + size);
  auto apdu = UnwrapBVLC(input);
  ByteView payload = input;  // the input read as an APDU when it is no datagram
  if (apdu) {
    FuzzCheck(Within(*apdu, input) && apdu->size() + 4 <= input.size());
    payload = *apdu;
  }
  const APDU parsed = ParseAPDU(payload);
  FuzzCheck(Within(parsed.data, payload));
  if (parsed.error) {
    FuzzCheck(!parsed.error->Message().empty() && parsed.data.empty());
    FuzzCheck(parsed.deviceError.has_value() == tarveloquin::base::Is(*parsed.error, kDeviceError));
  }
  FuzzValues(parsed.error ? payload : parsed.data);
  if (payload.size() > 3) (void)ParseErrorPDU(payload.subspan(3));
  FuzzValues(input);
  return 0;
}
