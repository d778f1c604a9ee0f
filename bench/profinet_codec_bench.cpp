// The PROFINET record read per tag: a read implicit request built (the RPC header and the read
// body, with a fresh activity UUID) and its response parsed (the response, the input data record
// and the tag's words), beside the Modbus codec's BuildRead and ParseRead of one holding register
// measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "crypto/crypto.hpp"
#include "modbus_reference.hpp"
#include "protocols/profinet/driver.hpp"
#include "protocols/profinet/rpc.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_ProfinetBuildRead(benchmark::State& state) {
  const profinet::Uuid object = profinet::ObjectUuid(0x002A, 0x0101, 1);
  std::uint32_t seq = 0;
  for (auto _ : state) {
    ++seq;
    profinet::Uuid activity{};
    const std::string random = crypto::RandomBytes(activity.size());
    std::memcpy(activity.data(), random.data(), activity.size());
    profinet::Bytes d = profinet::RpcHeader(0, object, activity, seq, profinet::kOpReadImplicit,
                                            profinet::kReadRequestSize);
    const profinet::Bytes body = profinet::ReadImplicitRequest(seq, 0, 1, 1, profinet::kIndexInputs,
                                                               profinet::kRecordLength);
    d.insert(d.end(), body.begin(), body.end());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ProfinetBuildRead);

void BM_ProfinetParseRead(benchmark::State& state) {
  // A response to read 1: the header, status 0, the read response header and an input data
  // record of two bytes with IOPS good.
  profinet::Bytes d(80, 0);
  d[0] = 4;
  d[1] = 2;
  d[4] = 0x10;
  d[64] = 1;
  const std::uint8_t record[] = {0x00, 0x15, 0x00, 0x0a, 0x01, 0x00, 0x01,
                                 0x80, 0x01, 0x80, 0x00, 0x02, 0x12, 0x34};
  const std::uint8_t args = 64 + sizeof record;
  const std::uint8_t ndr[20] = {0, 0, 0, 0, args, 0, 0,    0, args, 0,
                                0, 0, 0, 0, 0,    0, args, 0, 0,    0};
  d.insert(d.end(), ndr, ndr + sizeof ndr);
  profinet::Bytes header(64, 0);
  header[0] = 0x80;
  header[1] = 0x09;
  header[39] = sizeof record;
  d.insert(d.end(), header.begin(), header.end());
  d.insert(d.end(), record, record + sizeof record);
  const profinet::Ref ref{1, 1, 0, false, 2};
  for (auto _ : state) {
    auto rec = profinet::ParseReadImplicitResponse(d, 1);
    auto io = profinet::DecodeIOData(*rec, false);
    benchmark::DoNotOptimize(profinet::WordsOf(*io, ref));
  }
}
BENCHMARK(BM_ProfinetParseRead);

const int kModbusReference = bench::RegisterModbusReference("BM_ModbusBuildReadBesideProfinet",
                                                            "BM_ModbusParseReadBesideProfinet", 1);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
