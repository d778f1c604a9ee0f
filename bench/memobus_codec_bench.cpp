// The MEMOBUS codec per tag: a read of MW00100 (two words) built as an RTU frame and as an MBAP
// frame, and the replies parsed down to the words, beside the Modbus codec's BuildRead and
// ParseRead of two holding registers measured in the same run. The closing note gives the
// figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/memobus/frames.hpp"
#include "protocols/serialframe/serialframe.hpp"

namespace tarveloquin::protocols {
namespace {

const memobus::Bytes kMemobusReplyPdu = {0x03, 0x04, 0x12, 0x34, 0x56, 0x78};

void BM_MemobusBuildRtuRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        serialframe::EncodeRTU(1, memobus::ReadWordsPdu(memobus::kReadHolding, 100, 2)));
  }
}
BENCHMARK(BM_MemobusBuildRtuRead);

void BM_MemobusBuildMbapRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        serialframe::EncodeMBAP(1, 1, memobus::ReadWordsPdu(memobus::kReadHolding, 100, 2)));
  }
}
BENCHMARK(BM_MemobusBuildMbapRead);

void BM_MemobusParseRtuReply(benchmark::State& state) {
  const memobus::Bytes frame = serialframe::EncodeRTU(1, kMemobusReplyPdu);
  for (auto _ : state) {
    auto reply = memobus::ParseRTU(frame);
    benchmark::DoNotOptimize(memobus::CheckException(reply->pdu));
    benchmark::DoNotOptimize(memobus::ParseWordsReply(reply->pdu, 2));
  }
}
BENCHMARK(BM_MemobusParseRtuReply);

void BM_MemobusParseMbapReply(benchmark::State& state) {
  const memobus::Bytes frame = serialframe::EncodeMBAP(1, 1, kMemobusReplyPdu);
  for (auto _ : state) {
    auto reply = memobus::ParseTCP(frame);
    benchmark::DoNotOptimize(memobus::CheckException(reply->pdu));
    benchmark::DoNotOptimize(memobus::ParseWordsReply(reply->pdu, 2));
  }
}
BENCHMARK(BM_MemobusParseMbapReply);

const int kModbusReference =
    bench::RegisterModbusReference("BM_MemobusModbusBuildRead", "BM_MemobusModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
