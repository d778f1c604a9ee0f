// The MMS codec per tag: a read request for SIMIED1/MMXU1.TotW.mag.f[MX] built through the
// session and presentation wrappers, and its answer (one FLOAT32) unwrapped and decoded, beside
// the Modbus codec's BuildRead and ParseRead of two holding registers measured in the same run.
// The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/iec61850/services.hpp"
#include "protocols/iec61850/upper.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_MmsBuildRead(benchmark::State& state) {
  std::int64_t invoke = 0;
  for (auto _ : state) {
    auto slot = iec61850::SplitReference("SIMIED1/MMXU1.TotW.mag.f[MX]");
    benchmark::DoNotOptimize(iec61850::SessionData(iec61850::PresentationData(
        iec61850::ConfirmedRequest(++invoke, iec61850::ReadRequest(slot->domain, {slot->item})))));
  }
}
BENCHMARK(BM_MmsBuildRead);

void BM_MmsParseRead(benchmark::State& state) {
  const iec61850::Bytes float32 = {0x87, 0x05, 0x08, 0x43, 0x48, 0x00, 0x00};
  const iec61850::Bytes pdu =
      iec61850::ConfirmedRequest(7, iec61850::Enc(0xA4, iec61850::Enc(0xA1, float32)));
  // A confirmed response carries A1 where the request carries A0.
  iec61850::Bytes response = pdu;
  response[0] = 0xA1;
  const iec61850::Bytes message = iec61850::SessionData(iec61850::PresentationData(response));
  for (auto _ : state) {
    auto data = iec61850::SessionUnwrapData(message);
    auto mms = iec61850::PresentationUserData(*data, iec61850::kMmsContext);
    auto answer = iec61850::ReadAnswer(*mms, 7);
    auto results = iec61850::AccessResults(std::get<iec61850::ServiceAnswer>(*answer), 1);
    auto value = iec61850::DecodeData((*results)[0].tag, (*results)[0].value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_MmsParseRead);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
