// The ADS codec per tag: a Read by handle built (request data and the AMS/TCP frame) and its
// reply parsed (the frame, the Read reply and a DINT's words), beside the Modbus codec's
// BuildRead and ParseRead of two holding registers measured in the same run. The closing note
// gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/twincat/frames.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols {
namespace {

const twincat::AmsHeader kBenchRequest{.target = {{192, 168, 1, 10, 1, 1}},
                                       .targetPort = 851,
                                       .source = {{192, 168, 1, 20, 1, 1}},
                                       .sourcePort = 33000,
                                       .command = twincat::kRead,
                                       .state = twincat::kStateCommand};

void BM_TwincatBuildRead(benchmark::State& state) {
  twincat::AmsHeader h = kBenchRequest;
  for (auto _ : state) {
    ++h.invokeId;
    benchmark::DoNotOptimize(
        twincat::BuildFrame(h, twincat::ReadRequest(twincat::kSymbolValueByHandle, 0x1A, 4)));
  }
}
BENCHMARK(BM_TwincatBuildRead);

void BM_TwincatParseRead(benchmark::State& state) {
  twincat::AmsHeader reply = kBenchRequest;
  reply.state = 0x0005;
  const twincat::Bytes frame =
      twincat::BuildFrame(reply, twincat::Bytes{0, 0, 0, 0, 4, 0, 0, 0, 0x78, 0x56, 0x34, 0x12});
  for (auto _ : state) {
    auto parsed = twincat::ParseFrame(frame);
    auto bytes = twincat::ParseReadReply(parsed->data, twincat::kSymbolValueByHandle, 0x1A);
    benchmark::DoNotOptimize(sources::LittleEndianWords(*bytes, 4));
  }
}
BENCHMARK(BM_TwincatParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildReadBesideAds", "BM_ModbusParseReadBesideAds", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
