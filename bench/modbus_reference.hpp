// The Modbus codec's request and reply of a few holding registers: the reference a codec
// benchmark shows beside its own protocol's, so the figures of one run compare on one machine.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "protocols/modbus/frames.hpp"

namespace tarveloquin::bench {

// Registers two benchmarks under the names given: building the read request of `registers`
// holding registers, and parsing its reply. Call it once per program, at namespace scope
// (`const int kModbusReference = RegisterModbusReference(...)`), where the file's own
// benchmarks are listed, so they run in the order they are written.
inline int RegisterModbusReference(const char* buildName, const char* parseName,
                                   std::uint16_t registers) {
  benchmark::RegisterBenchmark(buildName, [registers](benchmark::State& state) {
    for (auto _ : state)
      benchmark::DoNotOptimize(protocols::modbus::BuildRead(0x03, 20, registers));
  });
  protocols::modbus::Bytes reply = {0x03, static_cast<std::uint8_t>(2 * registers)};
  for (std::uint16_t i = 0; i < 2 * registers; ++i)
    reply.push_back(static_cast<std::uint8_t>(0x12 + i * 0x22));
  benchmark::RegisterBenchmark(parseName, [registers, reply](benchmark::State& state) {
    for (auto _ : state)
      benchmark::DoNotOptimize(protocols::modbus::ParseRead(0x03, registers, reply));
  });
  return 0;
}

}  // namespace tarveloquin::bench
