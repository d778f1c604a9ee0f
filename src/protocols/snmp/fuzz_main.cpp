// libFuzzer entry (built with TV_FUZZ=ON under clang), one program per reader: TV_SNMP_FUZZ_BER,
// TV_SNMP_FUZZ_PDU or TV_SNMP_FUZZ_V3 picks which. The test build runs all three over a
// fixed-seed mutation of the seed corpus instead.
#include <cstddef>
#include <cstdint>

#include "protocols/snmp/fuzz_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const tarveloquin::protocols::snmp::ByteView input(data, size);
#if defined(TV_SNMP_FUZZ_BER)
  tarveloquin::protocols::snmp::fuzz::ReadBer(input);
#elif defined(TV_SNMP_FUZZ_PDU)
  tarveloquin::protocols::snmp::fuzz::ReadPdus(input);
#else
  tarveloquin::protocols::snmp::fuzz::ReadV3(input);
#endif
  return 0;
}
