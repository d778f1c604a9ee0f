// The Omron codecs per tag: a FINS memory-area read of D100 (two words) built and its response
// parsed, and the Host Link RD request and reply of the same words, beside the Modbus codec's
// BuildRead and ParseRead of two holding registers measured in the same run. The closing note
// gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "modbus_reference.hpp"
#include "protocols/fins/frames.hpp"
#include "protocols/hostlink/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_FinsBuildRead(benchmark::State& state) {
  const fins::Address d100 = *fins::ParseAddress("D100");
  fins::Header h{.da1 = 0x14, .sa1 = 1};
  for (auto _ : state) {
    h.sid = static_cast<std::uint8_t>(h.sid + 1);
    benchmark::DoNotOptimize(fins::BuildRead(h, d100, 2));
  }
}
BENCHMARK(BM_FinsBuildRead);

void BM_FinsParseRead(benchmark::State& state) {
  const fins::Bytes response = {0xC0, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x14, 0x00,
                                0x01, 0x01, 0x01, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78};
  for (auto _ : state) {
    auto echo = fins::EchoOf(response);
    auto data = fins::ParseResponse(response);
    benchmark::DoNotOptimize(echo);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_FinsParseRead);

void BM_HostLinkBuildRead(benchmark::State& state) {
  const hostlink::Address d100{.area = "D", .word = 100};
  for (auto _ : state) benchmark::DoNotOptimize(hostlink::BuildRead(0, d100, 2));
}
BENCHMARK(BM_HostLinkBuildRead);

void BM_HostLinkParseRead(benchmark::State& state) {
  const std::string reply = "@00RD000001002A24*\r";
  for (auto _ : state) {
    auto head = hostlink::ReplyHead(reply);
    auto words = hostlink::ParseReadReply(reply);
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_HostLinkParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_OmronModbusBuildRead", "BM_OmronModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
