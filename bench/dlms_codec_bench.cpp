// The DLMS codec per tag: a GET-Request-Normal built for the register 1.0.1.8.0.255 and its reply
// (a double-long-unsigned) parsed, beside the Modbus codec's BuildRead and ParseRead of two
// holding registers measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/dlms/services.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_DlmsBuildGet(benchmark::State& state) {
  const dlms::AttributeDescriptor d{
      .classId = 3, .instance = {{1, 0, 1, 8, 0, 255}}, .attribute = 2};
  std::uint8_t invoke = 0;
  for (auto _ : state) {
    invoke = static_cast<std::uint8_t>((invoke + 1) & 0x0F);
    benchmark::DoNotOptimize(dlms::BuildGetRequestNormal(invoke, d));
  }
}
BENCHMARK(BM_DlmsBuildGet);

void BM_DlmsParseGet(benchmark::State& state) {
  const dlms::Bytes reply = {0xC4, 0x01, 0xC1, 0x00, 0x06, 0x00, 0x00, 0x30, 0x39};
  for (auto _ : state) {
    auto got = dlms::ParseGetResponse(reply);
    double n = 0;
    benchmark::DoNotOptimize(got->value.Number(n));
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_DlmsParseGet);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
