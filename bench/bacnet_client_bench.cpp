// The BACnet client per tag: a ReadProperty of analog-input 1 present-value built into the
// datagram it is sent in, and its ComplexACK (a real) parsed from the datagram, beside the Modbus
// codec's BuildRead and ParseRead of two holding registers measured in the same run. The closing
// note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/bacnet/frames.hpp"
#include "protocols/bacnetclient/frames.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_BacnetBuildReadProperty(benchmark::State& state) {
  const bacnetclient::PropertyRef ref{
      .object = {.type = bacnet::ObjectType::kAnalogInput, .instance = 1}};
  std::uint8_t id = 0;
  for (auto _ : state) {
    const bacnet::Bytes apdu = bacnetclient::BuildReadProperty(++id, ref);
    benchmark::DoNotOptimize(bacnetclient::WrapBVLC(bacnet::kOriginalUnicast,
                                                    bacnetclient::BuildNPDU(apdu, true, 0, {})));
  }
}
BENCHMARK(BM_BacnetBuildReadProperty);

void BM_BacnetParseReadPropertyAck(benchmark::State& state) {
  const bacnet::Bytes datagram = {0x81, 0x0A, 0x00, 0x17, 0x01, 0x00, 0x30, 0x01,
                                  0x0C, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x19, 0x55,
                                  0x3E, 0x44, 0x41, 0xAC, 0x00, 0x00, 0x3F};
  for (auto _ : state) {
    auto apdu = bacnet::UnwrapBVLC(datagram);
    const bacnet::APDU pdu = bacnet::ParseAPDU(*apdu);
    benchmark::DoNotOptimize(bacnetclient::ParseReadPropertyACK(pdu.data));
  }
}
BENCHMARK(BM_BacnetParseReadPropertyAck);

const int kModbusReference =
    bench::RegisterModbusReference("BM_ModbusBuildRead", "BM_ModbusParseRead", 2);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
