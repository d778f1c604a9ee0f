// The M-Bus codec per tag: a REQ_UD2 built and its RSP_UD (a long frame carrying a telegram of
// four records) checked and decoded, beside the Modbus codec's BuildRead and ParseRead of two
// holding registers measured in the same run. The closing note gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "modbus_reference.hpp"
#include "protocols/mbus/frames.hpp"
#include "protocols/mbus/telegram.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_MbusBuildRead(benchmark::State& state) {
  bool fcb = false;
  for (auto _ : state) {
    fcb = !fcb;
    benchmark::DoNotOptimize(mbus::BuildShortFrame(mbus::WithFcb(mbus::kReqUd2, fcb), 5));
  }
}
BENCHMARK(BM_MbusBuildRead);

void BM_MbusParseRead(benchmark::State& state) {
  // Header, then energy (BCD, kWh), volume (int32, litres), flow temperature (int16) and a date.
  const mbus::Bytes data = {0x78, 0x56, 0x34, 0x12, 0x42, 0x04, 0x01, 0x07, 0x2A, 0x00, 0x00,
                            0x00, 0x0C, 0x06, 0x78, 0x56, 0x34, 0x12, 0x04, 0x13, 0x10, 0x27,
                            0x00, 0x00, 0x02, 0x5A, 0xFB, 0xFF, 0x42, 0x6C, 0x1F, 0x34};
  const mbus::Bytes frame = mbus::BuildLongFrame(0x08, 5, mbus::kCiVariable, data).value();
  for (auto _ : state) {
    auto parsed = mbus::ParseFrame(frame);
    auto telegram = mbus::ParseVariableData(parsed->data);
    benchmark::DoNotOptimize(telegram->records.data());
  }
}
BENCHMARK(BM_MbusParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_MbusModbusBuildRead", "BM_MbusModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
