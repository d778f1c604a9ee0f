// Fuzz target for everything the client reads from an IED: the TSDU joiner, the session,
// presentation and ACSE answers, MMS PDUs, read results, name lists and Data elements. The test
// build replays it over a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it
// with libFuzzer.
#include <cstddef>
#include <cstdint>

#include "protocols/iec61850/data.hpp"
#include "protocols/iec61850/services.hpp"
#include "protocols/iec61850/upper.hpp"
#include "protocols/isotcp/isotcp.hpp"

namespace iec = tarveloquin::protocols::iec61850;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const iec::Bytes input(data, data + size);
  const iec::ByteView in(input);
  // The input as a stream of TPKT payloads (two length bytes each) into the joiner.
  tarveloquin::protocols::isotcp::TsduJoiner joiner(4096);
  for (iec::ByteView rest = in; rest.size() >= 2;) {
    const std::size_t n = std::min<std::size_t>(((rest[0] << 8) | rest[1]) % 64, rest.size() - 2);
    auto done = joiner.Add(rest.subspan(2, n));
    if (!done || *done) break;
    rest = rest.subspan(2 + n);
  }
  (void)iec::SessionUserData(in);
  if (auto user = iec::SessionUnwrapData(in)) (void)iec::PresentationUserData(*user, 3);
  (void)iec::PresentationUserData(in, 1);
  (void)iec::AcseUserInfo(in);
  (void)iec::ReadAnswer(in, 1);
  if (auto one = iec::DecodeOne(in)) {
    const iec::ServiceAnswer answer{
        one->element.tag, iec::Bytes(one->element.value.begin(), one->element.value.end())};
    (void)iec::AccessResults(answer, 2);
    (void)iec::ParseNameList(answer);
  }
  for (const iec::Tlv& t : iec::DecodeAll(in).elements) {
    if (auto d = iec::DecodeData(t.tag, t.value)) (void)iec::FormatData(*d);
  }
  return 0;
}
