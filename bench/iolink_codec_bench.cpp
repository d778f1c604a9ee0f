// One IO-Link process data answer per iteration: the master's JSON decoded into the input and
// output images and one field decoded per tag (a 14-bit field, an int16 at byte 2 with scale and
// offset, a bool bit), beside the Modbus codec's ParseRead of one holding register measured in
// the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <string>

#include "protocols/iolink/client.hpp"
#include "protocols/iolink/field.hpp"
#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_IolinkDecodeProcessData(benchmark::State& state) {
  const std::string answer =
      R"({"getData":{"iolink":{"valid":true,"value":[18,52,255,156,1,0,0,0]}},)"
      R"("setData":{"iolink":{"valid":true,"value":[0,0]}}})";
  const iolink::Field fields[] = {
      {.type = "uint", .bitOffset = 2, .bitLength = 14},
      {.type = "int16", .byte = 2, .scale = 0.1, .offset = -40},
      {.type = "bool", .bitOffset = 24},
  };
  for (auto _ : state) {
    auto pd = iolink::ParseProcessData(answer);
    for (const iolink::Field& f : fields) benchmark::DoNotOptimize(f.Decode(pd->input));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::size(fields)));
}
BENCHMARK(BM_IolinkDecodeProcessData);

void BM_IolinkDecodeField(benchmark::State& state) {
  const std::uint8_t image[] = {18, 52, 255, 156, 1, 0, 0, 0};
  const iolink::Field f{.type = "int16", .byte = 2, .scale = 0.1, .offset = -40};
  for (auto _ : state) benchmark::DoNotOptimize(f.Decode(image));
}
BENCHMARK(BM_IolinkDecodeField);

void BM_ModbusParseRead(benchmark::State& state) {
  const modbus::Bytes pdu = {0x03, 2, 0x12, 0x34};
  for (auto _ : state) benchmark::DoNotOptimize(modbus::ParseRead(0x03, 1, pdu));
}
BENCHMARK(BM_ModbusParseRead);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
