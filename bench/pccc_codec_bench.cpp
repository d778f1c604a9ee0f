// The PCCC codec per tag: a typed read of N7:0 built (the command, Execute PCCC and the SendRRData
// frame) and its reply parsed (the common packet format, the Execute PCCC reply, the PCCC reply
// and the element's words), beside the Modbus codec's BuildRead and ParseRead of one holding
// register measured in the same run. The closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/enip/enip.hpp"
#include "protocols/pccc/address.hpp"
#include "protocols/pccc/frames.hpp"
#include "sources/polled.hpp"

namespace tarveloquin::protocols {
namespace {

void BM_PcccBuildRead(benchmark::State& state) {
  const pccc::Address address = pccc::ParseAddress("N7:0").value();
  std::uint16_t tns = 0;
  for (auto _ : state) {
    tns = pccc::NextTns(tns);
    const pccc::Bytes command =
        pccc::BuildReadCmd(tns, address, static_cast<std::uint8_t>(pccc::ReadSize(address)));
    benchmark::DoNotOptimize(enip::SendRRDataFrame(0x5EC0, 0, pccc::ExecutePccc(command)));
  }
}
BENCHMARK(BM_PcccBuildRead);

void BM_PcccParseRead(benchmark::State& state) {
  // The SendRRData body of an N7:0 read: the packet format, the Execute PCCC reply with the
  // requester ID, then CMD 0x4F, STS 0, TNS 1 and the element.
  const pccc::Bytes body = {0,    0,    0,    0,    0,    0,    2,    0,    0,    0,    0,
                            0,    0xB2, 0,    17,   0,    0xCB, 0,    0,    0,    0x07, 0x4D,
                            0x00, 0x01, 0x02, 0x03, 0x04, 0x4F, 0x00, 0x01, 0x00, 0x2A, 0x00};
  for (auto _ : state) {
    auto cip = enip::UnwrapSendRRData(enip::kPccc, body);
    auto reply = pccc::ParsePCCCReply(*cip);
    auto data = pccc::ParseReply(*reply);
    benchmark::DoNotOptimize(sources::LittleEndianWords(*data, 2));
  }
}
BENCHMARK(BM_PcccParseRead);

const int kModbusReference = bench::RegisterModbusReference("BM_ModbusBuildReadBesidePccc",
                                                            "BM_ModbusParseReadBesidePccc", 1);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
