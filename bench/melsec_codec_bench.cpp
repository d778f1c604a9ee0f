// The Mitsubishi codecs per tag: an MC 3E batch read of D100 (two words) built and its response
// parsed, and the FX programming-port read of the same words, beside the Modbus codec's BuildRead
// and ParseRead of two holding registers measured in the same run. The closing note gives the
// figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "modbus_reference.hpp"
#include "protocols/melsec/frames.hpp"
#include "protocols/melsecfx/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_MelsecBuildRead(benchmark::State& state) {
  const melsec::Address d100 = *melsec::ParseAddress("D100");
  for (auto _ : state) benchmark::DoNotOptimize(melsec::BuildReadWords(d100, 2));
}
BENCHMARK(BM_MelsecBuildRead);

void BM_MelsecParseRead(benchmark::State& state) {
  const melsec::Bytes response = {0xD0, 0x00, 0x00, 0xFF, 0xFF, 0x03, 0x00, 0x06,
                                  0x00, 0x00, 0x00, 0x34, 0x12, 0x78, 0x56};
  for (auto _ : state) benchmark::DoNotOptimize(melsec::Parse3E(response));
}
BENCHMARK(BM_MelsecParseRead);

void BM_FxBuildRead(benchmark::State& state) {
  const melsecfx::Address d100 = *melsecfx::ParseAddress("D100");
  for (auto _ : state) benchmark::DoNotOptimize(melsecfx::BuildReadWords(d100, 2));
}
BENCHMARK(BM_FxBuildRead);

void BM_FxParseRead(benchmark::State& state) {
  const std::string reply = melsecfx::Frame("34127856");
  for (auto _ : state) benchmark::DoNotOptimize(melsecfx::ParseReadReply(reply));
}
BENCHMARK(BM_FxParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_MelsecModbusBuildRead", "BM_MelsecModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
