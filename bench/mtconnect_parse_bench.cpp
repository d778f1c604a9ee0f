// MTConnect documents: ParseStreams of a sample answer of 500 observations (as a busy agent sends
// it at the source's count of 500: positions, loads and speeds of several axes, execution and
// line events, a few conditions), beside pugixml's bare load of the same bytes in the same run:
// the floor of any reader built on that parser. The closing note gives observations per second
// and the reader's cost against the bare load.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <pugixml.hpp>
#include <string>

#include "protocols/mtconnect/documents.hpp"
#include "ratios.hpp"

namespace tarveloquin::protocols::mtconnect {
namespace {

constexpr int kObservations = 500;

// One sample observation of an axis, with the attributes an agent writes.
std::string AxisSample(const char* kind, const char* axis, int i, int sequence) {
  return std::string("          <") + kind + " dataItemId=\"" + axis + kind + "\" sequence=\"" +
         std::to_string(sequence) + "\" subType=\"ACTUAL\" timestamp=\"2026-12-15T10:00:01." +
         std::to_string(100000 + i) + "Z\">" + std::to_string(100 + i) + "." +
         std::to_string(i % 10) + "</" + kind + ">\n";
}

std::string MakeSample() {
  std::string doc =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      "\n"
      R"(<MTConnectStreams xmlns="urn:mtconnect.org:MTConnectStreams:1.3" )"
      R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">)"
      "\n"
      R"(  <Header creationTime="2026-12-15T10:00:02Z" sender="agent1" instanceId="1765792800" )"
      R"(version="1.3.0.17" bufferSize="131072" nextSequence="101501" firstSequence="1" )"
      R"(lastSequence="150000"/>)"
      "\n  <Streams>\n    <DeviceStream name=\"VMC-3Axis\" uuid=\"000\">\n";
  const char* axes[] = {"X", "Y", "Z", "A", "C"};
  int sequence = 101001;
  // Per axis component: 80 samples; then the path: 80 events and 20 conditions.
  for (const char* axis : axes) {
    doc += std::string("      <ComponentStream component=\"Linear\" name=\"") + axis +
           "\" componentId=\"" + axis + "1\">\n        <Samples>\n";
    for (int i = 0; i < 80; ++i) {
      const char* kind = i % 2 == 0 ? "Position" : "Load";
      doc += AxisSample(kind, axis, i, sequence++);
    }
    doc += "        </Samples>\n      </ComponentStream>\n";
  }
  doc +=
      "      <ComponentStream component=\"Path\" name=\"path\" componentId=\"pth\">\n"
      "        <Events>\n";
  for (int i = 0; i < 80; ++i) {
    doc += "          <Line dataItemId=\"linenumber\" sequence=\"" + std::to_string(sequence++) +
           "\" timestamp=\"2026-12-15T10:00:01." + std::to_string(100000 + i) + "Z\">" +
           std::to_string(1000 + i) + "</Line>\n";
  }
  doc += "        </Events>\n        <Condition>\n";
  for (int i = 0; i < 20; ++i) {
    doc += "          <Normal dataItemId=\"path_system\" sequence=\"" + std::to_string(sequence++) +
           "\" timestamp=\"2026-12-15T10:00:01.5Z\" type=\"SYSTEM\"/>\n";
  }
  doc +=
      "        </Condition>\n      </ComponentStream>\n    </DeviceStream>\n  </Streams>\n"
      "</MTConnectStreams>\n";
  return doc;
}

const std::string& SampleBytes() {
  static const std::string doc = MakeSample();
  return doc;
}

void BM_ParseStreams(benchmark::State& state) {
  const std::string& bytes = SampleBytes();
  for (auto _ : state) {
    // As the client's poll does: the document read, then its observations moved out of it.
    auto doc = ParseStreams(bytes);
    if (!doc) {
      state.SkipWithError("parse failed");
      break;
    }
    auto observations = std::move(*doc).Observations();
    if (observations.size() != kObservations) state.SkipWithError("observations missing");
    benchmark::DoNotOptimize(observations);
  }
  state.SetItemsProcessed(state.iterations() * kObservations);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_ParseStreams);

// The parser alone: the same bytes loaded into pugixml's tree with the options ParseStreams uses.
void BM_PugixmlLoad(benchmark::State& state) {
  const std::string& bytes = SampleBytes();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result r =
        doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_auto);
    if (!r) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kObservations);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PugixmlLoad);

void PrintNote(const bench::TimesReporter& runs) {
  auto parse = runs.Time("BM_ParseStreams");
  auto load = runs.Time("BM_PugixmlLoad");
  if (!parse || !load) return;
  // Times are in nanoseconds per document of kObservations observations.
  auto perSecond = [](double ns) { return kObservations * 1e9 / ns; };
  std::printf(
      "sample of %d observations, %zu bytes: ParseStreams %.1f us (%.2f M observations/s), "
      "pugixml load %.1f us (%.2f M observations/s); ParseStreams takes %.2f times the load\n",
      kObservations, SampleBytes().size(), *parse / 1e3, perSecond(*parse) / 1e6, *load / 1e3,
      perSecond(*load) / 1e6, *parse / *load);
}

}  // namespace
}  // namespace tarveloquin::protocols::mtconnect

int main(int argc, char** argv) {
  return tarveloquin::bench::RunBenchmarks(argc, argv,
                                           tarveloquin::protocols::mtconnect::PrintNote);
}
