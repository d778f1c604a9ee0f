// The ROC codec per tag: an opcode-180 request of one parameter built into its message, and the
// device's answer checked and its value decoded, beside the Modbus codec's BuildRead and
// ParseRead of two holding registers measured in the same run. The closing note gives the
// figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "modbus_reference.hpp"
#include "protocols/roc/frames.hpp"

namespace tarveloquin::protocols {
namespace {

const roc::Param kRocFlow{.tlp = {46, 0, 0}, .type = "float"};

void BM_RocBuildRead(benchmark::State& state) {
  for (auto _ : state) {
    auto data = roc::ReadRequestData(std::span(&kRocFlow, 1));
    benchmark::DoNotOptimize(roc::BuildMessage({.dstUnit = 1,
                                                .dstGroup = 2,
                                                .srcUnit = 1,
                                                .srcGroup = 0,
                                                .opcode = roc::kOpRead,
                                                .data = std::move(*data)}));
  }
}
BENCHMARK(BM_RocBuildRead);

void BM_RocParseRead(benchmark::State& state) {
  const roc::Bytes answer = roc::BuildMessage({.dstUnit = 1,
                                               .dstGroup = 0,
                                               .srcUnit = 1,
                                               .srcGroup = 2,
                                               .opcode = roc::kOpRead,
                                               .data = {0x01, 46, 0, 0, 0x00, 0x00, 0xC0, 0x3F}})
                                .value();
  for (auto _ : state) {
    auto m = roc::ParseMessage(answer);
    benchmark::DoNotOptimize(roc::ParseReadAnswer(m->data, std::span(&kRocFlow, 1)));
  }
}
BENCHMARK(BM_RocParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_RocModbusBuildRead", "BM_RocModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
