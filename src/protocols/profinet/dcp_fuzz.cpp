// Fuzz target for the DCP decoder and the station record, the RPC response parser and the record
// decoders. The test build replays it over a
// fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/profinet/dcp.hpp"
#include "protocols/profinet/rpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pn = tarveloquin::protocols::profinet;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const pn::Bytes input(data, data + size);
  if (auto f = pn::DecodeDCP(input)) {
    const pn::Mac src{};
    (void)pn::DeviceFromBlocks(src, f->blocks);
    (void)pn::EncodeDCP(f->header, f->blocks, true);
  }
  // As a response datagram (for the sequence number it names), then as a record of each kind.
  const std::uint32_t seq = size > 67 ? data[64] | data[65] << 8 | data[66] << 16 |
                                            static_cast<std::uint32_t>(data[67]) << 24
                                      : 0;
  auto record = pn::ParseReadImplicitResponse(input, seq);
  const pn::Bytes& r = record ? *record : input;
  (void)pn::DecodeIM0(r);
  (void)pn::DecodeIM1(r);
  (void)pn::DecodeRealIdentification(r);
  (void)pn::DecodeIOData(r, false);
  (void)pn::DecodeIOData(r, true);
  return 0;
}
