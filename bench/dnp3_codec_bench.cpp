// The DNP3 codec per tag: the READ of one point built into its link frame, and the outstation's
// response frame checked, its segment joined and its object decoded, beside the Modbus codec's
// BuildRead and ParseRead of two holding registers measured in the same run. The closing note
// gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "modbus_reference.hpp"
#include "protocols/dnp3/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_Dnp3BuildRead(benchmark::State& state) {
  std::uint8_t seq = 0;
  for (auto _ : state) {
    const dnp3::Bytes request = dnp3::BuildReadRequest(seq, 30, 0, 3, 3);
    benchmark::DoNotOptimize(dnp3::BuildSegments(10, 1, request, seq));
    seq = static_cast<std::uint8_t>((seq + 1) & 0x0F);
  }
}
BENCHMARK(BM_Dnp3BuildRead);

void BM_Dnp3ParseRead(benchmark::State& state) {
  // g30v1 of point 3, flag on line, value -1, from outstation 10 to master 1.
  const dnp3::Bytes fragment = {0xC0, 0x81, 0x00, 0x00, 0x1E, 0x01, 0x00,
                                0x03, 0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF};
  dnp3::Bytes segment = {0xC0};
  segment.insert(segment.end(), fragment.begin(), fragment.end());
  const dnp3::Bytes frame = dnp3::BuildLinkFrame(1, 10, segment);
  dnp3::Response response;
  for (auto _ : state) {
    auto parsed = dnp3::ParseLinkFrame(frame);
    benchmark::DoNotOptimize(
        dnp3::ParseResponse(dnp3::ByteView(parsed->data).subspan(1), response));
    benchmark::DoNotOptimize(response.points.data());
  }
}
BENCHMARK(BM_Dnp3ParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_Dnp3ModbusBuildRead", "BM_Dnp3ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
