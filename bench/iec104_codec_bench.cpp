// The IEC 104 receive path per frame: an I-frame of 30 short floating-point measurements
// (M_ME_NC_1) read as an APDU, decoded and stored in the point cache, beside the Modbus codec's
// ParseRead of 30 holding registers measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>

#include "protocols/iec104/apci.hpp"
#include "protocols/iec104/client.hpp"
#include "protocols/modbus/frames.hpp"

namespace tarveloquin::protocols {
namespace {

iec104::Bytes ThirtyFloats() {
  iec104::Bytes asdu = {13, 30, 3, 0, 1, 0};
  for (std::uint32_t i = 0; i < 30; ++i) {
    const std::uint32_t ioa = 1000 + i;
    const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(i) * 1.5f);
    for (int b = 0; b < 3; ++b) asdu.push_back(static_cast<std::uint8_t>(ioa >> (8 * b)));
    for (int b = 0; b < 4; ++b) asdu.push_back(static_cast<std::uint8_t>(bits >> (8 * b)));
    asdu.push_back(0);
  }
  return iec104::EncodeI(0, 0, asdu);
}

void BM_Iec104DecodeIntoCache(benchmark::State& state) {
  const iec104::Bytes frame = ThirtyFloats();
  iec104::PointCache cache;
  for (auto _ : state) {
    auto length = iec104::CheckApduHeader(frame[0], frame[1]);
    auto apdu = iec104::DecodeAPDU(iec104::ByteView(frame).subspan(2, *length));
    auto asdu = iec104::DecodeASDU(apdu->asdu);
    iec104::CacheASDU(cache, *asdu);
    benchmark::DoNotOptimize(cache);
  }
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_Iec104DecodeIntoCache);

void BM_ModbusParseRead30(benchmark::State& state) {
  modbus::Bytes pdu = {0x03, 60};
  for (int i = 0; i < 60; ++i) pdu.push_back(static_cast<std::uint8_t>(i));
  for (auto _ : state) benchmark::DoNotOptimize(modbus::ParseRead(0x03, 30, pdu));
  state.SetItemsProcessed(state.iterations() * 30);
}
BENCHMARK(BM_ModbusParseRead30);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
