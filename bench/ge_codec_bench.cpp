// The GE codecs per tag and per datagram: an SRTP read of R100 (a float32, two words) built and
// its reply (data in the header) parsed into words, beside the Modbus codec's BuildRead and
// ParseRead of two holding registers; and EGD datagrams of 64 data octets turned into the samples
// of sixteen int32 tags, beside a memcpy of the same datagrams. All in the same run; the closing
// note gives the figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "modbus_reference.hpp"
#include "protocols/egd/driver.hpp"
#include "protocols/gesrtp/frames.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_SrtpBuildRead(benchmark::State& state) {
  const gesrtp::Address r100 = *gesrtp::ParseAddress("R100");
  std::uint8_t seq = 0;
  for (auto _ : state) {
    auto span = gesrtp::SpanOf(r100, 4);
    benchmark::DoNotOptimize(gesrtp::BuildRequest(++seq, gesrtp::kServiceRead, *span));
  }
}
BENCHMARK(BM_SrtpBuildRead);

void BM_SrtpParseRead(benchmark::State& state) {
  gesrtp::Bytes reply(gesrtp::kHeaderSize, 0);
  reply[0] = 0x03;
  reply[2] = 1;
  reply[44] = 0x20;
  reply[45] = 0x41;
  for (auto _ : state) {
    auto h = gesrtp::ParseReplyHeader(reply);
    // What the client keeps of a header-carried reply: the octets asked for, as words.
    auto words = sources::LittleEndianWords(std::span(h->data).first(4), 2);
    benchmark::DoNotOptimize(words);
  }
}
BENCHMARK(BM_SrtpParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_GeModbusBuildRead", "BM_GeModbusParseRead", 2);

egd::Bytes EgdBenchDatagram() {
  egd::Bytes d(egd::kHeaderSize + 64, 0x11);
  d[0] = 0x0D;
  d[1] = 0x01;
  d[4] = 10;
  d[5] = d[6] = 0;
  d[7] = 5;
  d[8] = 1;  // exchange 1
  d[9] = d[10] = d[11] = 0;
  return d;
}

void BM_EgdDatagramToSamples(benchmark::State& state) {
  std::vector<project::Tag> tags;
  for (int i = 0; i < 16; ++i) {
    project::Tag t;
    t.tagId = "t" + std::to_string(i);
    t.source.path = "1:" + std::to_string(4 * i);
    t.dataType = "int32";
    tags.push_back(t);
  }
  auto sink = egd::ExchangeSink::Of(tags, {});
  const egd::Bytes datagram = EgdBenchDatagram();
  std::size_t samples = 0;
  const sources::Deliver deliver = [&samples](sources::Sample s) {
    ++samples;
    benchmark::DoNotOptimize(s);
  };
  for (auto _ : state) sink->Take(datagram, "10.0.0.5:18246", deliver);
  state.SetItemsProcessed(state.iterations());
  state.counters["samples_per_datagram"] =
      static_cast<double>(samples) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EgdDatagramToSamples);

void BM_EgdMemcpy(benchmark::State& state) {
  const egd::Bytes datagram = EgdBenchDatagram();
  egd::Bytes out(datagram.size());
  for (auto _ : state) {
    std::memcpy(out.data(), datagram.data(), datagram.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EgdMemcpy);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
