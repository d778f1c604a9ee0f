// The S7CommPlus codec per tag: a GetMultiVariables request for Motor.Speed built (request data
// and telegram) and its reply decoded (telegram, header and the REAL value item), beside the
// Modbus codec's BuildRead and ParseRead of two holding registers measured in the same run. The
// closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>

#include "modbus_reference.hpp"
#include "protocols/s7plus/frames.hpp"

namespace tarveloquin::protocols {
namespace {

const s7plus::Item kBenchItem{.symbol = "Motor.Speed", .type = "real"};

void BM_S7PlusBuildRead(benchmark::State& state) {
  std::uint16_t seq = 0;
  for (auto _ : state) {
    const s7plus::Bytes data =
        s7plus::BuildGetMultiRequest(++seq, 0x12C, std::span<const s7plus::Item>(&kBenchItem, 1));
    benchmark::DoNotOptimize(s7plus::BuildTelegram(s7plus::kVersionData, data));
  }
}
BENCHMARK(BM_S7PlusBuildRead);

void BM_S7PlusParseRead(benchmark::State& state) {
  const s7plus::Bytes telegram = s7plus::BuildTelegram(
      s7plus::kVersionData,
      s7plus::Bytes{0x32, 0x00, 0x00, 0x05, 0x4C, 0x00, 0x00, 0x00, 0x02, 0x00,
                    0x00, 0x01, 0x2C, 0x00, 0x00, 0x0E, 0x42, 0x28, 0x00, 0x00});
  for (auto _ : state) {
    auto frame = s7plus::DecodeFrame(telegram);
    auto values =
        s7plus::ParseGetMultiReply(frame->data, std::span<const s7plus::Item>(&kBenchItem, 1));
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_S7PlusParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildReadBeside", "BM_ModbusParseReadBeside", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
