// WITS level 0 records scanned (lines split, trimmed, parsed into items, records handed over) and
// each record's items kept as the latest per code, beside a plain split of the same text into
// lines measured in the same run. Both report lines a second; the closing note gives the figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <string_view>

#include "protocols/wits0/records.hpp"

namespace tarveloquin::protocols {
namespace {

// 1000 records of 20 items each, CRLF line ends: 22000 lines.
std::string WitsBenchText() {
  std::string text;
  for (int r = 0; r < 1000; ++r) {
    text += "&&\r\n";
    for (int i = 1; i <= 20; ++i) text += fmt::format("01{:02d} {}.{}\r\n", i, r, i);
    text += "!!\r\n";
  }
  return text;
}

constexpr int kWitsBenchLines = 22000;

void BM_Wits0ScanAndKeep(benchmark::State& state) {
  const std::string text = WitsBenchText();
  std::map<std::string, wits0::Item, std::less<>> latest;
  for (auto _ : state) {
    wits0::RecordScanner scanner([&](wits0::Record&& r) {
      for (wits0::Item& it : r) latest[it.code] = std::move(it);
    });
    for (std::size_t at = 0; at < text.size(); at += wits0::kReadChunk) {
      (void)scanner.Feed(std::string_view(text).substr(at, wits0::kReadChunk));
    }
    scanner.End();
  }
  benchmark::DoNotOptimize(latest.size());
  state.SetItemsProcessed(state.iterations() * kWitsBenchLines);
}
BENCHMARK(BM_Wits0ScanAndKeep);

void BM_Wits0PlainLineSplit(benchmark::State& state) {
  const std::string text = WitsBenchText();
  for (auto _ : state) {
    std::size_t lines = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
      const std::size_t lf = rest.find('\n');
      benchmark::DoNotOptimize(rest.substr(0, lf));
      ++lines;
      if (lf == std::string_view::npos) break;
      rest.remove_prefix(lf + 1);
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(state.iterations() * kWitsBenchLines);
}
BENCHMARK(BM_Wits0PlainLineSplit);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
