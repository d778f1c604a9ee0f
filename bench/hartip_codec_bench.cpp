// One HART tag per iteration: the command 3 request framed in its HART-IP message, and the
// dynamic-variables reply split from its header, decoded, its status checked and its variables
// parsed, beside the Modbus codec's BuildRead and ParseRead of two holding registers measured in
// the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/hartip/commands.hpp"
#include "protocols/hartip/frames.hpp"

namespace tarveloquin::protocols {
namespace {

const hartip::Address kBenchDevice{.isLong = true, .deviceType = 0x26A1, .deviceId = 0x123456};

void BM_HartBuildCommand3(benchmark::State& state) {
  std::uint16_t seq = 0;
  for (auto _ : state) {
    const hartip::Frame f{.delimiter = hartip::kDelimLongRequest,
                          .address = kBenchDevice,
                          .command = 3,
                          .master = true};
    benchmark::DoNotOptimize(hartip::EncodeMessage(hartip::kIdTokenPassing, ++seq, f.Encode()));
  }
}
BENCHMARK(BM_HartBuildCommand3);

void BM_HartParseCommand3(benchmark::State& state) {
  const hartip::Frame reply{
      .delimiter = 0x86,
      .address = kBenchDevice,
      .command = 3,
      .data = {0, 0, 0x41, 0x60, 0, 0, 7, 0x3F, 0xC0, 0, 0, 32, 0x41, 0xC8, 0, 0},
      .master = true};
  const hartip::Bytes message = hartip::EncodeMessage(hartip::kIdTokenPassing, 1, reply.Encode());
  for (auto _ : state) {
    auto header = hartip::DecodeHeader(message);
    auto frame = hartip::DecodeFrame(hartip::ByteView(message).subspan(hartip::kHeaderSize));
    auto split = hartip::SplitStatus(frame->data);
    auto ok = split->status.Error();
    auto dynamic = hartip::ParseDynamic(split->rest);
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(dynamic);
  }
}
BENCHMARK(BM_HartParseCommand3);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
