// The Fetch/Write and RK512 codecs per tag: the request of a float32 at DB1.DW10 (two data words)
// built, and its reply parsed into the poller's words (the Fetch/Write acknowledgement; the RK512
// response block decoded from the line, its block check compared, and its telegram read), beside
// the Modbus codec's BuildRead and ParseRead of two holding registers measured in the same run.
// The closing note gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/fetchwrite/address.hpp"
#include "protocols/fetchwrite/frames.hpp"
#include "protocols/rk512/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_FetchWriteBuildRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fetchwrite::BuildHeader(fetchwrite::kOpFetch, 1, 1, 10, 2));
  }
}
BENCHMARK(BM_FetchWriteBuildRead);

void BM_FetchWriteParseRead(benchmark::State& state) {
  const fetchwrite::Bytes reply = {0x53, 0x35, 0x10, 0x01, 0x03, 0x06, 0x0F, 0x03, 0x00, 0xFF,
                                   0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x20, 0x00, 0x00};
  for (auto _ : state) {
    auto ack = fetchwrite::ParseAck(reply);
    benchmark::DoNotOptimize(ack);
    benchmark::DoNotOptimize(
        fetchwrite::WordsOf(fetchwrite::ByteView(reply).subspan(fetchwrite::kHeaderSize)));
  }
}
BENCHMARK(BM_FetchWriteParseRead);

void BM_Rk512BuildRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rk512::EncodeBlock(rk512::BuildFetch(1, 1, 10, 2)));
}
BENCHMARK(BM_Rk512BuildRead);

void BM_Rk512ParseRead(benchmark::State& state) {
  const rk512::Bytes line =
      rk512::EncodeBlock(rk512::Bytes{0x00, 0x00, 0x00, 0x41, 0x20, 0x00, 0x00});
  for (auto _ : state) {
    rk512::BlockDecoder decoder(3 + 4 + 16);
    for (std::uint8_t b : line) decoder.Feed(b);
    auto response = rk512::ParseResponse(decoder.Data());
    benchmark::DoNotOptimize(fetchwrite::WordsOf(response->data));
  }
}
BENCHMARK(BM_Rk512ParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_LegacyModbusBuildRead", "BM_LegacyModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
