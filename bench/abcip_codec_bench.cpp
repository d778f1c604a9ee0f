// The Logix codec per tag: a Read Tag frame built for MotorSpeed (path, Unconnected Send and the
// SendRRData frame) and its reply parsed (the common packet format, the Unconnected Send reply
// and a DINT's words), beside the Modbus codec's BuildRead and ParseRead of two holding registers
// measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/abcip/frames.hpp"
#include "protocols/abcip/values.hpp"
#include "protocols/enip/enip.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_AbcipBuildRead(benchmark::State& state) {
  std::uint64_t context = 0;
  for (auto _ : state) {
    auto path = abcip::EncodeTagPath("MotorSpeed");
    const abcip::Bytes request = abcip::BuildReadTag(*path, 1);
    benchmark::DoNotOptimize(
        enip::SendRRDataFrame(0x11223344, ++context, abcip::UnconnectedSend(request, 0)));
  }
}
BENCHMARK(BM_AbcipBuildRead);

void BM_AbcipParseRead(benchmark::State& state) {
  // The SendRRData body of a DINT read, wrapped in the Unconnected Send reply.
  const abcip::Bytes body = {0, 0,    0, 0, 0, 0,    2, 0, 0, 0,    0,    0,    0xB2, 0,    14,
                             0, 0xD2, 0, 0, 0, 0xCC, 0, 0, 0, 0xC4, 0x00, 0x78, 0x56, 0x34, 0x12};
  for (auto _ : state) {
    auto cip = enip::UnwrapSendRRData(enip::kLogix, body);
    auto reply = abcip::ParseCIPReply(*cip);
    const std::uint16_t type = static_cast<std::uint16_t>(reply->data[0] | (reply->data[1] << 8));
    benchmark::DoNotOptimize(abcip::Words(type, reply->data.subspan(2)));
  }
}
BENCHMARK(BM_AbcipParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildReadBeside", "BM_ModbusParseReadBeside", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
