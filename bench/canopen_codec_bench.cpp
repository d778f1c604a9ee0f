// One CANopen tag per iteration: the SDO upload request of 0x6401/1 built, and the node's
// expedited answer checked (length, abort, the object it names), its data taken and decoded as an
// int16, beside the Modbus codec's BuildRead and ParseRead of one holding register measured in the
// same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/canopen/codec.hpp"
#include "protocols/canopen/sdo.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_CanopenBuildUpload(benchmark::State& state) {
  std::uint8_t sub = 0;
  for (auto _ : state) benchmark::DoNotOptimize(canopen::sdo::UploadInitiate(0x6401, ++sub));
}
BENCHMARK(BM_CanopenBuildUpload);

void BM_CanopenDecodeUpload(benchmark::State& state) {
  // Expedited, 2 bytes indicated: 0x4B.
  const std::uint8_t answer[] = {0x4B, 0x01, 0x64, 0x01, 0x34, 0x12, 0x00, 0x00};
  for (auto _ : state) {
    const bool stray = canopen::sdo::NamesAnotherObject(answer, 0x6401, 1);
    auto ok = canopen::sdo::CheckAnswer(answer);
    auto start = canopen::sdo::ParseUploadInitiate(answer);
    auto value = canopen::Decode("int16", start->data);
    benchmark::DoNotOptimize(stray);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CanopenDecodeUpload);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 1);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
