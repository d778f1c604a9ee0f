// Fuzz target for the reply parsers. The test build replays it over a fixed-seed mutation pass
// (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnetclient/frames.hpp"

namespace {

using tarveloquin::protocols::bacnet::ByteView;

void ParseAll(ByteView data) {
  namespace bc = tarveloquin::protocols::bacnetclient;
  (void)bc::ParseReadPropertyACK(data);
  std::vector<bc::PropertyResult> results;
  (void)bc::ParseReadPropertyMultipleACK(data, results);
  (void)bc::ParseIAm(data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bacnet = tarveloquin::protocols::bacnet;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const bacnet::Bytes input(data, data + size);
  ParseAll(input);
  // As the client reads a datagram: the APDU behind the BVLC and NPDU, then its service data.
  if (auto apdu = bacnet::UnwrapBVLC(input); apdu && !apdu->empty()) {
    const bacnet::Bytes copy(apdu->begin(), apdu->end());
    const bacnet::APDU pdu = bacnet::ParseAPDU(copy);
    if (!pdu.error) ParseAll(bacnet::Bytes(pdu.data.begin(), pdu.data.end()));
  }
  return 0;
}
