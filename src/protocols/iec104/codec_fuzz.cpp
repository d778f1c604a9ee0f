// Fuzz target for the frame reader, the ASDU decoder and the station services' matchers. The test
// build replays it over a fixed-seed mutation pass (mutation_test.cpp); a fuzzing build links it
// with libFuzzer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/asdu.hpp"
#include "protocols/iec104/client.hpp"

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

// The station services' matchers on a decoded ASDU: a finished answer is always of the request's
// type and object (or a monitor object of the read's address), and a refusal has a text.
void FuzzMatchers(const ASDU& a) {
  const std::uint32_t ioa = a.points.empty() ? 0 : a.points.front().ioa;
  const auto refusedOrOf = [&](const std::optional<base::Status>& r, bool of) {
    if (!r) return;
    if (*r) {
      Iec104FuzzCheck(of);
    } else {
      Iec104FuzzCheck(!r->error().Message().empty());
    }
  };
  Point answer;
  for (TypeID t : {TypeID::kCScNa1, TypeID::kCSeNc1, TypeID::kCTsNa1, a.type}) {
    answer = Point();
    auto r = MatchActivation(a, t, a.commonAddr, ioa, &answer);
    refusedOrOf(r, a.type == t && a.cause == kCauseActivationConfirmation && !a.negative);
    Iec104FuzzCheck(
        !MatchActivation(a, t, static_cast<std::uint16_t>(a.commonAddr + 1), ioa, nullptr));
  }
  answer = Point();
  auto read = MatchRead(a, a.commonAddr, ioa, &answer);
  refusedOrOf(read, answer.ioa == ioa && static_cast<std::uint8_t>(a.type) < 45);
  std::vector<Point> points;
  for (TypeID t : {TypeID::kCIcNa1, TypeID::kCCiNa1}) {
    auto r = MatchInterrogation(a, t, a.commonAddr, &points);
    refusedOrOf(r, a.type == t && a.cause == kCauseActivationTermination);
  }
  if (a.negative) Iec104FuzzCheck(!NegativeError(a).Message().empty());
}

}  // namespace
}  // namespace tarveloquin::protocols::iec104

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarveloquin::protocols::iec104;
  // Copied to a buffer of exactly this size, so a read past the input is caught.
  const Bytes input(data, data + size);
  FuzzStream(input);
  // The input read as one ASDU, and offered to the station services' matchers.
  if (auto asdu = DecodeASDU(input)) FuzzMatchers(*asdu);
  return 0;
}
