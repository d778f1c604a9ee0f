// Sparkplug B payload codec: Decode and Encode of an NDATA of 100 metrics as an edge node sends
// it (by alias, each with its own timestamp, a mix of doubles, floats, integers and booleans),
// beside a plain varint walk over the same bytes measured in the same run: the floor any reader
// of these bytes pays. The closing note gives metrics per second and decode's cost against the
// walk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "protocols/sparkplug/codec.hpp"
#include "ratios.hpp"

namespace tarveloquin::protocols::sparkplug {
namespace {

constexpr int kMetrics = 100;

Payload MakeNData() {
  const base::Time at = TimeFromUnixMillis(1'765'000'000'000);
  Payload p{.timestamp = at, .hasTimestamp = true, .seq = 17, .hasSeq = true};
  for (int i = 0; i < kMetrics; ++i) {
    Metric m{.alias = static_cast<std::uint64_t>(i + 1),
             .hasAlias = true,
             .timestamp = TimeFromUnixMillis(1'765'000'000'000 + i),
             .hasTimestamp = true};
    switch (i % 5) {
      case 0:
        m.type = DataType::kDouble;
        m.value = 20.0 + i * 0.125;
        break;
      case 1:
        m.type = DataType::kFloat;
        m.value = 1.5F * static_cast<float>(i);
        break;
      case 2:
        m.type = DataType::kInt32;
        m.value = -1000 * i;
        break;
      case 3:
        m.type = DataType::kBoolean;
        m.value = (i % 2) == 0;
        break;
      default:
        m.type = DataType::kInt64;
        m.value = std::int64_t{1} << (i % 60);
        break;
    }
    p.metrics.push_back(std::move(m));
  }
  return p;
}

const Bytes& NDataBytes() {
  static const Bytes kBytes = Encode(MakeNData());
  return kBytes;
}

void BM_Decode(benchmark::State& state) {
  const Bytes& bytes = NDataBytes();
  for (auto _ : state) {
    auto p = Decode(bytes);
    if (!p || p->metrics.size() != kMetrics) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations() * kMetrics);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Decode);

void BM_Encode(benchmark::State& state) {
  const Payload p = MakeNData();
  for (auto _ : state) {
    Bytes out = Encode(p);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kMetrics);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(NDataBytes().size()));
}
BENCHMARK(BM_Encode);

// Every byte read as part of a base-128 varint, one after another, with no checks beyond the
// end of the input: the least work that touches each byte the way a decoder does.
void BM_VarintWalk(benchmark::State& state) {
  const Bytes& bytes = NDataBytes();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    std::size_t i = 0;
    while (i < bytes.size()) {
      std::uint64_t v = 0;
      int shift = 0;
      while (i < bytes.size()) {
        const std::uint8_t b = bytes[i++];
        if (shift < 64) v |= static_cast<std::uint64_t>(b & 0x7F) << shift;
        shift += 7;
        if (b < 0x80) break;
      }
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMetrics);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_VarintWalk);

void PrintNote(const bench::TimesReporter& runs) {
  auto decode = runs.Time("BM_Decode");
  auto encode = runs.Time("BM_Encode");
  auto walk = runs.Time("BM_VarintWalk");
  if (!decode || !encode || !walk) return;
  // Times are in nanoseconds per payload of kMetrics metrics.
  auto perSecond = [](double ns) { return kMetrics * 1e9 / ns; };
  std::printf(
      "NDATA of %d metrics, %zu bytes: decode %.2f M metrics/s, encode %.2f M metrics/s, "
      "varint walk %.2f M metrics/s; decode takes %.1f times the walk, encode %.1f times\n",
      kMetrics, NDataBytes().size(), perSecond(*decode) / 1e6, perSecond(*encode) / 1e6,
      perSecond(*walk) / 1e6, *decode / *walk, *encode / *walk);
}

}  // namespace
}  // namespace tarveloquin::protocols::sparkplug

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv,
                                           tarveloquin::protocols::sparkplug::PrintNote);
}
