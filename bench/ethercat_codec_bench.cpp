// The CoE object read per tag: an SDO upload request built (the CoE request in its mailbox message,
// padded to the receive mailbox and put in the FPWR datagram's frame) and its reply decoded (the
// FPRD frame of the send mailbox, the mailbox header, the SDO reply and the int16 value), beside
// the Modbus codec's BuildRead and ParseRead of one holding register measured in the same run. The
// closing note gives both figures.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "modbus_reference.hpp"
#include "protocols/ethercat/codec.hpp"
#include "protocols/ethercat/coe.hpp"
#include "protocols/ethercat/frames.hpp"

namespace tarveloquin::protocols {
namespace {

constexpr std::size_t kMailboxSize = 128;

void BM_EthercatBuildUpload(benchmark::State& state) {
  std::uint8_t counter = 1;
  for (auto _ : state) {
    ethercat::Bytes message = ethercat::MailboxMessage(ethercat::kMailboxCoE, counter,
                                                       ethercat::UploadRequest(0x6000, 1));
    counter = static_cast<std::uint8_t>(counter % 7 + 1);
    message.resize(kMailboxSize, 0);
    const ethercat::Datagram d{
        .cmd = ethercat::kFPWR, .idx = 1, .adp = 0x1001, .ado = 0x1000, .data = std::move(message)};
    benchmark::DoNotOptimize(ethercat::Encode({&d, 1}));
  }
}
BENCHMARK(BM_EthercatBuildUpload);

void BM_EthercatParseUpload(benchmark::State& state) {
  ethercat::Bytes reply = {0x0A, 0x00, 0x00, 0x00, 0x00, 0x13, 0x00, 0x30,
                           0x4B, 0x00, 0x60, 0x01, 0x34, 0x12, 0x00, 0x00};
  reply.resize(kMailboxSize, 0);
  const ethercat::Datagram answered{.cmd = ethercat::kFPRD,
                                    .idx = 2,
                                    .adp = 0x1001,
                                    .ado = 0x1080,
                                    .data = std::move(reply),
                                    .wkc = 1};
  const ethercat::Bytes frame = ethercat::Encode({&answered, 1});
  for (auto _ : state) {
    auto datagrams = ethercat::Decode(frame);
    auto coe = ethercat::MailboxReplyData(datagrams->front().data, ethercat::kMailboxCoE);
    if (!ethercat::ReplyAnswers(*coe, 0x6000, 1, true)) state.SkipWithError("not the answer");
    auto bytes = ethercat::ParseUploadReply(*coe);
    benchmark::DoNotOptimize(ethercat::DecodeValue("int16", *bytes));
  }
}
BENCHMARK(BM_EthercatParseUpload);

const int kModbusReference = bench::RegisterModbusReference("BM_ModbusBuildReadBesideEthercat",
                                                            "BM_ModbusParseReadBesideEthercat", 1);

}  // namespace
}  // namespace tarveloquin::protocols

BENCHMARK_MAIN();
