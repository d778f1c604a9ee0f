// A set point per tag as the iec104 source writes one: the C_SE_NC_1 ASDU built and its
// activation confirmation decoded and matched, beside the Modbus codec's BuildRead and ParseRead
// of one register measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "protocols/iec104/client.hpp"
#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_Iec104SetFloatMatched(benchmark::State& state) {
  std::uint32_t ioa = 1000;
  for (auto _ : state) {
    const iec104::Bytes element = iec104::EncSetFloat(21.5f, 0, false);
    iec104::Bytes asdu = iec104::EncodeASDU(
        {.type = iec104::TypeID::kCSeNc1, .originator = 0, .commonAddr = 1, .ioa = ioa}, element);
    asdu[2] = iec104::kCauseActivationConfirmation;  // the station's answer mirrors the request
    auto confirmation = iec104::DecodeASDU(asdu);
    iec104::Point answer;
    auto done = iec104::MatchActivation(*confirmation, iec104::TypeID::kCSeNc1, 1, ioa, &answer);
    benchmark::DoNotOptimize(done);
    benchmark::DoNotOptimize(answer);
    ioa = ioa == 2000 ? 1000 : ioa + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Iec104SetFloatMatched);

void BM_ModbusBuildParseRead1(benchmark::State& state) {
  const modbus::Bytes reply = {0x03, 2, 0x12, 0x34};
  for (auto _ : state) {
    benchmark::DoNotOptimize(modbus::BuildRead(0x03, 100, 1));
    benchmark::DoNotOptimize(modbus::ParseRead(0x03, 1, reply));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModbusBuildParseRead1);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
