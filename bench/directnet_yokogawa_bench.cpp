// The DirectNET and recorder codecs per tag: the DirectNET header of a 4-byte read at V2000 built
// and its data block checked and decoded, and the recorder's FD command of one channel built and
// its data block parsed, beside the Modbus codec's BuildRead and ParseRead of two holding
// registers measured in the same run. The closing note gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "modbus_reference.hpp"
#include "protocols/directnet/frames.hpp"
#include "protocols/yokogawa/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_DirectNetBuildRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(directnet::Enquiry(1));
    benchmark::DoNotOptimize(directnet::BuildHeader(1, false, '1', 0x0401, 4, 0));
  }
}
BENCHMARK(BM_DirectNetBuildRead);

void BM_DirectNetParseRead(benchmark::State& state) {
  const directnet::Bytes block =
      directnet::BuildDataBlock(directnet::EncodeData(directnet::Bytes{0, 0, 0xA0, 0x41}), true);
  for (auto _ : state) benchmark::DoNotOptimize(directnet::ParseDataBlock(block));
}
BENCHMARK(BM_DirectNetParseRead);

void BM_RecorderBuildRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(yokogawa::BuildFD(3, 3));
}
BENCHMARK(BM_RecorderBuildRead);

void BM_RecorderParseRead(benchmark::State& state) {
  const std::vector<std::string> lines = {"EA\r\n", "DATE 24/05/01\r\n", "TIME 12:00:00\r\n",
                                          "N 003    mV    +12.345\r\n", "EN\r\n"};
  for (auto _ : state) benchmark::DoNotOptimize(yokogawa::ParseDataBlock(lines));
}
BENCHMARK(BM_RecorderParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_DirectNetModbusBuildRead", "BM_DirectNetModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
