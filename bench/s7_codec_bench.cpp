// The S7 codec per tag: a read request built for DB1.DBW20 and its reply (one item of two bytes)
// parsed, beside the Modbus codec's BuildRead and ParseRead of two holding registers measured in
// the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/s7/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_S7BuildRead(benchmark::State& state) {
  const s7::Item item{
      .transport = s7::kTsByte, .count = 2, .db = 1, .area = s7::kDataBlocks, .address = 160};
  std::uint16_t ref = 0;
  for (auto _ : state) benchmark::DoNotOptimize(s7::BuildRead(++ref, item));
}
BENCHMARK(BM_S7BuildRead);

void BM_S7ParseRead(benchmark::State& state) {
  const s7::Bytes reply = {0x32, 0x03, 0,    0,    0,    5,    0,    2,    0,    6,
                           0,    0,    0x04, 0x01, 0xFF, 0x04, 0x00, 0x10, 0x12, 0x34};
  for (auto _ : state) {
    auto ack = s7::ParseAck(reply);
    auto bytes = s7::ParseReadData(ack->data);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_S7ParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
